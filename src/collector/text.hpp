#pragma once

// UTF-8 text: validity, cuts by characters, UTF-16LE, white space, and the console line.
//
// Unless an operation says otherwise it may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace collector {

// The text with each maximal bad part of its UTF-8 (a byte that starts no sequence, or a sequence
// cut short) replaced by one U+FFFD, as Unicode recommends.
std::string valid_utf8(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text; never splits a character.
std::string first_chars(std::string_view text, std::size_t count);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The text as UTF-16LE (what PowerShell's -EncodedCommand takes); invalid UTF-8 is replaced first.
std::string utf16le_of(std::string_view utf8);

// UTF-16LE back as UTF-8; nothing for an odd length or an unpaired surrogate.
std::optional<std::string> utf8_of_utf16le(std::string_view bytes);

// Prints a line (text and the platform's line break) to standard output in one write; invalid
// UTF-8 is replaced. Never fails.
void print_line(std::string_view text) noexcept;

// True for white space: the Unicode White_Space characters plus the separators U+001C..U+001F.
bool is_white_space(char32_t c) noexcept;

// The text without white space at either end.
std::string strip_white_space(std::string_view text);

} // namespace collector
