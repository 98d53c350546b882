#pragma once

#include <string>
#include <string_view>

namespace platform {

// A status text or header part without the spaces, tabs and line ends around it; both HTTP backends
// read the head with it.
std::string trimmed_head_text(std::string_view text);

} // namespace platform
