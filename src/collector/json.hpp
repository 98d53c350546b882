#pragma once

// JSON values, their exact written forms and the bounded reader of untrusted documents.
//
// Unless an operation says otherwise it may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "collector/json_fwd.hpp"

namespace collector {

// How a JSON text is laid out.
enum class JsonForm {
    file,         // one member per line, one space per level, ": ", the platform's line breaks
    compact,      // no spaces at all: "," and ":"
    escaped_flat, // ", " and ": ", every character outside " ".."~" escaped (size measures)
};

// A whole number that no 64-bit integer holds is kept as the text it was read as: a binary value
// of this subtype, which the writer puts back verbatim and which is neither zero nor a number.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4E;

// The value of a big integer's text (JSON's -?[1-9][0-9]*, taken as it is).
Json big_integer(std::string_view digits);

// The digits of a big integer, or nothing for any other value.
std::optional<std::string_view> big_integer_text(const Json& value) noexcept;

// The JSON text of a value. Non-ASCII characters stand as themselves except in escaped_flat;
// integers of any size as they were read; floats take their shortest exact form ("1.0", "1e-07",
// "1e+16"), and an infinite one is null (JSON has no infinity); invalid UTF-8 is replaced. The
// text is measured first and written once into its exact size.
std::string json_text(const Json& value, JsonForm form);

// The length of json_text(value, form), counted without building the text.
std::size_t json_text_size(const Json& value, JsonForm form);

// One member of an object that is written without being built: the record of a save is made of
// values its caller already holds.
struct JsonMember
{
    std::string_view key;
    const Json& value;
};

// Nesting deeper than this makes an untrusted document unreadable.
inline constexpr int JSON_DEPTH_LIMIT = 512;

// Parses one JSON document without throwing; nullopt for malformed text (anything but white space
// after it, a NUL byte included), invalid UTF-8, a byte-order mark, or nesting deeper than
// `depth_limit`. Duplicate keys: the last value wins. A whole number that no 64-bit integer holds
// is a big integer (its digits as written); a fraction or exponent past a double's range is infinity.
std::optional<Json> parse_json(std::string_view text, int depth_limit = JSON_DEPTH_LIMIT);

} // namespace collector
