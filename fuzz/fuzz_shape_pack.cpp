// Cutting a page between markers and packing the cut: the cut is a piece of the page, and the packed
// text unpacks to exactly the cut.
#include <cstddef>
#include <cstdint>

#include "collector/base64.hpp"
#include "collector/json.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "collector/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input = collector::valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    // "<start>\n<end>\n<page>": two markers, then the page.
    auto first = input.find('\n');
    auto second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
    if (second == std::string::npos)
        return 0;
    collector::Json cut = collector::Json::array({input.substr(0, first), input.substr(first + 1, second - first - 1)});
    std::string page = input.substr(second + 1);
    std::string text = collector::shape(page, cut);
    if (page.find(text) == std::string::npos)
        __builtin_trap();
    auto packed = collector::base64_decode(collector::pack(text));
    if (!packed)
        __builtin_trap();
    auto unpacked = collector::bounded_inflate(*packed, collector::READ_CAP);
    if (!unpacked || *unpacked != text)
        __builtin_trap();
    return 0;
}
