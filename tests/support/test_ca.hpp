#pragma once

// A throw-away certificate authority for loopback TLS servers. Keys are EC P-256 (fast to make);
// every certificate is valid from an hour ago until two days ahead; everything is written as PEM.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A certificate and its private key, as PEM files.
struct CertFiles
{
    std::filesystem::path cert;
    std::filesystem::path key;
};

enum class CaKind {
    // Passes OpenSSL's strict X.509 checks (X509_V_FLAG_X509_STRICT) as well as the default ones.
    conforming,
    // Exactly like `conforming` except that basicConstraints is not marked critical: the default
    // checks accept it, strict checking refuses it ("Basic Constraints of CA cert not marked critical").
    basic_constraints_not_critical,
};

class TestCa
{
public:
    // Writes the CA key and self-signed certificate into `folder` (created when missing) as
    // <stem>.pem and <stem>-key.pem. A process makes one CA per kind and stem and every object of
    // that kind and stem shares it (a trust store read once per process then knows it). Throws
    // std::runtime_error with OpenSSL's text.
    explicit TestCa(std::filesystem::path folder, CaKind kind = CaKind::conforming, std::string_view stem = "test-ca");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate alone: the file to trust (SSL_CERT_FILE).
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& folder() const { return folder_; }

    // A server certificate signed by this CA for `names` (DNS names, or IPv4/IPv6 literals, all in
    // subjectAltName; the first is also the common name; "DNS:<name>" makes even an address a DNS
    // name), written as <stem>.pem and <stem>-key.pem.
    // Thread-safe. Throws std::runtime_error.
    CertFiles issue(const std::vector<std::string>& names, std::string_view stem) const;

    // A server certificate for `names` that signs itself, trusted by no one; same files as issue().
    CertFiles self_signed(const std::vector<std::string>& names, std::string_view stem) const;

    struct Key;

private:
    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    std::shared_ptr<const Key> key_;
};

} // namespace test_support
