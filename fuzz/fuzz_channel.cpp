// The channel file reader: any bytes give a channel that keeps every rule, or one of its two codes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "auto_update/auto_update.hpp"
#include "platform/platform.hpp"

namespace {

const std::filesystem::path& scratch()
{
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fuzz-channel-" + std::to_string(platform::process_id()) + ".json");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto channel = auto_update::read_channel(scratch());
        // The checks must not throw on what the reader rightly accepts: any `enabled` but false
        // (a number, a text, null) leaves the channel on.
        if (!channel.is_object())
            __builtin_trap();
        auto url_member = channel.find("url");
        auto key = channel.find("publicKey");
        auto enabled = channel.find("enabled");
        if (url_member == channel.end() || !url_member->is_string() || key == channel.end() || !key->is_string() ||
            (enabled != channel.end() && enabled->is_boolean() && !enabled->get<bool>()))
            __builtin_trap();
        // The scheme is read without regard to case, as an address split reads it.
        std::string url = url_member->get<std::string>();
        for (std::size_t i = 0; i < url.size() && i < 5; ++i)
            url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
        if (!url.starts_with("https://") || !url.ends_with("/latest.json"))
            __builtin_trap();
    } catch (const auto_update::UpdateError& error) {
        if (error.code() != "INVALID_CHANNEL" && error.code() != "CHANNEL_NOT_READY")
            __builtin_trap();
    }
    return 0;
}
