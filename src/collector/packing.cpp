#include "collector/packing.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>
#include <memory>
#include <new>

#include <zlib.h>

#include "collector/base64.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_p.hpp"
#include "collector/text_p.hpp"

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

// The compressed bytes in a buffer left uninitialised: only what deflate writes is ever touched,
// so a page costs its compressed size in memory, not the bound.
struct Compressed
{
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

Compressed gzip(std::string_view bytes)
{
    Deflater stream = make_deflater();
    std::size_t bound = deflateBound(stream.get(), static_cast<uLong>(bytes.size()));
    Compressed out{std::unique_ptr<char[]>(new char[bound]), 0};
    // zlib never writes through next_in; its type only predates const.
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream->avail_in = static_cast<uInt>(bytes.size());
    stream->next_out = reinterpret_cast<Bytef*>(out.bytes.get());
    stream->avail_out = static_cast<uInt>(bound);
    // deflateBound leaves room for the whole member, so one call finishes it.
    int code = deflate(stream.get(), Z_FINISH);
    if (code != Z_STREAM_END)
        throw Error("deflate failed (" + std::to_string(code) + ")");
    out.size = bound - stream->avail_out;
    return out;
}

constexpr std::string_view UPLOAD_DROPPED = "응답이 너무 큼(올리기 한도)";

// The length of a read page's gz text, or nothing for an element that is not a read page.
std::optional<std::size_t> read_page_length(const Json& result)
{
    if (!result.is_object())
        return std::nullopt;
    auto status = result.find("status");
    if (status == result.end() || !status->is_number() || *status != 200)
        return std::nullopt;
    auto gz = result.find("gz");
    return gz != result.end() && gz->is_string() ? gz->get_ref<const std::string&>().size() : 0;
}

Json dropped(const Json& page)
{
    Json url = page.contains("url") ? page.at("url") : Json("");
    return Json{{"url", std::move(url)}, {"status", 0}, {"error", std::string(UPLOAD_DROPPED)}};
}

} // namespace

std::string pack(std::string_view text)
{
    static_assert(RAW_CAP <= UINT_MAX, "one deflate call takes the whole text");
    if (text.size() > RAW_CAP)
        throw TooBig("응답이 너무 큼(" + one_decimal(static_cast<double>(text.size()) / 1048576.0) + "MB)");
    return base64_encode(gzip(text).view());
}

std::string fit_upload(Json& body)
{
    std::size_t size = json_text_size(body, JsonForm::compact);
    auto results = body.is_object() ? body.find("results") : body.end();
    if (size > UPLOAD_CAP && results != body.end() && results->is_array()) {
        // Each drop takes the longest read page left, the last of equals: an order fixed in
        // advance. Only the dropped element's text changes, so the size follows by arithmetic.
        std::vector<std::pair<std::size_t, std::size_t>> order; // gz length, index
        for (std::size_t i = 0; i < results->size(); ++i)
            if (auto length = read_page_length((*results)[i]))
                order.emplace_back(*length, i);
        std::sort(order.begin(), order.end(), std::greater<>());
        for (const auto& [length, index] : order) {
            if (size <= UPLOAD_CAP)
                break;
            Json& page = (*results)[index];
            Json replacement = dropped(page);
            size = size - json_text_size(page, JsonForm::compact) + json_text_size(replacement, JsonForm::compact);
            page = std::move(replacement);
        }
    }
    // encode(body), with the size already counted.
    return json_text_of_size(body, JsonForm::compact, size);
}

} // namespace collector
