// The bounded JSON reader and the writer: whatever parses is written and read back unchanged.
#include <cstddef>
#include <cstdint>

#include "collector/collector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    collector::_as_dict(text);
    auto value = collector::parse_json(text);
    if (!value)
        return 0;
    for (auto form : {collector::JsonForm::file, collector::JsonForm::compact, collector::JsonForm::escaped_flat}) {
        auto again = collector::parse_json(collector::json_text(*value, form));
        if (!again || *again != *value)
            __builtin_trap();
    }
    return 0;
}
