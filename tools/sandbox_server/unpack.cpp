/*
 * Unpacks base64 text that holds one gzip stream: strict decoding to bytes, inflating through
 * zlib, then a check that the result is UTF-8. The first step that fails ends the work, and bad
 * input comes back as a missing text with a Korean reason, not as an exception.
 */
#include "sandbox_server/detail/unpack.hpp"

#include <array>
#include <memory>

#include <zlib.h>

#include "collector/text.hpp"

namespace sandbox_server::detail {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct InflateEnd
{
    // Also runs when inflateInit2 has failed; inflateEnd then only returns an error for the zeroed
    // stream.
    void operator()(z_stream* stream) const noexcept
    {
        inflateEnd(stream);
        delete stream;
    }
};
using Inflater = std::unique_ptr<z_stream, InflateEnd>;

} // namespace

std::optional<std::string> base64_decode_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // -1 marks bytes outside the alphabet, '=' among them, so "A===" fails: two pads are counted
    // and the '=' before them is looked up as a digit.
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        value[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);

    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t pads = last ? padding : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int digit = 0;
            if (k < 4 - pads) {
                digit = value[static_cast<unsigned char>(text[i + k])];
                if (digit < 0)
                    return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(digit);
        }
        // Bits that the padding leaves over must be zero, so each text has one reading.
        if ((pads == 1 && (group & 0xFF) != 0) || (pads == 2 && (group & 0xFFFF) != 0))
            return std::nullopt;
        // "TWE=" gives the group 0x4D6100, so the bytes 4D 61 ("Ma"). "TWF=" gives 0x4D6140 and
        // was refused above for its leftover bits.
        out += static_cast<char>((group >> 16) & 0xFF);
        if (pads < 2)
            out += static_cast<char>((group >> 8) & 0xFF);
        if (pads < 1)
            out += static_cast<char>(group & 0xFF);
    }
    return out;
}

Unpacked unpack_gz(std::string_view gz)
{
    auto bytes = base64_decode_strict(gz);
    if (!bytes)
        return {std::nullopt, "gz가 표준 base64가 아닙니다"};

    Inflater stream(new z_stream{});
    // Adding 16 makes zlib accept only a gzip wrapper, not zlib or raw deflate data.
    if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK)
        return {std::nullopt, "gzip을 풀 준비를 하지 못했습니다"};
    stream->next_in = reinterpret_cast<Bytef*>(bytes->data());
    stream->avail_in = static_cast<uInt>(bytes->size());

    std::string text;
    char piece[65536];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream->next_out = reinterpret_cast<Bytef*>(piece);
        stream->avail_out = sizeof piece;
        status = inflate(stream.get(), Z_NO_FLUSH);
        if (status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR || status == Z_STREAM_ERROR)
            return {std::nullopt, "gz가 gzip이 아닙니다"};
        text.append(piece, sizeof piece - stream->avail_out);
        // Checked after each piece, so the text never outgrows the cap by more than 65536 bytes.
        if (text.size() > UNPACKED_CAP)
            return {std::nullopt, "풀어낸 글이 8MB를 넘습니다"};
        // With the input used up and room left in `piece`, nothing more can come. A full `piece`
        // may hide pending output, so the loop runs again.
        if (status == Z_BUF_ERROR || (status == Z_OK && stream->avail_in == 0 && stream->avail_out != 0))
            return {std::nullopt, "gzip이 중간에 끊겼습니다"};
    }
    // This refuses a second gzip member as well, though the format allows several.
    if (stream->avail_in != 0)
        return {std::nullopt, "gzip 한 덩어리 뒤에 바이트가 더 있습니다"};
    if (collector::valid_utf8(text) != text)
        return {std::nullopt, "풀어낸 글이 UTF-8이 아닙니다"};
    return {std::move(text), {}};
}

} // namespace sandbox_server::detail
