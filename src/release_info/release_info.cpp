/*
 * Defines the version constant, initialized at compile time from a macro.
 */
#include "release_info/release_info.hpp"

#include "release_info/version_p.hpp"

namespace release_info {

constinit const std::string_view VERSION = ZELVANE_VERSION_TEXT;

} // namespace release_info
