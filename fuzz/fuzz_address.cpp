// The address split, both address rules and the short address form on arbitrary text.
#include <cstddef>
#include <cstdint>

#include "collector/address_policy.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    auto split = collector::split_address(text);
    bool ok = collector::naver_ok(text);
    if (ok && (!split || split->scheme != "https"))
        __builtin_trap();
    try {
        std::string origin = collector::check_server(text);
        // A normalised origin is accepted again and stays the same.
        if (collector::check_server(origin) != origin)
            __builtin_trap();
    } catch (const collector::BadValue&) {
    }
    collector::short_address(collector::Json(collector::valid_utf8(text)));
    return 0;
}
