// The bounded inflate never gives more than its cap and one byte.
#include <cstddef>
#include <cstdint>

#include "collector/packing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t CAP = 1 << 20;
    auto out = collector::bounded_inflate(std::string_view(reinterpret_cast<const char*>(data), size), CAP);
    if (out && out->size() > CAP + 1)
        __builtin_trap();
    return 0;
}
