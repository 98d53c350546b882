// The bounded JSON reader and the writer: whatever parses is written and read back unchanged (an
// infinity as null); the API client's reading of a reply body agrees with the reader.
#include <cstddef>
#include <cstdint>

#include "collector/api.hpp"
#include "collector/json.hpp"
#include "collector/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = collector::parse_json(text);
    // The API client's reading: an object or nothing, and for valid UTF-8 the reader's own verdict.
    auto dict = collector::as_dict(text);
    if (dict && !dict->is_object())
        __builtin_trap();
    if (collector::valid_utf8(text) == text &&
        (dict.has_value() != (value && value->is_object()) || (dict && *dict != *value)))
        __builtin_trap();
    if (!value)
        return 0;
    for (auto form : {collector::JsonForm::file, collector::JsonForm::compact, collector::JsonForm::escaped_flat}) {
        auto again = collector::parse_json(collector::json_text(*value, form));
        if (!again || *again != fuzz_support::as_written(*value))
            __builtin_trap();
    }
    return 0;
}
