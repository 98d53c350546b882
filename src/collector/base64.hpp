#pragma once

// Standard base64.
//
// Unless an operation says otherwise it may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace collector {

// Standard base64 with padding; decode is strict (alphabet, padding, no white space).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

} // namespace collector
