#pragma once

// The release signer: makes the maker's Ed25519 key pair, signs a release for the channel (the
// manifest inside the latest.json envelope, the installer under its release name) and verifies a
// release the way the agent will. All cryptography is OpenSSL's.
//
// Failures are std::runtime_error with a one-line English text (file-system errors pass as
// std::filesystem::filesystem_error). The private key never enters a message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auto_update/auto_update.hpp"
#include "collector/json.hpp"

namespace release_signer {

using Json = collector::Json;

// Text that is wiped (OPENSSL_cleanse) when it goes away: the private key's PEM.
class SecretText
{
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    std::string_view view() const noexcept { return text_; }

private:
    void wipe() noexcept;
    std::string text_;
};

struct KeyPair
{
    SecretText private_pem; // PKCS#8 "PRIVATE KEY"
    std::string public_pem; // SubjectPublicKeyInfo "PUBLIC KEY", the channel file's publicKey
};

KeyPair generate_key_pair();

// The Ed25519 signature (64 bytes) of exactly `message`.
std::string sign(std::string_view private_pem, std::string_view message);

// {"payload", "signature"} of a payload, both in standard base64.
Json envelope(std::string_view payload, std::string_view private_pem);

// The manifest of an installer for the channel: product, version, sha256, size, bootstrap, url.
// Raises when the version is malformed or the size is outside 1..MAX_INSTALLER.
Json manifest_for(const Json& channel, const std::string& version, const std::string& sha256, std::uint64_t size);

// Lower-case hex SHA-256 and size of a file.
std::pair<std::string, std::uint64_t> file_digest(const std::filesystem::path& path);

struct Release
{
    Json manifest;
    std::filesystem::path envelope;  // <out>/latest.json
    std::filesystem::path installer; // <out>/zelvane-<version>-<12 hex>.exe
};

// Signs `installer` as `version` for the channel file's channel and writes latest.json and the
// renamed installer into `out` (created when missing). Verifies the result against the channel
// file's key before giving it, so a key that does not belong to the channel is refused.
Release sign_release(const std::filesystem::path& key_file, const std::filesystem::path& channel_file,
                     const std::string& version, const std::filesystem::path& installer,
                     const std::filesystem::path& out);

// Verifies an envelope file (and, when given, an installer) exactly as the agent does; gives the
// manifest. Raises auto_update::UpdateError with the agent's code.
Json verify_release(const std::filesystem::path& channel_file, const std::filesystem::path& envelope_file,
                    const std::optional<std::filesystem::path>& installer = std::nullopt);

// Writes the private key (owner-only permissions) and the public key; refuses to replace either.
void write_key_pair(const KeyPair& pair, const std::filesystem::path& private_file,
                    const std::filesystem::path& public_file);

// A channel file for `url` and the public key in `public_file`.
Json channel_for(const std::string& url, const std::filesystem::path& public_file, bool prepared);

// The command line: keygen, sign, verify, channel. Gives the exit code (0 done, 1 failed, 2 usage).
int run(int argc, char** argv);

} // namespace release_signer
