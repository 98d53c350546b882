#pragma once

// Owners of the OpenSSL objects the unit uses and its hashing, private to the unit and to the
// maker's release signer, which must hash and sign exactly as the agent verifies.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace auto_update {

struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct BioDeleter
{
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The Ed25519 public key of an ASCII PEM SubjectPublicKeyInfo text; null for anything else.
Pkey ed25519_public_key(std::string_view pem);

// True when `signature` is the key's Ed25519 signature of exactly `message`.
bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::string_view signature);

// Lower-case hex of bytes.
std::string to_hex(std::string_view bytes);

struct Digest
{
    std::string sha256; // lower-case hex
    std::uint64_t size = 0;
};

// The SHA-256 and length of what is left to read in `in`, read in chunks; nullopt when reading or
// hashing fails.
std::optional<Digest> sha256_of(std::istream& in);

} // namespace auto_update
