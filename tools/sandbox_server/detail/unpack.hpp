#pragma once

// Unpacking an uploaded page: standard base64 (padded, no line breaks), one gzip member, UTF-8.
// Written apart from the agent's own packing so that the server checks it independently.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox_server::detail {

// The largest unpacked text accepted: the agent never packs more.
inline constexpr std::size_t UNPACKED_CAP = 8388608;

// Strict standard base64: alphabet, padding to a multiple of four, no white space, zero pad bits.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The text, or the Korean reason why the `gz` value cannot be it.
struct Unpacked
{
    std::optional<std::string> text;
    std::string problem;
};
Unpacked unpack_gz(std::string_view gz);

} // namespace sandbox_server::detail
