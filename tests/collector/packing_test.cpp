#include <memory>

#include <gtest/gtest.h>
#include <zlib.h>

#include "collector/collector.hpp"

namespace {

using collector::Json;
using collector::RAW_CAP;
using collector::UPLOAD_CAP;

struct InflateEnd
{
    void operator()(z_stream* stream) const noexcept
    {
        inflateEnd(stream);
        delete stream;
    }
};

struct Member
{
    std::string text;
    bool whole = false; // the member ended, checksums held and no byte followed it
};

// One gzip member, decoded by zlib alone (gzip headers only, no auto-detection).
Member gunzip(std::string_view bytes)
{
    auto fresh = std::make_unique<z_stream>();
    if (inflateInit2(fresh.get(), 16 + 15) != Z_OK)
        throw std::runtime_error("inflateInit2");
    std::unique_ptr<z_stream, InflateEnd> stream(fresh.release());
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream->avail_in = static_cast<uInt>(bytes.size());
    Member member;
    char buffer[65536];
    int code = Z_OK;
    while (code == Z_OK) {
        stream->next_out = reinterpret_cast<Bytef*>(buffer);
        stream->avail_out = sizeof buffer;
        code = inflate(stream.get(), Z_NO_FLUSH);
        member.text.append(buffer, sizeof buffer - stream->avail_out);
    }
    member.whole = code == Z_STREAM_END && stream->avail_in == 0;
    return member;
}

std::string too_big_message(std::size_t size)
{
    try {
        collector::pack(std::string(size, 'x'));
    } catch (const collector::TooBig& error) {
        return error.what();
    }
    return "packed";
}

TEST(Pack, GunzipOfTheDecodedTextGivesBackTheUtf8)
{
    std::string long_page; // 600000 characters of one, two-, three- and four-byte forms
    for (int i = 0; i < 150000; ++i)
        long_page += "aé한😀";
    for (const std::string& text : {std::string(), std::string("<div>본문 😀 \"x\"</div>"), long_page,
                                    std::string(RAW_CAP, '\x01') /* the largest accepted */}) {
        SCOPED_TRACE(text.size());
        std::string gz = collector::pack(text);
        EXPECT_EQ(gz.find_first_of("\r\n"), std::string::npos);
        auto bytes = collector::base64_decode(gz);
        ASSERT_TRUE(bytes) << "standard base64 with padding";
        ASSERT_GE(bytes->size(), 18u);
        EXPECT_EQ(bytes->substr(0, 3), std::string("\x1f\x8b\x08", 3)) << "a gzip member of deflate data";
        EXPECT_EQ((*bytes)[8], '\0') << "XFL: neither the fastest nor the best level";
        Member member = gunzip(*bytes);
        EXPECT_TRUE(member.whole) << "exactly one member";
        EXPECT_TRUE(member.text == text);
    }
}

TEST(Pack, ATextOverRawCapIsRefusedWithItsSize)
{
    struct Case
    {
        std::size_t size;
        std::string message;
    } cases[] = {
        {RAW_CAP + 1, "응답이 너무 큼(8.0MB)"},
        {8650752, "응답이 너무 큼(8.2MB)"}, // exactly 8.25: printf rounds half to even
        {8704000, "응답이 너무 큼(8.3MB)"},
        {9909043, "응답이 너무 큼(9.4MB)"},
        {collector::READ_CAP, "응답이 너무 큼(16.0MB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(too_big_message(c.size), c.message);
    }
}

Json read(const std::string& url, std::size_t gz_length)
{
    return {{"url", url}, {"status", 200}, {"gz", std::string(gz_length, 'G')}};
}

Json failed(const std::string& url, const std::string& error)
{
    return {{"url", url}, {"status", 0}, {"error", error}};
}

Json dropped(const std::string& url)
{
    return failed(url, "응답이 너무 큼(올리기 한도)");
}

Json upload(Json results)
{
    return {{"runId", "r1"}, {"round", 2}, {"results", std::move(results)}};
}

constexpr std::size_t MiB = 1048576;

TEST(FitUpload, ABodyWithinTheCapIsOnlyEncoded)
{
    Json body = upload({read("https://blog.naver.com/a", 100), failed("https://blog.naver.com/b", "HTTP 404")});
    const Json before = body;
    EXPECT_EQ(collector::fit_upload(body), collector::encode(before));
    EXPECT_EQ(body, before);
}

// The compact encoding of an upload, written out by hand.
std::string encoding_of(const std::vector<std::string>& results)
{
    std::string text = R"({"runId":"r1","round":2,"results":[)";
    for (std::size_t i = 0; i < results.size(); ++i)
        text += (i > 0 ? "," : "") + results[i];
    return text + "]}";
}

std::string read_text(const std::string& url, std::size_t gz_length)
{
    return R"({"url":")" + url + R"(","status":200,"gz":")" + std::string(gz_length, 'G') + "\"}";
}

std::string failed_text(const std::string& url, const std::string& error)
{
    return R"({"url":")" + url + R"(","status":0,"error":")" + error + "\"}";
}

TEST(FitUpload, DropsTheLongestPagesTheLaterOfEqualsFirstUntilItFits)
{
    const std::string a = "https://blog.naver.com/a", b = "https://blog.naver.com/b", c = "https://blog.naver.com/c";
    const std::size_t page = 7 * MiB, small = MiB;
    // 29 MiB: the first drop leaves 22, the second 15.
    Json body =
        upload({read(a, page), failed(b, "HTTP 500"), 7, read(c, page), read(a, page), read(b, page), read(c, small)});
    std::string encoded = collector::fit_upload(body);
    EXPECT_TRUE(body == upload({read(a, page), failed(b, "HTTP 500"), 7, read(c, page), dropped(a), dropped(b),
                                read(c, small)}));
    const std::string drop = "응답이 너무 큼(올리기 한도)";
    EXPECT_TRUE(encoded == encoding_of({read_text(a, page), failed_text(b, "HTTP 500"), "7", read_text(c, page),
                                        failed_text(a, drop), failed_text(b, drop), read_text(c, small)}));
}

TEST(FitUpload, AnUploadOfFailuresIsLeftOverTheCap)
{
    const std::string error(UPLOAD_CAP, 'e');
    Json body = upload({failed("https://blog.naver.com/a", error),
                        {{"url", "https://blog.naver.com/b"}, {"status", "200"}, {"gz", "xx"}}});
    const Json before = body;
    std::string encoded = collector::fit_upload(body);
    EXPECT_TRUE(body == before);
    EXPECT_TRUE(encoded == encoding_of({failed_text("https://blog.naver.com/a", error),
                                        R"({"url":"https://blog.naver.com/b","status":"200","gz":"xx"})"}));
}

} // namespace
