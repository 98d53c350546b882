#pragma once

// The JSON writer's entries into a destination the caller holds: a string or a stream.

#include <ostream>
#include <span>
#include <string>

#include "collector/json.hpp"

namespace collector {

// Appends json_text(value, form) to `out`, which grows once to the measured size.
void append_json_text(std::string& out, const Json& value, JsonForm form);

// json_text(value, form) when its length is known already (json_text_size); the size only reserves.
std::string json_text_of_size(const Json& value, JsonForm form, std::size_t size);

// Writes the file form of the value (or of the object of the members) into `out` in one pass,
// through a buffer of its own; the caller checks the stream. The members' form also gives the
// length of their escaped_flat text, counted in the same pass.
void stream_json(std::ostream& out, const Json& value);
std::size_t stream_json(std::ostream& out, std::span<const JsonMember> members);

} // namespace collector
