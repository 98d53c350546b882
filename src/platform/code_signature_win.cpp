#include <cstdio>

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "platform/code_signature.hpp"
#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

struct Verdict
{
    LONG status = 0;
    DWORD last_error = 0;
    std::optional<std::string> certificate;
    std::string name;
};

// The machine could not tell whether a certificate of the chain is revoked: offline, no list
// named, or the list unreachable.
bool revocation_unknown(LONG status)
{
    switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(CRYPT_E_REVOCATION_OFFLINE):
    case static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK):
    case static_cast<DWORD>(CERT_E_REVOCATION_FAILURE):
        return true;
    default:
        return false;
    }
}

std::string signer_name(PCCERT_CONTEXT certificate)
{
    DWORD size = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring name(size, L'\0');
    size = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    name.resize(size > 0 ? size - 1 : 0);
    return narrow(name);
}

Verdict verify(const std::wstring& path, DWORD revocation)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = revocation;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = revocation == WTD_REVOKE_NONE ? 0 : WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    Verdict verdict;
    verdict.status = WinVerifyTrust(nullptr, &action, &data);
    verdict.last_error = GetLastError();
    // The signer's certificate is read whatever the verdict: the caller compares signers even when
    // the chain no longer holds.
    if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr &&
            signer->pasCertChain[0].pCert != nullptr) {
            PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
            verdict.certificate.emplace(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                                        certificate->cbCertEncoded);
            verdict.name = signer_name(certificate);
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return verdict;
}

std::string problem_text(LONG status)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(status)));
    std::string text = error_text(static_cast<int>(status));
    return text.empty() ? std::string("WinVerifyTrust ") + code : text + " (" + code + ")";
}

} // namespace

CodeSignature code_signature(const std::filesystem::path& file)
{
    std::wstring path = file.wstring();
    Verdict verdict = verify(path, WTD_REVOKE_WHOLECHAIN);
    if (revocation_unknown(verdict.status))
        verdict = verify(path, WTD_REVOKE_NONE);

    CodeSignature result;
    result.signer_certificate = std::move(verdict.certificate);
    result.signer_name = std::move(verdict.name);
    if (verdict.status == 0) {
        result.state = SignatureState::valid;
        return result;
    }
    // As Microsoft's own example reads it: "no signature" only when nothing signature-like is there;
    // a file that is no program at all (no form a signature could take) carries none either.
    auto no_signature = [](DWORD code) {
        return code == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
               code == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
               code == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN);
    };
    auto status = static_cast<DWORD>(verdict.status);
    bool nothing_there = status == static_cast<DWORD>(TRUST_E_NOSIGNATURE)
                             ? no_signature(verdict.last_error)
                             : status == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
                                   status == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN);
    if (nothing_there && !result.signer_certificate) {
        result.state = SignatureState::unsigned_file;
        return result;
    }
    result.state = SignatureState::invalid;
    result.problem = problem_text(verdict.status);
    return result;
}

} // namespace platform
