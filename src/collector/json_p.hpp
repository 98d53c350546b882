#pragma once

// The JSON writer's file streaming, shared by write_json and write_json_object.

#include <ostream>
#include <span>

#include "collector/collector.hpp"

namespace collector {

// Writes the file form of the value (or of the object of the members) into `out` in one pass,
// through a buffer of its own; the caller checks the stream.
void _stream_json(std::ostream& out, const Json& value);
void _stream_json(std::ostream& out, std::span<const JsonMember> members);

} // namespace collector
