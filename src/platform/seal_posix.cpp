#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/platform.hpp"

// Stand-in for DPAPI: a per-user random key in the user's configuration folder seals with
// AES-256-GCM. Blob: "ZLV1", 12-byte nonce, cipher text, 16-byte tag.

namespace platform {

namespace {

// The same text as in the Windows code, so the message is one on both platforms; the code passed
// beside it tells the cases apart.
constexpr std::string_view FAILURE = "윈도우 DPAPI 실패";
constexpr std::string_view MAGIC = "ZLV1";
// 32 bytes are the 256 bits that EVP_aes_256_gcm() reads from the key pointer, which carries no
// length of its own.
constexpr std::size_t KEY_SIZE = 32;
// OpenSSL's default nonce length for GCM, which is why no call sets it; another size would need
// one in both seal() and unseal().
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;

[[noreturn]] void fail(int code)
{
    throw OsError::with_message(std::string(FAILURE), code);
}

// OPENSSL_cleanse is not dropped as a dead store the way a memset before destruction may be. It
// also runs when fail() throws past the object.
struct Key
{
    unsigned char bytes[KEY_SIZE] = {};
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CipherDeleter
{
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};

// Only an absolute XDG_CONFIG_HOME counts: "/data/cfg" is used as the parent folder, while "cfg",
// an empty value or none falls back to .config in the home folder.
std::filesystem::path key_folder()
{
    if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
        return path_from_utf8(*config) / "zelvane-promo-collector";
    return user_home() / ".config" / "zelvane-promo-collector";
}

// False means only that the file could not be opened, with errno left for load_key() to judge. A
// file of the wrong length throws EINVAL.
bool read_key(const std::filesystem::path& path, Key& key)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = ::read(fd, key.bytes, KEY_SIZE);
    // One byte more is asked for to prove the file ends here: a 33-byte file fills the key but
    // gives more == 1 and is refused.
    char extra;
    ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (got != static_cast<ssize_t>(KEY_SIZE) || more != 0)
        fail(EINVAL);
    return true;
}

// Loads the user's key; creates it first when `create` and there is none. Two processes creating
// at once agree on one key: each links its own complete file into place and only the first wins.
void load_key(Key& key, bool create)
{
    auto folder = key_folder();
    auto path = folder / "seal.key";
    if (read_key(path, key))
        return;
    // Only a missing file may lead to a new key. Replacing one that exists but cannot be opened
    // would leave earlier blobs unreadable.
    if (errno != ENOENT || !create)
        fail(errno == 0 ? ENOENT : errno);

    // An error needs no handling here: without a usable folder the open below fails and reports
    // it.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
    // The process id keeps two processes from writing into the same temporary file.
    auto temporary = folder / ("seal.key." + std::to_string(::getpid()) + ".tmp");
    Key fresh;
    if (RAND_bytes(fresh.bytes, KEY_SIZE) != 1)
        fail(EIO);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(errno);
    // Flushed before the link below, so the final name is not given to a key still on its way to
    // the disk.
    bool written = ::write(fd, fresh.bytes, KEY_SIZE) == static_cast<ssize_t>(KEY_SIZE) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        fail(EIO);
    }
    // link() fails with EEXIST where rename() would replace the other process's key. Its errno is
    // saved because unlink() may change it.
    int linked = ::link(temporary.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && link_errno != EEXIST)
        fail(link_errno);
    // Read back instead of using `fresh`: after EEXIST the key that counts is the other process's.
    if (!read_key(path, key))
        fail(errno);
}

std::string seal_with(const Key& key, std::string_view bytes, std::string_view entropy)
{
    unsigned char nonce[NONCE_SIZE];
    if (RAND_bytes(nonce, NONCE_SIZE) != 1)
        fail(EIO);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    std::string out(MAGIC);
    out.append(reinterpret_cast<const char*>(nonce), NONCE_SIZE);
    std::size_t body_at = out.size();
    out.resize(body_at + bytes.size() + TAG_SIZE);
    auto* body = reinterpret_cast<unsigned char*>(out.data() + body_at);
    int length = 0;
    bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
              EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(entropy.data()),
                                static_cast<int>(entropy.size())) == 1 &&
              EVP_EncryptUpdate(context.get(), body, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size())) == 1 &&
              EVP_EncryptFinal_ex(context.get(), body + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, body + bytes.size()) == 1;
    if (!ok)
        fail(EIO);
    return out;
}

std::string unseal_with(const Key& key, std::string_view sealed, std::string_view entropy)
{
    if (sealed.size() < MAGIC.size() + NONCE_SIZE + TAG_SIZE || !sealed.starts_with(MAGIC))
        fail(EINVAL);
    auto nonce = reinterpret_cast<const unsigned char*>(sealed.data() + MAGIC.size());
    auto body = sealed.substr(MAGIC.size() + NONCE_SIZE);
    std::size_t clear_size = body.size() - TAG_SIZE;
    std::string clear(clear_size, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    std::string tag(body.substr(clear_size));
    int length = 0;
    bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(entropy.data()),
                          static_cast<int>(entropy.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(clear.data()), &length,
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(clear_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1;
    int final_length = 0;
    ok = ok && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(clear.data()) + length,
                                   &final_length) == 1;
    if (!ok) {
        OPENSSL_cleanse(clear.data(), clear.size());
        fail(EACCES);
    }
    return clear;
}

} // namespace

std::string seal(std::string_view bytes, std::string_view entropy, std::string_view)
{
    Key key;
    load_key(key, true);
    return seal_with(key, bytes, entropy);
}

std::string unseal(std::string_view sealed, std::string_view entropy)
{
    if (sealed.size() < MAGIC.size() + NONCE_SIZE + TAG_SIZE || !sealed.starts_with(MAGIC))
        fail(EINVAL);
    Key key;
    load_key(key, false);
    return unseal_with(key, sealed, entropy);
}

SealTrial seal_trial(std::string_view bytes, std::string_view entropy, std::string_view)
{
    // A machine without a key yet gets none from a check: a key of this call only stands in.
    Key key;
    try {
        load_key(key, false);
    } catch (const OsError& error) {
        if (error.code() != ENOENT)
            throw;
        if (RAND_bytes(key.bytes, KEY_SIZE) != 1)
            fail(EIO);
    }
    SealTrial trial;
    trial.sealed = seal_with(key, bytes, entropy);
    trial.opened = unseal_with(key, trial.sealed, entropy);
    return trial;
}

} // namespace platform
