#pragma once

// How pairing reads the code and the label that the command line and the window hand it, apart
// from the exchange, so that a fuzz target can feed them typed text. Private to the collector unit.

#include <optional>
#include <string>

#include "collector/json_fwd.hpp"

namespace collector::detail {

// The code without white space and hyphens; nullopt unless eight decimal digits (of any script) remain.
// Full-width digits, which a Korean input method in full-width mode types, go out as ASCII digits.
std::optional<std::string> normalised_code(const Json& code);

// The label sent with the code: the one given unless empty, else default_label(), cut to its first
// 40 characters.
std::string pairing_label(const std::optional<std::string>& label);

} // namespace collector::detail
