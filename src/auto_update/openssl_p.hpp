#pragma once

// Owners of the OpenSSL objects the unit uses, private to the unit.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace auto_update {

struct _PkeyDeleter
{
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct _BioDeleter
{
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct _MdCtxDeleter
{
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

using _Pkey = std::unique_ptr<EVP_PKEY, _PkeyDeleter>;
using _Bio = std::unique_ptr<BIO, _BioDeleter>;
using _MdCtx = std::unique_ptr<EVP_MD_CTX, _MdCtxDeleter>;

// The Ed25519 public key of an ASCII PEM SubjectPublicKeyInfo text; null for anything else.
_Pkey _ed25519_public_key(std::string_view pem);

// True when `signature` is the key's Ed25519 signature of exactly `message`.
bool _ed25519_verify(EVP_PKEY* key, std::string_view message, std::string_view signature);

// Lower-case hex of bytes.
std::string _hex(std::string_view bytes);

} // namespace auto_update
