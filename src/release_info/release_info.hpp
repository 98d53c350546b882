#pragma once

#include <string_view>

namespace release_info {

// The program's version, major.minor.patch without leading zeros.
extern const std::string_view VERSION;

} // namespace release_info
