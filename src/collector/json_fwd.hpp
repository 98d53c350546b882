#pragma once

// The JSON value type, for headers that only pass values by reference; the files that handle JSON
// include collector/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace collector {

using Json = nlohmann::ordered_json;

} // namespace collector
