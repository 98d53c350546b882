/*
 * Makes EC keys and X.509 certificates with OpenSSL and writes them as PEM files. A TestCa takes
 * its key pair from a process-wide map, made on first use, and writes a copy into its own folder;
 * server certificates then go through one routine, signed either by that pair or by their own key.
 * Each certificate is built in a fixed order: subject and key, issuer name, extensions, signature
 * last. OpenSSL failures are turned into exceptions by the check helpers, while smart pointers
 * release what was made so far.
 */
#include "support/test_ca.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/platform.hpp"

namespace test_support {

namespace {

// Turns an OpenSSL free function into a deleter type without state, so the pointers below stay as
// small as raw ones.
template <auto free_fn> struct Free
{
    template <typename T> void operator()(T* p) const noexcept { free_fn(p); }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING_free>>;
using Ia5Ptr = std::unique_ptr<ASN1_IA5STRING, Free<ASN1_IA5STRING_free>>;

// Reports the oldest queued OpenSSL error, then empties the queue: it is kept per thread, and a
// leftover entry would show up in the text of a later, unrelated failure.
[[noreturn]] void _fail(std::string_view what)
{
    std::string text(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        text += ": ";
        text += buffer.data();
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// Hands the pointer back, so that a call can be checked and wrapped in its owner in one
// expression.
template <typename T> T* _check(T* value, std::string_view what)
{
    if (value == nullptr)
        _fail(what);
    return value;
}

// OpenSSL calls report failure as 0 or a negative number; success may be more than 1, as with
// X509_sign, which returns the signature's length.
void _check(int ok, std::string_view what)
{
    if (ok <= 0)
        _fail(what);
}

KeyPtr _new_key()
{
    return KeyPtr(_check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC P-256 key"));
}

void _set_common_name(X509_NAME* name, const std::string& common_name)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(common_name.c_str());
    // Length -1 makes OpenSSL measure the string up to its NUL; position -1 with set 0 appends
    // each entry as a part of its own, so O comes before CN.
    _check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zelvane tests"),
                                      -1, -1, 0),
           "subject name");
    _check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes, -1, -1, 0), "subject name");
}

// A fresh certificate with a random serial, the subject's public key and the validity window set;
// unique serials keep issuer lookups by name and serial unambiguous across CAs of one test.
CertPtr _new_cert(EVP_PKEY* subject_key, const std::string& common_name)
{
    CertPtr cert(_check(X509_new(), "certificate"));
    _check(X509_set_version(cert.get(), X509_VERSION_3), "certificate version");

    std::array<unsigned char, 16> serial{};
    _check(RAND_bytes(serial.data(), static_cast<int>(serial.size())), "serial number");
    // With the top bit clear the serial's DER form needs no leading zero byte and stays within 16
    // bytes: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BignumPtr number(_check(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr), "serial number"));
    // Fills the serial the certificate already owns; the returned pointer is that same object and
    // must not be freed.
    _check(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr ? 1 : 0, "serial number");

    // Both offsets are seconds from now: -3600 and 172800. The hour in the past lets a peer whose
    // clock runs a little behind accept the certificate.
    _check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60) != nullptr ? 1 : 0, "validity");
    _check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 60 * 60) != nullptr ? 1 : 0, "validity");
    // The certificate takes its own reference to the key, so the caller's pointer keeps its
    // ownership.
    _check(X509_set_pubkey(cert.get(), subject_key), "public key");
    _set_common_name(X509_get_subject_name(cert.get()), common_name);
    return cert;
}

// Signs with SHA-256. Wine's crypt32 takes an ECDSA signature's r and s at their encoded length,
// so one with a leading zero byte in either (about one signature in 128) fails to verify there,
// now and then failing a TLS handshake: the certificate is signed again until both are full length.
void _sign(X509* cert, EVP_PKEY* key)
{
    // Bytes of a full-length r or s, rounded up: (256 + 7) / 8 = 32 for P-256.
    const int full = (EVP_PKEY_get_bits(key) + 7) / 8;
    for (int attempt = 0; attempt < 64; ++attempt) {
        // ECDSA draws a new random nonce for each signature, so signing the same content again
        // gives a different r and s.
        _check(X509_sign(cert, key, EVP_sha256()), "signature");
        const ASN1_BIT_STRING* signature = nullptr;
        // The signature still belongs to the certificate and is replaced by the next X509_sign;
        // the parsed copy is ours and is freed in each round.
        X509_get0_signature(&signature, nullptr, cert);
        const unsigned char* der = ASN1_STRING_get0_data(signature);
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
        _check(parsed, "signature");
        const BIGNUM* r = nullptr;
        const BIGNUM* s = nullptr;
        ECDSA_SIG_get0(parsed, &r, &s);
        // BN_num_bytes leaves out leading zero bytes, so an r below 2^248 counts 31 or fewer and
        // is refused.
        const bool whole = BN_num_bytes(r) == full && BN_num_bytes(s) == full;
        ECDSA_SIG_free(parsed);
        if (whole)
            return;
    }
    _fail("signature: no full-length ECDSA signature in 64 attempts");
}

void _add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context supplies what the value strings refer to: "hash" is taken over the subject's
    // public key, "keyid:always" copies the issuer's subject key identifier. A self-signed
    // certificate must therefore get its subject key identifier before its authority key
    // identifier.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr extension(_check(X509V3_EXT_conf_nid(nullptr, &context, nid, value), value));
    // X509_add_ext stores a copy, so the extension made here is still freed by its pointer.
    _check(X509_add_ext(cert, extension.get(), -1), value);
}

void _add_alt_names(X509* cert, const std::vector<std::string>& names)
{
    NamesPtr general_names(_check(sk_GENERAL_NAME_new_null(), "subjectAltName"));
    for (const auto& given : names) {
        GENERAL_NAME* entry = _check(GENERAL_NAME_new(), "subjectAltName");
        const bool forced_dns = given.starts_with("DNS:");
        const std::string name = forced_dns ? given.substr(4) : given;
        if (OctetsPtr address(forced_dns ? nullptr : a2i_IPADDRESS(name.c_str())); address) {
            // The set0 call takes ownership, hence release(); keeping the pointer would free the
            // address twice.
            GENERAL_NAME_set0_value(entry, GEN_IPADD, address.release());
        } else {
            // Text that is no address is an expected outcome here, so its parse error must not
            // linger for _fail to report later.
            ERR_clear_error();
            Ia5Ptr dns(_check(ASN1_IA5STRING_new(), "subjectAltName"));
            _check(ASN1_STRING_set(dns.get(), name.data(), static_cast<int>(name.size())), "subjectAltName");
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns.release());
        }
        // After a failed push the list does not own the entry, which then has to be freed by hand.
        if (sk_GENERAL_NAME_push(general_names.get(), entry) <= 0) {
            GENERAL_NAME_free(entry);
            _fail("subjectAltName");
        }
    }
    // The names are encoded into the certificate, so the list remains ours; the 0 leaves the
    // extension non-critical.
    _check(X509_add1_ext_i2d(cert, NID_subject_alt_name, general_names.get(), 0, X509V3_ADD_DEFAULT), "subjectAltName");
}

void _write(const std::filesystem::path& path, const std::function<int(BIO*)>& write)
{
    BioPtr file(_check(BIO_new_file(platform::path_to_utf8(path).c_str(), "w"), "open " + path.string()));
    _check(write(file.get()), "write " + path.string());
    // The file is buffered: without a checked flush, a full disk could go unnoticed until the
    // close, whose result nobody sees.
    _check(BIO_flush(file.get()), "write " + path.string());
}

void _write_cert(const std::filesystem::path& path, X509* cert)
{
    _write(path, [cert](BIO* out) { return PEM_write_bio_X509(out, cert); });
}

void _write_key(const std::filesystem::path& path, EVP_PKEY* key)
{
    // No cipher is given, so the key is written unencrypted and servers can load it without a
    // passphrase.
    _write(path, [key](BIO* out) { return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// Everything strict checking asks of a server certificate: critical CA:FALSE, key usage, both key
// identifiers and a non-empty subject.
CertFiles _server_cert(const std::filesystem::path& folder, const std::vector<std::string>& names,
                       std::string_view stem, X509* issuer, EVP_PKEY* issuer_key)
{
    // Checked first because names.front() on an empty list is undefined.
    if (names.empty())
        throw std::invalid_argument("a server certificate needs at least one name");
    KeyPtr key = _new_key();
    CertPtr cert = _new_cert(key.get(), names.front());
    const bool self_signed = issuer == nullptr;
    // Without an issuer the certificate plays both parts, so everything below works the same for
    // either kind.
    if (self_signed) {
        issuer = cert.get();
        issuer_key = key.get();
    }
    _check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)), "issuer name");
    _add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    _add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    _add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    _add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    _add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    _add_alt_names(cert.get(), names);
    // The signature covers the names and extensions, so any change after this line would
    // invalidate it.
    _sign(cert.get(), issuer_key);

    // Files of the same stem in the folder are overwritten, the CA's own included if the stems
    // match.
    CertFiles files{folder / (std::string(stem) + ".pem"), folder / (std::string(stem) + "-key.pem")};
    _write_cert(files.cert, cert.get());
    _write_key(files.key, key.get());
    return files;
}

} // namespace

struct TestCa::Key
{
    KeyPtr key;
    CertPtr cert;
};

namespace {

// One CA per kind and name in a process: a system trust store that is read once per process
// (WinHTTP's chain engine under Wine) then knows every CA the process's tests make.
std::shared_ptr<const TestCa::Key> shared_key(CaKind kind, std::string_view stem)
{
    static std::mutex mutex;
    static std::map<std::pair<CaKind, std::string>, std::shared_ptr<const TestCa::Key>> made;
    // Held while the CA is being made, so that two threads asking for the same one cannot each
    // make their own.
    std::lock_guard lock(mutex);
    // The lookup creates an empty slot that is filled only at the end; if a step throws, the next
    // call finds it empty and tries again.
    auto& slot = made[{kind, std::string(stem)}];
    if (slot)
        return slot;
    auto key = std::make_shared<TestCa::Key>();
    key->key = _new_key();
    std::array<unsigned char, 4> tag{};
    _check(RAND_bytes(tag.data(), static_cast<int>(tag.size())), "random");
    std::array<char, 9> hex{};
    // Four bytes give eight digits plus the closing NUL, which fills the 9 characters: 0a ff 00 3c
    // becomes "0aff003c".
    std::snprintf(hex.data(), hex.size(), "%02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
    // A distinct name per CA, so that no chain is ever built through another CA.
    key->cert = _new_cert(key->key.get(), "Zelvane Test CA " + std::string(hex.data()));

    X509* cert = key->cert.get();
    _check(X509_set_issuer_name(cert, X509_get_subject_name(cert)), "issuer name");
    _add_extension(cert, cert, NID_basic_constraints,
                   kind == CaKind::basic_constraints_not_critical ? "CA:TRUE" : "critical,CA:TRUE");
    _add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    _add_extension(cert, cert, NID_subject_key_identifier, "hash");
    _add_extension(cert, cert, NID_authority_key_identifier, "keyid:always");
    _sign(cert, key->key.get());
    slot = key;
    return slot;
}

} // namespace

// ca_file_ is built from folder_, so folder_ must stay declared before it.
TestCa::TestCa(std::filesystem::path folder, CaKind kind, std::string_view stem)
    : folder_(std::move(folder)), ca_file_(folder_ / (std::string(stem) + ".pem")), key_(shared_key(kind, stem))
{
    std::filesystem::create_directories(folder_);
    _write_cert(ca_file_, key_->cert.get());
    _write_key(folder_ / (std::string(stem) + "-key.pem"), key_->key.get());
}

TestCa::~TestCa() = default;

CertFiles TestCa::issue(const std::vector<std::string>& names, std::string_view stem) const
{
    return _server_cert(folder_, names, stem, key_->cert.get(), key_->key.get());
}

CertFiles TestCa::self_signed(const std::vector<std::string>& names, std::string_view stem) const
{
    // Null issuer and key select self-signing; of this CA only the folder is used.
    return _server_cert(folder_, names, stem, nullptr, nullptr);
}

} // namespace test_support
