/*
 * Makes Ed25519 keys, signs releases and checks them, with OpenSSL doing the cryptography. For a
 * release, the installer's digest and size go into a manifest, whose compact JSON text is signed
 * and packed into an envelope. sign_release puts its own envelope through the auto_update check
 * that verify_release also uses, and writes the two release files only after that. Private key
 * text is carried in SecretText, which wipes what it holds, and failures surface as exceptions.
 */
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "auto_update/openssl_p.hpp"
#include "collector/base64.hpp"
#include "collector/json.hpp"
#include "platform/platform.hpp"
#include "release_signer/release_signer.hpp"

namespace release_signer {

namespace {

using auto_update::Bio;
using auto_update::MdCtx;
using auto_update::Pkey;

// Empties the thread's OpenSSL error queue before raising, so that old entries are not taken for
// the errors of a later call.
[[noreturn]] void fail(const std::string& what)
{
    ERR_clear_error();
    throw std::runtime_error(what);
}

SecretText bio_text(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into memory the BIO still owns, and the text has no terminating zero, so
    // the bytes are copied by size while the BIO is alive.
    long size = BIO_get_mem_data(bio, &data);
    return SecretText(std::string(data, static_cast<std::size_t>(size)));
}

Pkey private_key(std::string_view pem)
{
    // The BIO reads the caller's bytes in place without copying them, so `pem` must stay valid
    // until the key is parsed.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // With no callback, OpenSSL would ask for a pass phrase at the terminal and hold up an
    // unattended run; this one offers none.
    auto no_pass_phrase = [](char*, int, int, void*) { return 0; };
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
    // PEM also carries other key types, so an RSA key that parses well is still refused here. A
    // failed BIO ends in the same message.
    if (!key || !EVP_PKEY_is_a(key.get(), "ED25519"))
        fail("the private key is not an unencrypted Ed25519 PEM key");
    return key;
}

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("open", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the last bytes, so an error such as a full disk shows in the stream only
    // after it.
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
}

} // namespace

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_))
{
    // A moved-from string is valid but its content is unspecified; wipe() leaves it empty for
    // certain.
    other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    // Without this test a self-assignment would wipe the key it is meant to keep. The old text is
    // wiped before the move, because the assignment could free its buffer with the key still in
    // it.
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

SecretText::~SecretText()
{
    wipe();
}

void SecretText::wipe() noexcept
{
    // Cleansing comes before clear(), after which the size is 0 and nothing would be overwritten.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not
    // read again.
    if (!text_.empty())
        OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
}

KeyPair generate_key_pair()
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        fail("OpenSSL could not make an Ed25519 key");
    // The private half is written through OpenSSL's secure-memory BIO, the public half through an
    // ordinary one. The null cipher argument leaves the PEM unencrypted, the form that
    // private_key() accepts.
    Bio private_bio(BIO_new(BIO_s_secmem()));
    Bio public_bio(BIO_new(BIO_s_mem()));
    if (!private_bio || !public_bio ||
        PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1)
        fail("OpenSSL could not write the key pair");
    KeyPair pair;
    pair.private_pem = bio_text(private_bio.get());
    pair.public_pem = std::string(bio_text(public_bio.get()).view());
    return pair;
}

std::string sign(std::string_view private_pem, std::string_view message)
{
    Pkey key = private_key(private_pem);
    MdCtx context(EVP_MD_CTX_new());
    std::size_t size = 0;
    // Ed25519 does its own hashing, so no digest is named, and the message goes in whole. The call
    // with a null output only reports the size, 64 bytes; the second call signs.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        fail("OpenSSL could not sign");
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        fail("OpenSSL could not sign");
    signature.resize(size);
    return signature;
}

Json envelope(std::string_view payload, std::string_view private_pem)
{
    // The signature covers the payload's own bytes, not their base64 text, so a verifier has to
    // decode first and check exactly those bytes.
    return Json{{"payload", collector::base64_encode(payload)},
                {"signature", collector::base64_encode(sign(private_pem, payload))}};
}

Json manifest_for(const Json& channel, const std::string& version, const std::string& sha256, std::uint64_t size)
{
    // Called only for its check: a malformed version raises and the result is dropped.
    auto_update::version(version);
    if (size < 1 || size > auto_update::MAX_INSTALLER)
        fail("the installer must be 1 byte to 200 MiB");
    const auto& url = channel.at("url").get_ref<const std::string&>();
    // The url must end in "/latest.json": the last 12 characters are cut without a look, so
    // "X/latest.json" gives "X". Version 1.2.3 with a digest starting 0123456789ab then gives
    // "X/zelvane-1.2.3-0123456789ab.exe".
    std::string base = url.substr(0, url.size() - std::string_view("/latest.json").size());
    return Json{{"product", auto_update::PRODUCT},
                {"version", version},
                {"sha256", sha256},
                {"size", size},
                {"bootstrap", 1},
                {"url", base + "/zelvane-" + version + "-" + sha256.substr(0, 12) + ".exe"}};
}

std::pair<std::string, std::uint64_t> file_digest(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("open", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    auto digest = auto_update::sha256_of(in);
    if (!digest)
        fail("could not read or hash " + platform::path_to_utf8(path));
    return {digest->sha256, digest->size};
}

Release sign_release(const std::filesystem::path& key_file, const std::filesystem::path& channel_file,
                     const std::string& version, const std::filesystem::path& installer,
                     const std::filesystem::path& out)
{
    Json channel = auto_update::read_channel(channel_file);
    SecretText key(read_text(key_file));
    auto [sha256, size] = file_digest(installer);
    Json manifest = manifest_for(channel, version, sha256, size);

    Release release;
    release.manifest = manifest;
    std::filesystem::create_directories(out);
    release.envelope = out / "latest.json";
    release.installer = out / platform::path_from_utf8(auto_update::installer_name(manifest));
    // This compact text is what gets signed. The file form used for latest.json below lays out
    // only the outer object, and the signed bytes inside stay the same because they are base64.
    Json signed_envelope = envelope(collector::json_text(manifest, collector::JsonForm::compact), key.view());

    // Checked as the agent will check it before anything is written: a key that is not the
    // channel's, or a release the agent would refuse, never reaches the folder.
    try {
        auto_update::verify_manifest(signed_envelope, channel);
    } catch (const auto_update::UpdateError& error) {
        fail("the agent would refuse this release (" + error.code() +
             "): is the key the one whose public half is in the channel file?");
    }
    write_text(release.envelope, collector::json_text(signed_envelope, collector::JsonForm::file));
    platform::copy_over(installer, release.installer);
    // Checks the copy, not the source, against the manifest, so an installer that changed between
    // the digest and the copy is noticed.
    auto_update::verify_file(release.installer, manifest);
    return release;
}

Json verify_release(const std::filesystem::path& channel_file, const std::filesystem::path& envelope_file,
                    const std::optional<std::filesystem::path>& installer)
{
    Json channel = auto_update::read_channel(channel_file);
    auto parsed = collector::parse_json(read_text(envelope_file));
    // Text that is not JSON raises the same code as a bad signature or manifest.
    if (!parsed)
        throw auto_update::UpdateError(auto_update::code::INVALID_SIGNATURE_OR_MANIFEST);
    Json manifest = auto_update::verify_manifest(*parsed, channel);
    // The installer is compared only after the manifest has passed, because its expected hash and
    // size come from there.
    if (installer)
        auto_update::verify_file(*installer, manifest);
    return manifest;
}

void write_key_pair(const KeyPair& pair, const std::filesystem::path& private_file,
                    const std::filesystem::path& public_file)
{
    // Both paths are checked before either is written, so an existing public file does not leave a
    // new private key behind without its partner.
    for (const auto& path : {private_file, public_file})
        if (std::filesystem::exists(path))
            throw std::filesystem::filesystem_error("refusing to replace", path,
                                                    std::make_error_code(std::errc::file_exists));
    // The file is made empty and closed to others before the key goes in.
    write_text(private_file, "");
    std::filesystem::permissions(private_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    // Truncating keeps the existing file and so its owner-only permissions; deleting and creating
    // it anew would lose them.
    write_text(private_file, pair.private_pem.view());
    write_text(public_file, pair.public_pem);
}

Json channel_for(const std::string& url, const std::filesystem::path& public_file, bool prepared)
{
    Json channel{{"url", url}, {"publicKey", read_text(public_file)}};
    // The field is left out when not asked for, not written as false.
    if (prepared)
        channel["prepared"] = true;
    return channel;
}

} // namespace release_signer
