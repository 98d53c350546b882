/*
 * Checks an installer on disk against the size and SHA-256 that its manifest states, and supplies
 * the chunked hash used for it. verify_file takes the length and the digest from one open stream,
 * so both describe the same file, and its error code tells an unreadable file from a wrong size
 * and a wrong hash.
 */
#include <fstream>
#include <vector>

#include "auto_update/auto_update.hpp"
#include "auto_update/openssl_p.hpp"

namespace auto_update {

namespace {

[[noreturn]] void unavailable()
{
    throw UpdateError(code::PACKAGE_UNAVAILABLE);
}

} // namespace

std::optional<Digest> sha256_of(std::istream& in)
{
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<char> chunk(262144);
    Digest digest;
    // The last read comes up short and fails the stream test, so the gcount test is what gets the
    // tail hashed: 300000 bytes arrive as 262144 and then 37856.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        auto got = static_cast<std::size_t>(in.gcount());
        digest.size += got;
        if (EVP_DigestUpdate(context.get(), chunk.data(), got) != 1)
            return std::nullopt;
    }
    if (in.bad())
        return std::nullopt;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_size = 0;
    if (EVP_DigestFinal_ex(context.get(), hash, &hash_size) != 1)
        return std::nullopt;
    digest.sha256 = to_hex(std::string_view(reinterpret_cast<const char*>(hash), hash_size));
    return digest;
}

void verify_file(const std::filesystem::path& path, const Json& manifest)
{
    auto expected_size = manifest.at("size").get<std::uint64_t>();
    const auto& expected_hash = manifest.at("sha256").get_ref<const std::string&>();

    std::ifstream in(path, std::ios::binary);
    if (!in)
        unavailable();
    // The size of the open file, not of the path, which may have changed in between; tested first
    // so that a partly written file is refused without hashing it.
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in)
        unavailable();
    if (static_cast<std::uint64_t>(size) != expected_size)
        throw UpdateError(code::PACKAGE_SIZE_MISMATCH);

    auto digest = sha256_of(in);
    // A length that differs here, after the first test passed, means the file changed while it was
    // being read.
    if (!digest || digest->size != expected_size)
        unavailable();
    // Compared as exact text, so the manifest must carry lower-case hex.
    if (digest->sha256 != expected_hash)
        throw UpdateError(code::PACKAGE_HASH_MISMATCH);
}

} // namespace auto_update
