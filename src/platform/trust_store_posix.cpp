/*
 * Counts the certificates and revocation lists that OpenSSL's default locations offer. A temporary
 * X509_STORE gets the default paths, then the hashed files of each default folder are loaded into
 * it by hand. The objects now in the store are sorted by type and counted. Folders that cannot be
 * read add nothing, so the counts may be low without an error.
 */
#include <regex>

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/desktop.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

struct StoreDeleter
{
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

// The folders of OpenSSL's default hashed-directory lookup (SSL_CERT_DIR, else the built-in one).
std::vector<std::filesystem::path> default_cert_dirs()
{
    std::string dirs;
    if (auto from_env = env(X509_get_default_cert_dir_env()); from_env && !from_env->empty())
        dirs = *from_env;
    else
        dirs = X509_get_default_cert_dir();
    std::vector<std::filesystem::path> result;
    std::size_t start = 0;
    // Empty parts are skipped: "a::b" gives "a" and "b". The last part sets end to the size, so
    // start moves past it and the loop stops, also for an empty string.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        if (end > start)
            result.push_back(path_from_utf8(dirs.substr(start, end - start)));
        start = end + 1;
    }
    return result;
}

} // namespace

TrustStoreCounts trust_store_counts()
{
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store)
        throw OsError::with_message("인증서 저장소를 만들지 못했습니다", 0);
    // The same default locations the HTTPS client's context loads.
    X509_STORE_set_default_paths(store.get());
    // The hashed directory is read lazily during a handshake; read its files now to count them.
    static const std::regex hashed_name("[0-9a-f]{8}\\.[0-9]+");
    for (const auto& dir : default_cert_dirs()) {
        std::error_code error;
        // A missing or unreadable folder sets error and ends this loop only; the next folder
        // starts with a fresh code.
        for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            auto name = it->path().filename().string();
            // The store drops a certificate it already holds, so one found in both the default
            // file and a folder counts once.
            if (std::regex_match(name, hashed_name))
                X509_STORE_load_file(store.get(), it->path().c_str());
        }
    }
    TrustStoreCounts counts;
    counts.library = OpenSSL_version(OPENSSL_VERSION);
    // Borrowed from the store, so it is not freed here and must not outlive it.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) == X509_LU_X509) {
            ++counts.certificates;
            // Positive results also cover old self-signed version-1 roots, which carry no CA
            // extension.
            if (X509_check_ca(X509_OBJECT_get0_X509(object)) > 0)
                ++counts.ca_certificates;
        } else if (X509_OBJECT_get_type(object) == X509_LU_CRL) {
            ++counts.revocation_lists;
        }
    }
    return counts;
}

} // namespace platform
