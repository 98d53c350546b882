#pragma once

// UTF-8 <-> UTF-16 at the Win32 boundary. Never the ANSI code page: it is 1252 or 949 or anything.

#include <string>
#include <string_view>

namespace platform {

// Invalid input becomes U+FFFD rather than an error: these feed paths, names and messages, where a
// replaced character is better than a lost call.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

} // namespace platform
