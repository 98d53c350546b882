// The manifest check. The first byte picks the input's role: an envelope as received (0), or a
// manifest payload that is signed here with the channel's key first (1), so that the rules after
// the signature are explored too. A manifest that passes keeps every rule; anything else is one
// of its two codes.
#include <cstddef>
#include <cstdint>

#include "auto_update/auto_update.hpp"
#include "collector/json.hpp"
#include "release_signer/release_signer.hpp"

namespace {

struct Channel
{
    release_signer::KeyPair key = release_signer::generate_key_pair();
    collector::Json channel{{"url", "https://updates.example:8443/latest.json"}, {"publicKey", key.public_pem}};
};

const Channel& fixture()
{
    static const Channel channel;
    return channel;
}

bool lower_hex(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto& setup = fixture();
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    collector::Json envelope;
    if (data[0] & 1) {
        envelope = release_signer::envelope(rest, setup.key.private_pem.view());
    } else {
        auto parsed = collector::parse_json(rest);
        if (!parsed)
            return 0;
        envelope = std::move(*parsed);
    }
    collector::Json manifest;
    try {
        manifest = auto_update::verify_manifest(envelope, setup.channel);
    } catch (const auto_update::UpdateError& error) {
        if (error.code() != "INVALID_SIGNATURE_OR_MANIFEST" && error.code() != "INVALID_VERSION")
            __builtin_trap();
        return 0;
    }
    // The rules are checked outside the call, without throwing: a slip of the check must not pass
    // for one of the allowed codes, nor abort the campaign.
    auto text = [&manifest](const char* key) -> std::string {
        auto member = manifest.find(key);
        if (member == manifest.end() || !member->is_string())
            __builtin_trap();
        return member->get<std::string>();
    };
    std::string version = text("version");
    try {
        auto_update::version(version);
    } catch (const auto_update::UpdateError&) {
        __builtin_trap();
    }
    std::string sha256 = text("sha256");
    auto size_member = manifest.find("size");
    if (size_member == manifest.end() || !size_member->is_number_integer())
        __builtin_trap();
    auto bytes = size_member->get<std::int64_t>();
    if (!lower_hex(sha256) || bytes < 1 || bytes > static_cast<std::int64_t>(auto_update::MAX_INSTALLER) ||
        text("product") != auto_update::PRODUCT)
        __builtin_trap();
    std::string name = "zelvane-" + version + "-" + sha256.substr(0, 12) + ".exe";
    if (text("url") != "https://updates.example:8443/" + name)
        __builtin_trap();
    try {
        if (auto_update::installer_name(manifest) != name)
            __builtin_trap();
    } catch (const std::exception&) {
        __builtin_trap();
    }
    return 0;
}
