/*
 * Counts the certificates and revocation lists in the ROOT system store as the current user sees
 * it. The store is opened once, walked twice and closed by its smart pointer, also when an
 * exception leaves the function. Each certificate goes through is_ca, which reads its basic
 * constraints extension.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

struct StoreCloser
{
    void operator()(void* store) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};

bool is_ca(PCCERT_CONTEXT certificate)
{
    PCERT_EXTENSION extension = CertFindExtension(szOID_BASIC_CONSTRAINTS2, certificate->pCertInfo->cExtension,
                                                  certificate->pCertInfo->rgExtension);
    // A root without basic constraints is a version-1 trust anchor: a CA all the same.
    if (extension == nullptr)
        return true;
    // This structure holds no pointers, so a fixed size is enough for the decoder. An extension
    // that does not decode counts as not a CA.
    CERT_BASIC_CONSTRAINTS2_INFO info{};
    DWORD size = sizeof info;
    if (!CryptDecodeObject(X509_ASN_ENCODING, szOID_BASIC_CONSTRAINTS2, extension->Value.pbData,
                           extension->Value.cbData, 0, &info, &size))
        return false;
    return info.fCA != FALSE;
}

} // namespace

TrustStoreCounts trust_store_counts()
{
    // The store WinHTTP trusts for server certificates.
    std::unique_ptr<void, StoreCloser> store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store)
        throw OsError("CertOpenSystemStoreW", static_cast<int>(GetLastError()));
    TrustStoreCounts counts;
    counts.library = "Windows SChannel (WinHTTP)";
    PCCERT_CONTEXT certificate = nullptr;
    // Each call frees the context passed in and returns the next, so nothing is freed here.
    // Leaving the loop early would require freeing the current one.
    while ((certificate = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store.get()), certificate)) != nullptr) {
        ++counts.certificates;
        if (is_ca(certificate))
            ++counts.ca_certificates;
    }
    PCCRL_CONTEXT crl = nullptr;
    while ((crl = CertEnumCRLsInStore(static_cast<HCERTSTORE>(store.get()), crl)) != nullptr)
        ++counts.revocation_lists;
    return counts;
}

} // namespace platform
