#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include <zlib.h>

#include "collector/failure.hpp"
#include "collector/packing.hpp"

namespace collector {

namespace {

struct InflateEnd
{
    void operator()(z_stream* stream) const noexcept
    {
        inflateEnd(stream);
        delete stream;
    }
};

using Inflater = std::unique_ptr<z_stream, InflateEnd>;

// 15 window bits plus 32: zlib tells a gzip from a zlib header by itself.
constexpr int AUTO_HEADER_WINDOW = 15 + 32;
constexpr std::size_t FIRST_STEP = 64 * 1024;

Inflater make_inflater()
{
    auto stream = std::make_unique<z_stream>();
    int code = inflateInit2(stream.get(), AUTO_HEADER_WINDOW);
    if (code == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (code != Z_OK)
        throw Error("inflateInit2 failed (" + std::to_string(code) + ")");
    return Inflater(stream.release());
}

} // namespace

std::optional<std::string> bounded_inflate(std::string_view data, std::size_t cap)
{
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    Inflater stream = make_inflater();
    std::string out;
    std::size_t fed = 0;
    std::size_t produced = 0;
    while (produced < limit) {
        if (stream->avail_in == 0 && fed < data.size()) {
            auto chunk = std::min<std::size_t>(data.size() - fed, UINT_MAX);
            // zlib never writes through next_in; its type only predates const.
            stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            stream->avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        // Grow by doubling, so a small page does not pay for the cap.
        auto step = std::min({std::max(FIRST_STEP, produced), limit - produced, std::size_t{UINT_MAX}});
        out.resize(produced + step);
        stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream->avail_out = static_cast<uInt>(step);
        int code = inflate(stream.get(), Z_NO_FLUSH);
        produced += step - stream->avail_out;
        if (code == Z_STREAM_END)
            break;
        if (code == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (code == Z_DATA_ERROR || code == Z_NEED_DICT || code == Z_STREAM_ERROR)
            return std::nullopt;
        // No progress with output room left means the input ran out: the stream ended early.
        if (code == Z_BUF_ERROR && stream->avail_in == 0 && fed == data.size())
            break;
    }
    out.resize(produced);
    return out;
}

} // namespace collector
