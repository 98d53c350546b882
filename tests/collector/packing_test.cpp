/*
 * Checks how page text is packed into base64 gzip and how an upload is brought under UPLOAD_CAP.
 * Packing is judged by undoing it with zlib, and by the message given for texts over RAW_CAP.
 * fit_upload changes the body in place and returns its encoding, so those tests check both and
 * keep a copy of the body where they need the earlier state. Expected encodings are mostly written
 * by hand; the last test takes them from oracle::fit_upload, on bodies built around the cap.
 */
#include <memory>

#include <gtest/gtest.h>
#include <zlib.h>

#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/json.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "oracle/oracle.hpp"

namespace {

using collector::Json;
using collector::RAW_CAP;
using collector::UPLOAD_CAP;

// Deleter for a stream that inflateInit2 has accepted: zlib's inner state is freed first, since
// inflateEnd still needs the struct.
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
    // make_unique zeroes the struct, as zlib expects of the allocator and input fields before
    // initialising. Until that succeeds a plain pointer owns it, so a failure frees the struct
    // without calling inflateEnd; afterwards it passes to the pointer with InflateEnd.
    auto fresh = std::make_unique<z_stream>();
    if (inflateInit2(fresh.get(), 16 + 15) != Z_OK)
        throw std::runtime_error("inflateInit2");
    std::unique_ptr<z_stream, InflateEnd> stream(fresh.release());
    // zlib declares its input pointer without const but does not write through it.
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream->avail_in = static_cast<uInt>(bytes.size());
    Member member;
    char buffer[65536];
    int code = Z_OK;
    // Anything but Z_OK ends the loop: the end of the member, damaged data or a wrong checksum,
    // and also input that stops too early, since inflate reports an error when it can make no
    // progress.
    while (code == Z_OK) {
        stream->next_out = reinterpret_cast<Bytef*>(buffer);
        stream->avail_out = sizeof buffer;
        code = inflate(stream.get(), Z_NO_FLUSH);
        // avail_out is what is left free in the buffer, so the difference is what this round
        // produced.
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
    // Returned when nothing was thrown, so a missing refusal shows up as a wrong message.
    return "packed";
}

TEST(Pack, GunzipOfTheDecodedTextGivesBackTheUtf8)
{
    std::string long_page; // 600000 characters of one, two-, three- and four-byte forms
    // Each round adds 1 + 2 + 3 + 4 = 10 bytes, 1.5 million in all, so inflating takes many turns
    // of the buffer.
    for (int i = 0; i < 150000; ++i)
        long_page += "aé한😀";
    for (const std::string& text : {std::string(), std::string("<div>본문 😀 \"x\"</div>"), long_page,
                                    std::string(RAW_CAP, '\x01') /* the largest accepted */}) {
        SCOPED_TRACE(text.size());
        std::string gz = collector::pack(text);
        EXPECT_EQ(gz.find_first_of("\r\n"), std::string::npos);
        auto bytes = collector::base64_decode(gz);
        ASSERT_TRUE(bytes) << "standard base64 with padding";
        // A gzip member has at least a 10-byte header and an 8-byte trailer; the check also makes
        // the index 8 below valid.
        ASSERT_GE(bytes->size(), 18u);
        EXPECT_EQ(bytes->substr(0, 3), std::string("\x1f\x8b\x08", 3)) << "a gzip member of deflate data";
        EXPECT_EQ((*bytes)[8], '\0') << "XFL: neither the fastest nor the best level";
        Member member = gunzip(*bytes);
        EXPECT_TRUE(member.whole) << "exactly one member";
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text; the
        // larger upload tests do the same.
        EXPECT_TRUE(member.text == text);
    }
}

TEST(Pack, ATextOverRawCapIsRefusedWithItsSize)
{
    // The size is shown in units of 1048576 bytes with one decimal: 9909043 lies just below 9.45
    // and gives 9.4, while 8704000 is about 8.301 and gives 8.3.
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

// A page that was read, with a number as status and a filler of the wanted length as gz; fitting
// goes by length, so the content need not be real gzip.
Json read(const std::string& url, std::size_t gz_length)
{
    return {{"url", url}, {"status", 200}, {"gz", std::string(gz_length, 'G')}};
}

Json failed(const std::string& url, const std::string& error)
{
    return {{"url", url}, {"status", 0}, {"error", error}};
}

// What a read page turns into when it is dropped: the url stays, the status becomes 0 and an error
// takes the place of gz.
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
    // Built without the JSON writer, so a fault there cannot hide in the expected text. Keys stand
    // in the order upload() adds them.
    std::string text = R"({"runId":"r1","round":2,"results":[)";
    for (std::size_t i = 0; i < results.size(); ++i)
        text += (i > 0 ? "," : "") + results[i];
    return text + "]}";
}

std::string read_text(const std::string& url, std::size_t gz_length)
{
    // Texts go in without escaping, so callers must pass none that would need it.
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
    // Four pages tie at 7 MiB, at positions 0, 3, 4 and 5. The one at 5 goes first, then the one
    // at 4, and the rest fits. The bare number 7 and the earlier failure pass through untouched.
    std::string encoded = collector::fit_upload(body);
    EXPECT_TRUE(body == upload({read(a, page), failed(b, "HTTP 500"), 7, read(c, page), dropped(a), dropped(b),
                                read(c, small)}));
    const std::string drop = "응답이 너무 큼(올리기 한도)";
    EXPECT_TRUE(encoded == encoding_of({read_text(a, page), failed_text(b, "HTTP 500"), "7", read_text(c, page),
                                        failed_text(a, drop), failed_text(b, drop), read_text(c, small)}));
}

TEST(FitUpload, AnUploadOfFailuresIsLeftOverTheCap)
{
    // This error text alone fills the cap, so no drop could make the body fit.
    const std::string error(UPLOAD_CAP, 'e');
    // The second entry has its status as a string, so it does not count as a read page and keeps
    // its gz.
    Json body = upload({failed("https://blog.naver.com/a", error),
                        {{"url", "https://blog.naver.com/b"}, {"status", "200"}, {"gz", "xx"}}});
    const Json before = body;
    std::string encoded = collector::fit_upload(body);
    EXPECT_TRUE(body == before);
    EXPECT_TRUE(encoded == encoding_of({failed_text("https://blog.naver.com/a", error),
                                        R"({"url":"https://blog.naver.com/b","status":"200","gz":"xx"})"}));
}

// Generated uploads around the cap; today's re-encoding loop (the oracle) decides what is right.
TEST(FitUpload, GivesTheBytesOfTheReencodingLoopForEveryBody)
{
    const std::string a = "https://blog.naver.com/a";
    auto filler = [](std::size_t length) { return std::string(length, 'f'); };
    // The oracle settles what counts as a droppable page, so the odd entries, such as a status of
    // 200.0, a missing url or a number as url, need no expectation here.
    std::vector<std::pair<std::string, Json>> cases = {
        {"ties: the later of equals goes first",
         upload({read(a, 6 * MiB), read("b", 6 * MiB), read("c", 6 * MiB), read("d", 6 * MiB)})},
        {"results that are not read pages",
         upload({read(a, 5 * MiB),
                 {{"url", "x"}, {"status", 200.0}, {"gz", std::string(4 * MiB, 'g')}},
                 {{"status", 200}, {"gz", std::string(5 * MiB, 'g')}},
                 {{"url", 3}, {"status", 200}},
                 {{"url", "s"}, {"status", "200"}, {"gz", std::string(9 * MiB, 'g')}},
                 failed("e", filler(2 * MiB)),
                 "text",
                 nullptr,
                 Json::array({1, 2}),
                 {{"url", "n"}, {"status", 404}, {"gz", std::string(3 * MiB, 'g')}},
                 read("é\"", 2 * MiB)})},
        {"cannot fit: every page dropped", upload({failed("e", filler(UPLOAD_CAP)), read(a, MiB), read(a, 2 * MiB)})},
        {"cannot fit: no page at all", upload({failed("e", filler(UPLOAD_CAP + 1))})},
        {"not an upload object", Json::array({filler(UPLOAD_CAP + 1)})},
        {"results not an array", Json{{"runId", filler(UPLOAD_CAP)}, {"results", {{"x", read(a, 10)}}}}},
        {"many small pages",
         [&] {
             Json results = Json::array();
             // Lengths from 30000 to 129999, scattered but the same on every run: 30000 for 0,
             // 37919 for 1, 32947 for 13. The longest pages are therefore spread over the list.
             for (int i = 0; i < 262; ++i)
                 results.push_back(read("https://blog.naver.com/" + std::to_string(i), (i * 7919) % 100000 + 30000));
             return upload(results);
         }()},
    };
    // Exact-cap boundaries: after one drop the body is exactly the cap, or one byte over it.
    for (std::size_t over : {0, 1}) {
        Json body = upload({read(a, 8 * MiB), read("b", 2 * MiB), failed("pad", "")});
        Json after = body;
        // The body as it will look once its longest page, the 8 MiB one, has been dropped; its
        // size is what has to meet the cap.
        after["results"][0] = dropped(a);
        std::size_t size = collector::json_text_size(after, collector::JsonForm::compact);
        // Each filler letter adds exactly one byte, as it needs no escaping, so the size after the
        // drop becomes UPLOAD_CAP + over. The error was empty when measured.
        body["results"][2]["error"] = filler(UPLOAD_CAP + over - size);
        cases.emplace_back(over == 0 ? "exactly the cap after a drop" : "one byte over the cap after a drop", body);
        // The same boundary with no drop before it, which tells "at most the cap" from "below the
        // cap".
        Json untouched = upload({read(a, 2 * MiB), failed("pad", "")});
        size = collector::json_text_size(untouched, collector::JsonForm::compact);
        untouched["results"][1]["error"] = filler(UPLOAD_CAP + over - size);
        cases.emplace_back(over == 0 ? "exactly the cap" : "one byte over the cap", untouched);
    }
    for (auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        // Both functions change the body they are given, so the oracle works on its own copy.
        Json expected_body = body;
        std::string expected = oracle::fit_upload(expected_body);
        std::string encoded = collector::fit_upload(body);
        // Reports the two sizes alone, as the texts run to megabytes.
        EXPECT_TRUE(encoded == expected) << encoded.size() << " bytes, not " << expected.size();
        EXPECT_TRUE(body == expected_body);
    }
}

} // namespace
