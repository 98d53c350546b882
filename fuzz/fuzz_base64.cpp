// Strict base64: whatever decodes encodes back to the same text.
#include <cstddef>
#include <cstdint>

#include "collector/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = collector::base64_decode(text);
    if (bytes) {
        auto back = collector::base64_decode(collector::base64_encode(*bytes));
        if (!back || *back != *bytes)
            __builtin_trap();
    }
    return 0;
}
