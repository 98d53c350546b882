#pragma once

// Helpers of the collector unit's text handling, shared by its writers and readers.

#include <cstddef>
#include <string>
#include <string_view>

namespace collector {

// The UTF-8 sequence at `i`: its length, and whether it is valid. An invalid one is its maximal
// bad part: the lead byte with the continuation bytes that could still have made a valid sequence,
// or a byte that starts none (overlong forms, surrogates and values past U+10FFFF cannot).
struct Utf8Sequence
{
    std::size_t length;
    bool valid;
};

Utf8Sequence utf8_sequence(std::string_view text, std::size_t i);

// Whether valid_utf8 would give the text back unchanged.
bool is_valid_utf8(std::string_view text);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

// printf's "%.1f", without the locale's decimal mark.
std::string one_decimal(double value);

} // namespace collector
