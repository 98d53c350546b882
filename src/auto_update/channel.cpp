/*
 * Vets the two JSON inputs of an update: the local channel file and the signed envelope that
 * describes an installer. read_channel checks the address and the PEM key, and the object it
 * returns is what verify_manifest expects as its channel. There the payload is decoded, its
 * Ed25519 signature checked, and only then is the JSON inside parsed, so unsigned text never
 * reaches the manifest rules. Those rules tie the installer's address to the channel's address,
 * the version and the hash. The functions share no state; both entry points refuse by UpdateError,
 * while the key and signature helpers answer with null or false.
 */
#include <openssl/err.h>
#include <openssl/pem.h>

#include "auto_update/auto_update.hpp"
#include "auto_update/openssl_p.hpp"
#include "collector/address_policy.hpp"
#include "collector/base64.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"

namespace auto_update {

namespace {

// A channel file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t CHANNEL_FILE_CAP = 1048576;
constexpr std::string_view CHANNEL_PATH = "/latest.json";
// Only this many leading digits of the hash go into the installer's file name; the manifest's
// sha256 keeps all 64.
constexpr std::size_t URL_HASH_DIGITS = 12;

[[noreturn]] void invalid_channel()
{
    throw UpdateError(code::INVALID_CHANNEL);
}

[[noreturn]] void invalid_manifest()
{
    throw UpdateError(code::INVALID_SIGNATURE_OR_MANIFEST);
}

bool is_ascii(std::string_view text)
{
    // Without the cast a signed char would hold such bytes as negative numbers, and the comparison
    // would never be true.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

bool channel_url_ok(const Json& url)
{
    if (!url.is_string())
        return false;
    const auto& text = url.get_ref<const std::string&>();
    // An empty "?" or "#" splits into empty parts, yet the address would no longer end in the path.
    if (text.find_first_of("?#") != std::string::npos)
        return false;
    auto split = collector::split_address(text);
    // Because the path must be exactly CHANNEL_PATH, cutting it off later leaves just the scheme,
    // host and port. User information before an "@" is refused.
    return split && split->scheme == "https" && split->has_authority && !split->host.empty() &&
           split->authority.find('@') == std::string::npos && split->query.empty() && split->fragment.empty() &&
           split->path == CHANNEL_PATH;
}

// Upper-case digits fail, since the hash is later compared as text inside the address. Empty text
// passes, so the caller tests the length itself.
bool is_lower_hex(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool size_ok(const Json& size)
{
    // Unsigned comes first: a number beyond the int64 range would be misread in the signed branch.
    // Zero, negatives and floats such as 5.0 are all refused.
    if (size.is_number_unsigned()) {
        auto value = size.get<std::uint64_t>();
        return value >= 1 && value <= MAX_INSTALLER;
    }
    if (size.is_number_integer()) {
        auto value = size.get<std::int64_t>();
        return value >= 1 && static_cast<std::uint64_t>(value) <= MAX_INSTALLER;
    }
    return false;
}

// Numerically 1: 1, 1.0, and true, which counts as 1 where booleans are numbers.
bool bootstrap_ok(const Json& bootstrap)
{
    if (bootstrap.is_boolean())
        return bootstrap.get<bool>();
    if (bootstrap.is_number_integer())
        return bootstrap.get<std::int64_t>() == 1;
    if (bootstrap.is_number_unsigned())
        return bootstrap.get<std::uint64_t>() == 1;
    if (bootstrap.is_number_float())
        return bootstrap.get<double>() == 1.0;
    return false;
}

// May let a JSON exception out, for instance when the channel has no publicKey; verify_manifest
// turns that into the manifest code.
Json checked_manifest(const Json& envelope, const Json& channel)
{
    if (!envelope.is_object())
        invalid_manifest();
    auto payload_text = envelope.find("payload");
    auto signature_text = envelope.find("signature");
    if (payload_text == envelope.end() || signature_text == envelope.end() || !payload_text->is_string() ||
        !signature_text->is_string())
        invalid_manifest();
    auto payload = collector::base64_decode(payload_text->get_ref<const std::string&>());
    auto signature = collector::base64_decode(signature_text->get_ref<const std::string&>());
    // The limit counts decoded bytes, so 12000 of them arrive as 16000 base64 characters.
    if (!payload || !signature || payload->size() > PAYLOAD_LIMIT || signature->size() != SIGNATURE_SIZE)
        invalid_manifest();

    auto key = ed25519_public_key(channel.at("publicKey").get_ref<const std::string&>());
    // The signature covers the payload bytes exactly as decoded, so the signer's JSON spacing and
    // key order need no canonical form.
    if (!key || !ed25519_verify(key.get(), *payload, *signature))
        invalid_manifest();

    auto manifest = collector::parse_json(*payload);
    if (!manifest || !manifest->is_object())
        invalid_manifest();

    // A missing version becomes null, which version() refuses like any other value that is not
    // text.
    auto version_value = manifest->contains("version") ? manifest->at("version") : Json();
    version(version_value); // a bad version has its own code

    // The conditional makes a temporary whose life the reference extends; a missing key thus reads
    // as null and fails the type test instead of throwing.
    const Json& sha256 = manifest->contains("sha256") ? manifest->at("sha256") : Json();
    if (!sha256.is_string() || sha256.get_ref<const std::string&>().size() != 64 ||
        !is_lower_hex(sha256.get_ref<const std::string&>()))
        invalid_manifest();
    if (!manifest->contains("size") || !size_ok(manifest->at("size")))
        invalid_manifest();
    const Json& product = manifest->contains("product") ? manifest->at("product") : Json();
    if (!product.is_string() || product.get_ref<const std::string&>() != PRODUCT)
        invalid_manifest();
    if (!manifest->contains("bootstrap") || !bootstrap_ok(manifest->at("bootstrap")))
        invalid_manifest();

    const auto& channel_url = channel.at("url").get_ref<const std::string&>();
    // The subtraction below would wrap around for an address shorter than the path, so the ending
    // is tested here even though read_channel requires it.
    if (!channel_url.ends_with(CHANNEL_PATH))
        invalid_manifest();
    // Version 1.4.2 with a hash starting 0a1b2c3d4e5f gives a name ending in
    // "-1.4.2-0a1b2c3d4e5f.exe". The version has passed its check, so it can add nothing but
    // digits and dots.
    std::string expected = channel_url.substr(0, channel_url.size() - CHANNEL_PATH.size()) + "/zelvane-" +
                           version_value.get<std::string>() + "-" +
                           sha256.get_ref<const std::string&>().substr(0, URL_HASH_DIGITS) + ".exe";
    const Json& url = manifest->contains("url") ? manifest->at("url") : Json();
    if (!url.is_string() || url.get_ref<const std::string&>() != expected)
        invalid_manifest();
    return std::move(*manifest);
}

} // namespace

Pkey ed25519_public_key(std::string_view pem)
{
    // The size cap also keeps the length within the int that BIO_new_mem_buf takes. The BIO reads
    // the caller's bytes in place.
    if (!is_ascii(pem) || pem.size() > CHANNEL_FILE_CAP)
        return nullptr;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    // A public key has no pass phrase; never let OpenSSL ask for one.
    auto no_pass_phrase = [](char*, int, int, void*) { return 0; };
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr));
    // OpenSSL queues errors per thread; clearing them keeps a failed parse from showing up in a
    // later, unrelated call.
    ERR_clear_error();
    // PEM can hold other key types, such as RSA, that parse just as well.
    if (!key || !EVP_PKEY_is_a(key.get(), "ED25519"))
        return nullptr;
    return key;
}

bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::string_view signature)
{
    MdCtx context(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so no digest is named and the message goes in whole. OpenSSL may
    // return negative values on errors, hence the comparison with 1.
    bool ok =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

// Gives lower case, the form is_lower_hex demands: byte 0x0A becomes "0a".
std::string to_hex(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

Json read_channel(const std::filesystem::path& path)
{
    auto text = collector::read_file_capped(path, CHANNEL_FILE_CAP);
    if (!text)
        invalid_channel();
    std::string_view body(*text);
    if (body.starts_with(collector::UTF8_BOM))
        body.remove_prefix(collector::UTF8_BOM.size());
    auto channel = collector::parse_json(body);
    if (!channel || !channel->is_object())
        invalid_channel();
    // Only a boolean false stops here; a missing, null or 0 value goes on. Being tested first, a
    // disabled channel may leave its address and key blank.
    if (auto enabled = channel->find("enabled");
        enabled != channel->end() && enabled->is_boolean() && !enabled->get<bool>())
        throw UpdateError(code::CHANNEL_NOT_READY);
    auto url = channel->find("url");
    auto key = channel->find("publicKey");
    if (url == channel->end() || !channel_url_ok(*url) || key == channel->end() || !key->is_string() ||
        !ed25519_public_key(key->get_ref<const std::string&>()))
        invalid_channel();
    return std::move(*channel);
}

Json verify_manifest(const Json& envelope, const Json& channel)
{
    try {
        return checked_manifest(envelope, channel);
    } catch (const UpdateError&) {
        // Passed on unchanged, so that INVALID_VERSION is not flattened into the manifest code.
        throw;
    } catch (const std::exception&) {
        // A channel object of the wrong shape, say: whatever the cause, the manifest is not trusted.
        invalid_manifest();
    }
}

std::string installer_name(const Json& manifest)
{
    // Throws a JSON exception when url is missing or not text, so call it with a verified
    // manifest.
    const auto& url = manifest.at("url").get_ref<const std::string&>();
    return url.substr(url.rfind('/') + 1);
}

} // namespace auto_update
