#include <charconv>
#include <climits>
#include <memory>
#include <new>

#include <zlib.h>

#include "collector/collector.hpp"

namespace collector {

namespace {

struct DeflateEnd
{
    void operator()(z_stream* stream) const noexcept
    {
        deflateEnd(stream);
        delete stream;
    }
};

using Deflater = std::unique_ptr<z_stream, DeflateEnd>;

constexpr int GZIP_LEVEL = 6;
// 15 window bits plus 16: a gzip header and trailer around the deflate data.
constexpr int GZIP_WINDOW = 15 + 16;
constexpr int MEMORY_LEVEL = 8;

Deflater make_deflater()
{
    auto stream = std::make_unique<z_stream>();
    int code = deflateInit2(stream.get(), GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
    if (code == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (code != Z_OK)
        throw Error("deflateInit2 failed (" + std::to_string(code) + ")");
    return Deflater(stream.release());
}

std::string gzip(std::string_view bytes)
{
    Deflater stream = make_deflater();
    std::string out(deflateBound(stream.get(), static_cast<uLong>(bytes.size())), '\0');
    // zlib never writes through next_in; its type only predates const.
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream->avail_in = static_cast<uInt>(bytes.size());
    stream->next_out = reinterpret_cast<Bytef*>(out.data());
    stream->avail_out = static_cast<uInt>(out.size());
    // deflateBound leaves room for the whole member, so one call finishes it.
    int code = deflate(stream.get(), Z_FINISH);
    if (code != Z_STREAM_END)
        throw Error("deflate failed (" + std::to_string(code) + ")");
    out.resize(out.size() - stream->avail_out);
    return out;
}

// printf's "%.1f", without the locale's decimal mark.
std::string one_decimal(double value)
{
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

constexpr std::string_view UPLOAD_DROPPED = "응답이 너무 큼(올리기 한도)";

// The index of the read page with the longest gz text, the last of equals; nullopt when none is left.
std::optional<std::size_t> longest_page(const Json& results)
{
    std::optional<std::size_t> found;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Json& result = results[i];
        if (!result.is_object())
            continue;
        auto status = result.find("status");
        if (status == result.end() || !status->is_number() || *status != 200)
            continue;
        auto gz = result.find("gz");
        std::size_t length = gz != result.end() && gz->is_string() ? gz->get_ref<const std::string&>().size() : 0;
        if (!found || length >= longest) {
            found = i;
            longest = length;
        }
    }
    return found;
}

} // namespace

std::string pack(std::string_view text)
{
    static_assert(RAW_CAP <= UINT_MAX, "one deflate call takes the whole text");
    if (text.size() > RAW_CAP)
        throw TooBig("응답이 너무 큼(" + one_decimal(static_cast<double>(text.size()) / 1048576.0) + "MB)");
    return base64_encode(gzip(text));
}

std::string fit_upload(Json& body)
{
    std::string encoded = encode(body);
    while (encoded.size() > UPLOAD_CAP) {
        if (!body.is_object())
            break;
        auto results = body.find("results");
        if (results == body.end() || !results->is_array())
            break;
        auto index = longest_page(*results);
        if (!index)
            break;
        Json& page = (*results)[*index];
        Json url = page.contains("url") ? page.at("url") : Json("");
        page = Json{{"url", std::move(url)}, {"status", 0}, {"error", std::string(UPLOAD_DROPPED)}};
        encoded = encode(body);
    }
    return encoded;
}

} // namespace collector
