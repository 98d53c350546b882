/*
 * Changes the current user's root store and proxy setting, and puts them back through destructors.
 * ScopedRootTrust keeps the decoded certificate so that its destructor can look up the same one
 * again. ScopedUserProxy saves the old registry bytes before it writes a new binary value built by
 * put_dword and put_text. Constructors throw on failure, while destructors give up silently. Both
 * settings belong to the user, not the process, so overlapping proxy objects must be destroyed in
 * reverse order to restore the first value.
 */
#include <stdexcept>

#include <windows.h>

#include <wincrypt.h>

#include "platform/platform.hpp"
#include "platform/test_hooks.hpp"

namespace platform::test_hooks {

namespace {

constexpr const wchar_t* CONNECTIONS_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* SETTINGS_VALUE = L"DefaultConnectionSettings";

HCERTSTORE open_user_root()
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store == nullptr)
        throw OsError("CertOpenStore", static_cast<int>(GetLastError()));
    return store;
}

// Appends the value in little-endian order, lowest byte first: 0x46 becomes 46 00 00 00.
void put_dword(std::string& out, DWORD value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The length counts bytes and no terminator follows: "a:80" is written as 04 00 00 00 and then its
// four characters. Empty text is just four zero bytes.
void put_text(std::string& out, const std::string& text)
{
    put_dword(out, static_cast<DWORD>(text.size()));
    out += text;
}

} // namespace

ScopedRootTrust::ScopedRootTrust(std::string_view pem)
{
    DWORD size = 0;
    // With no output buffer the call only reports the size needed; the second call decodes. The
    // header flag makes it expect the BEGIN and END lines of PEM.
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
        throw OsError("CryptStringToBinaryA", static_cast<int>(GetLastError()));
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
        throw OsError("CryptStringToBinaryA", static_cast<int>(GetLastError()));
    // The second call sets size to the bytes really written, which may be fewer than it asked for.
    der.resize(size);
    // No context is kept: the store is written back only once its last reference is closed.
    HCERTSTORE store = open_user_root();
    BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                               size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Read before CertCloseStore, which may overwrite the thread's last error.
    DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!ok)
        throw OsError("CertAddEncodedCertificateToStore", static_cast<int>(error));
    // Set last: if anything above throws, the destructor does not run and there is no certificate
    // to take out.
    der_ = std::move(der);
}

ScopedRootTrust::~ScopedRootTrust()
{
    // A free-standing context that serves only as the search key. It is not part of the store, so
    // it has to be freed separately below.
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der_.data()),
                                                         static_cast<DWORD>(der_.size()));
    if (wanted == nullptr)
        return;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store != nullptr) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
        if (found != nullptr)
            CertDeleteCertificateFromStore(found); // frees `found` too
        CertCloseStore(store, 0);
    }
    CertFreeCertificateContext(wanted);
}

ScopedUserProxy::ScopedUserProxy(const std::string& proxy, const std::string& bypass)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS_KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot open the user's Internet Settings");
    // The first query only fetches the size. If the value does not exist, previous_ stays empty,
    // which later tells the destructor to delete the value instead of restoring it.
    DWORD size = 0;
    if (RegQueryValueExW(key, SETTINGS_VALUE, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        std::string old(size, '\0');
        if (RegQueryValueExW(key, SETTINGS_VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()), &size) ==
            ERROR_SUCCESS) {
            old.resize(size);
            previous_ = std::move(old);
        }
    }
    // The layout Internet Options writes: version, change counter, flags (2: named proxy), the
    // proxy, the bypass list and an automatic-configuration address, each as length and bytes.
    std::string value;
    put_dword(value, 0x46);
    put_dword(value, 1);
    put_dword(value, 0x01 | 0x02);
    put_text(value, proxy);
    put_text(value, bypass);
    put_text(value, "");
    value.append(32, '\0');
    // The value is replaced as a whole, so the old bytes must already be in previous_ by now.
    LSTATUS status = RegSetValueExW(key, SETTINGS_VALUE, 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                                    static_cast<DWORD>(value.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("cannot write the user's proxy setting");
    changed_ = true;
}

ScopedUserProxy::~ScopedUserProxy()
{
    if (!changed_)
        return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CONNECTIONS_KEY, 0, KEY_WRITE, &key) != ERROR_SUCCESS)
        return;
    // The saved bytes go back exactly as read, without being parsed.
    if (previous_)
        RegSetValueExW(key, SETTINGS_VALUE, 0, REG_BINARY, reinterpret_cast<const BYTE*>(previous_->data()),
                       static_cast<DWORD>(previous_->size()));
    else
        RegDeleteValueW(key, SETTINGS_VALUE);
    RegCloseKey(key);
}

bool ScopedUserProxy::supported() noexcept
{
    return true;
}

bool under_wine() noexcept
{
    // ntdll is loaded in every Windows process, and this call takes no reference that would need
    // releasing. Wine's copy exports wine_get_version; the one in Windows does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace platform::test_hooks
