/*
 * Drives collector::fetch_task against a local page server and checks the JSON it returns, the
 * requests that went out and the pauses between attempts. The PageFetch fixture leads traffic for
 * the real host names to that server through a proxy, and a virtual clock records the pauses. A
 * successful result carries the cut page as gzip in base64, which unpacked() turns back into text;
 * a failed one carries an error text. The tests after the fixture call bounded_inflate and shape
 * directly, on streams made with zlib itself.
 */
#include <algorithm>
#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "collector/base64.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "platform/test_hooks.hpp"
#include "support/page_server.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using collector::READ_CAP;
using namespace std::chrono_literals;

// zlib reads the wrapper from this number: 15 is the largest window with a zlib header, 15 + 16 =
// 31 asks for a gzip header and trailer, and a negative value gives bare deflate data with
// neither.
constexpr int GZIP = 31;
constexpr int ZLIB = 15;
constexpr int RAW = -15;

struct DeflateEnd
{
    // deflateEnd frees the state that zlib hangs on the stream, so it has to run while the struct
    // still exists.
    void operator()(z_stream* stream) const noexcept
    {
        deflateEnd(stream);
        delete stream;
    }
};

// zlib's own compressor, independent of the code under test.
std::string compressed(std::string_view data, int window_bits, int level = 6)
{
    // Until deflateInit2 succeeds, a plain unique_ptr frees just the struct; afterwards the same
    // pointer goes to the owner that also calls deflateEnd. make_unique zeroes the struct, which
    // gives zlib its default allocators.
    auto fresh = std::make_unique<z_stream>();
    if (deflateInit2(fresh.get(), level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::unique_ptr<z_stream, DeflateEnd> stream(fresh.release());
    // The bound depends on level and wrapper, so it is asked for after the setup. It covers the
    // worst case of a single Z_FINISH call, so a result other than Z_STREAM_END below is an error,
    // not a need for more room.
    std::string out(deflateBound(stream.get(), static_cast<uLong>(data.size())), '\0');
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream->avail_in = static_cast<uInt>(data.size());
    stream->next_out = reinterpret_cast<Bytef*>(out.data());
    stream->avail_out = static_cast<uInt>(out.size());
    if (deflate(stream.get(), Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(out.size() - stream->avail_out);
    return out;
}

// The cut text a read result carries.
std::string unpacked(const Json& result)
{
    // Failures come back as marker texts, so a failed comparison prints which stage went wrong.
    // The SIZE_MAX cap keeps this helper from shortening the text itself.
    auto gz = collector::base64_decode(result.at("gz").get<std::string>());
    if (!gz)
        return "<bad base64>";
    auto text = collector::bounded_inflate(*gz, SIZE_MAX);
    return text ? *text : "<bad gzip>";
}

test_support::PageHandler answer(int status, std::string body, std::string encoding = {})
{
    // Captured by value, since the handler runs after answer() has returned. The content type
    // names EUC-KR although the texts are UTF-8, so a reader that followed the declared charset
    // would garble them.
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        if (!encoding.empty())
            response.set_header("Content-Encoding", encoding);
        if (!body.empty())
            response.set_content(body, "text/html; charset=EUC-KR");
    };
}

// The order of the members matters: env is built from the variables that pages provides, and
// client is made last, when the environment and the virtual clock are in place. Destruction runs
// the other way, so the server outlives what was set up to reach it.
class PageFetch : public ::testing::Test
{
protected:
    test_support::PageServer pages;
    test_support::ScopedEnvironment env{pages.environment()};
    test_support::VirtualTime time;
    collector::HttpClient client = collector::naver_opener();

    Json fetch(const Json& task) { return collector::fetch_task(client, task); }
    Json fetch_url(const std::string& url, Json cut = nullptr)
    {
        Json task = {{"url", url}};
        if (!cut.is_null())
            task["cut"] = std::move(cut);
        return fetch(task);
    }

    // Compares the serialized text, so an extra member such as "gz", or members in another order,
    // fails as well as a wrong value.
    void expect_failed(const Json& result, const std::string& url, int status, const std::string& error)
    {
        EXPECT_EQ(result.dump(), Json({{"url", url}, {"status", status}, {"error", error}}).dump());
    }
    // Counts from the start of the test, so it fits a test that makes a single fetch. Two requests
    // mean one retry and hence one 800 ms pause; one request must leave the list of sleeps empty.
    void expect_attempts(std::size_t requests)
    {
        EXPECT_EQ(pages.requests().size(), requests);
        std::vector<std::chrono::steady_clock::duration> pauses;
        if (requests == 2)
            pauses.push_back(800ms);
        EXPECT_EQ(time.clock.sleeps(), pauses);
    }
};

// Each address differs from an accepted one in a single respect: type, scheme, host suffix, port
// or user part, even an empty one before "@". A url that is not a string is reported as "".
TEST_F(PageFetch, RefusedAddressesAreNotRequested)
{
    struct Case
    {
        Json url;
        std::string reported;
    } cases[] = {
        {5, ""},
        {nullptr, ""},
        {"http://blog.naver.com/a", "http://blog.naver.com/a"},
        {"https://blog.naver.com.evil.example/a", "https://blog.naver.com.evil.example/a"},
        {"https://blog.naver.com:8443/a", "https://blog.naver.com:8443/a"},
        {"https://user@blog.naver.com/a", "https://user@blog.naver.com/a"},
        {"https://@blog.naver.com/a", "https://@blog.naver.com/a"},
    };
    pages.page("/a", "page");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.dump());
        expect_failed(fetch({{"url", c.url}}), c.reported, 0, "허용 밖 주소라 읽지 않음");
    }
    expect_failed(fetch(Json::array({"https://blog.naver.com/a"})), "", 0, "허용 밖 주소라 읽지 않음");
    // Asks the proxy, since it sees a connection attempt even where no page request follows.
    EXPECT_TRUE(pages.proxy().requests().empty());
    EXPECT_TRUE(time.clock.sleeps().empty());
}

TEST_F(PageFetch, ReadsTheCutWithTheFixedHeaders)
{
    pages.page("/p", "xx<A>yy 한글</B>zz</B>");
    Json result = fetch({{"url", "https://blog.naver.com/p?x=1"},
                         {"referer", "https://rss.blog.naver.com/someone.xml"},
                         {"cut", {"<A>", "</B>"}},
                         {"other", 1}});
    std::vector<std::string> keys;
    for (const auto& member : result.items())
        keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "status", "gz"}));
    EXPECT_EQ(result["url"], "https://blog.naver.com/p?x=1");
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(unpacked(result), "<A>yy 한글</B>");

    auto requests = pages.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0].headers;
    auto header = [&](const std::string& name) {
        auto found = headers.find(name);
        return found == headers.end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/p?x=1");
    EXPECT_EQ(header("User-Agent"), collector::UA_NAVER);
    EXPECT_EQ(header("Accept-Language"), "ko-KR,ko;q=0.9");
    EXPECT_EQ(header("Accept-Encoding"), "identity");
    EXPECT_EQ(header("Referer"), "https://rss.blog.naver.com/someone.xml");
}

// A bad referer costs only the header; the page itself is still fetched.
TEST_F(PageFetch, ARefererThatIsNotAllowedIsLeftOut)
{
    pages.page("/p", "page");
    for (Json referer : {Json("https://evil.example/"), Json("http://blog.naver.com/x"), Json(""), Json(7)}) {
        SCOPED_TRACE(referer.dump());
        Json result = fetch({{"url", "https://blog.naver.com/p"}, {"referer", referer}});
        EXPECT_EQ(result["status"], 200);
        EXPECT_EQ(pages.requests().back().headers.count("Referer"), 0u);
    }
}

TEST_F(PageFetch, TheWholePageIsDecodedAsUtf8WithoutACut)
{
    std::string page;
    // Builds 200,000 groups of "가aa", 3 + 1 + 1 = 5 bytes each, 1,000,000 in all. As 5 shares no
    // factor with a power of two, reading in small blocks of such a size would split characters at
    // some block ends, and a decoder working block by block would show it.
    for (int i = 0; i < 600000; ++i)
        page += i % 3 == 0 ? "가" : "a";
    pages.page("/p", "\xEF\xBB\xBF" + page + "\xFF");
    Json result = fetch_url("https://blog.naver.com/p");
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(unpacked(result), page + "\xEF\xBF\xBD") << "byte-order mark dropped, invalid byte replaced";
}

TEST_F(PageFetch, EverySuccessStatusIsReportedAs200)
{
    for (int status : {200, 203, 204, 206}) {
        SCOPED_TRACE(status);
        std::string body = status == 204 ? "" : "part";
        pages.get("/p", answer(status, body));
        Json result = fetch_url("https://blog.naver.com/p");
        EXPECT_EQ(result["status"], 200);
        EXPECT_EQ(unpacked(result), body);
    }
}

TEST_F(PageFetch, AnHttpErrorIsTriedTwiceWithAPause)
{
    struct Case
    {
        int status;
        std::string location;
    } cases[] = {
        {404, ""},
        {503, ""},
        {302, ""},       // a redirect without a target cannot be followed
        {300, "/other"}, // not a status the client follows
    };
    pages.page("/other", "other");
    std::size_t pauses = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each status has its own path, so the count below can pick this case's requests out of
        // those left by earlier turns.
        const std::string path = "/e" + std::to_string(c.status);
        pages.get(path, [c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            if (!c.location.empty())
                response.set_header("Location", c.location);
            response.set_content("error page", "text/html");
        });
        const std::string url = "https://blog.naver.com" + path;
        expect_failed(fetch_url(url), url, c.status, "HTTP " + std::to_string(c.status));
        auto requests = pages.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.target == path; }), 2);
        // pauses is raised here and used again in the next check, so the two must stay in this
        // order. Each case adds two requests and one pause: after the third there are 6 requests
        // and 3 pauses.
        EXPECT_EQ(requests.size(), 2 * ++pauses) << "nothing else was requested";
        EXPECT_EQ(time.clock.sleeps(), std::vector<std::chrono::steady_clock::duration>(pauses, 800ms));
    }
}

TEST_F(PageFetch, TheSecondAttemptCanSucceedAndTheGivenPauseIsUsed)
{
    // Atomic because the handler runs on the server's thread. Only the first call answers 500, so
    // the second attempt has to succeed.
    std::atomic<int> calls = 0;
    pages.get("/p", [&](const httplib::Request&, httplib::Response& response) {
        response.status = ++calls == 1 ? 500 : 200;
        response.set_content("second", "text/html");
    });
    std::vector<std::chrono::steady_clock::duration> paused;
    Json result = collector::fetch_task(client, {{"url", "https://blog.naver.com/p"}},
                                        [&](std::chrono::steady_clock::duration span) { paused.push_back(span); });
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(unpacked(result), "second");
    EXPECT_EQ(paused, std::vector<std::chrono::steady_clock::duration>{800ms});
    EXPECT_TRUE(time.clock.sleeps().empty()) << "the clock is not used when a pause is given";
}

TEST_F(PageFetch, ARedirectIsReportedUnderTheAssignedAddress)
{
    pages.get("/old", [](const httplib::Request&, httplib::Response& response) {
        response.status = 301;
        response.set_header("Location", "https://rss.blog.naver.com/new");
    });
    pages.page("/new", "xxAmovedBzz");
    // The result keeps the url of the task, not that of the page that answered. The two requests
    // are the hops of one attempt, not a retry.
    Json result = fetch_url("https://blog.naver.com/old", {"A", "B"});
    EXPECT_EQ(result["url"], "https://blog.naver.com/old");
    EXPECT_EQ(unpacked(result), "AmovedB");
    EXPECT_EQ(pages.requests().size(), 2u);
}

TEST_F(PageFetch, ARefusedRedirectStopsAtOnce)
{
    // The target is spelled with capitals, while the message gives the host in lower case. The
    // reported status is 0, not the 302 that was received.
    pages.get("/old", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "https://Evil.Example/x");
    });
    expect_failed(fetch_url("https://blog.naver.com/old"), "https://blog.naver.com/old", 0,
                  "허용 밖 주소로 넘어가려 해 멈춤(evil.example)");
    expect_attempts(1);
}

TEST_F(PageFetch, AConnectionFailureIsTriedTwice)
{
    // A server is started only to learn a free port and is gone at the end of the inner block, so
    // nothing listens there when the route is set.
    int closed_port = 0;
    {
        test_support::LoopbackServer gone;
        closed_port = gone.port();
    }
    pages.route("blog.naver.com:443", closed_port);
    Json result = fetch_url("https://blog.naver.com/p");
    EXPECT_EQ(result["status"], 0);
    // Wine's WinHTTP gives a tunnel closed before the handshake as its one TLS failure (12157).
    const bool wine = platform::test_hooks::under_wine();
    EXPECT_EQ(result["error"], wine ? "보안 연결 실패(SSLError)" : "연결 끊김")
        << "the proxy closes a tunnel it cannot open";
    EXPECT_EQ(pages.proxy().requests().size(), 2u);
    EXPECT_EQ(time.clock.sleeps(), std::vector<std::chrono::steady_clock::duration>{800ms});
    if (wine)
        GTEST_SKIP() << "Wine reports a tunnel closed before the handshake as a TLS failure, not as a drop";
}

TEST_F(PageFetch, BodiesUpToReadCapAreAcceptedAndLargerOnesRefusedAtOnce)
{
    // READ_CAP - 3 blanks and the three bytes of "AyB" make exactly READ_CAP. The cut sits at the
    // very end, so losing even the last byte would change it.
    pages.page("/exact", std::string(READ_CAP - 3, ' ') + "AyB");
    Json exact = fetch_url("https://blog.naver.com/exact", {"A", "B"});
    EXPECT_EQ(exact["status"], 200);
    EXPECT_EQ(unpacked(exact), "AyB");

    pages.page("/over", std::string(READ_CAP + 1, ' '));
    auto before = pages.requests().size();
    expect_failed(fetch_url("https://blog.naver.com/over", {"A", "B"}), "https://blog.naver.com/over", 0,
                  "응답이 너무 큼(16MB 넘음)");
    EXPECT_EQ(pages.requests().size() - before, 1u);

    // Small on the wire but one byte over the cap once unpacked: the limit holds for the decoded
    // body too.
    pages.get("/bomb", answer(200, compressed(std::string(READ_CAP + 1, ' '), GZIP), "gzip"));
    before = pages.requests().size();
    expect_failed(fetch_url("https://blog.naver.com/bomb", {"A", "B"}), "https://blog.naver.com/bomb", 0,
                  "응답이 너무 큼(16MB 넘음)");
    EXPECT_EQ(pages.requests().size() - before, 1u);
    EXPECT_TRUE(time.clock.sleeps().empty());
}

TEST_F(PageFetch, ACutTextOverRawCapIsRefusedAtOnce)
{
    // One byte over RAW_CAP but within READ_CAP, so the download passes and the cut text is what
    // gets refused.
    pages.page("/p", std::string(collector::RAW_CAP + 1, 'x'));
    expect_failed(fetch_url("https://blog.naver.com/p"), "https://blog.naver.com/p", 0, "응답이 너무 큼(8.0MB)");
    expect_attempts(1);
}

TEST_F(PageFetch, CompressedBodiesAreDecodedByTheirHeader)
{
    const std::string page = "<p>압축된 본문</p>";
    // The encoding name is matched without regard to case or surrounding blanks, and it only
    // decides whether to unpack. Bytes after the end of the stream are dropped, and an empty body
    // is an empty page, not a broken stream.
    struct Case
    {
        std::string encoding;
        std::string body;
        std::string expected;
    } cases[] = {
        {"gzip", compressed(page, GZIP), page},
        {" X-GZip ", compressed(page, GZIP), page},
        {"deflate", compressed(page, ZLIB), page},
        {"gzip", compressed(page, ZLIB), page}, // the stream's header decides, not the name
        {"deflate", compressed(page, GZIP), page},
        {"br", page, page}, // other encodings are taken as they came
        {"identity", page, page},
        {"gzip", compressed(page, GZIP) + "trailing", page},
        {"gzip", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding + " " + std::to_string(c.body.size()));
        pages.get("/p", answer(200, c.body, c.encoding));
        Json result = fetch_url("https://blog.naver.com/p");
        EXPECT_EQ(result["status"], 200);
        EXPECT_EQ(unpacked(result), c.expected);
    }
}

TEST_F(PageFetch, ABodyThatIsNotTheNamedStreamFailsAndIsRetried)
{
    // Raw deflate is refused because it has no header to recognise. Unlike a body over the cap, a
    // broken one is tried again, so each of the two bodies takes two requests and one pause.
    for (std::string body : {std::string("<html>plain</html>"), compressed("raw deflate", RAW)}) {
        SCOPED_TRACE(body);
        pages.get("/p", answer(200, body, "gzip"));
        auto before = pages.requests().size();
        expect_failed(fetch_url("https://blog.naver.com/p"), "https://blog.naver.com/p", 0, "압축 풀기 실패");
        EXPECT_EQ(pages.requests().size() - before, 2u);
    }
    EXPECT_EQ(time.clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>{800ms, 800ms}));
}

TEST(Inflate, DecodesGzipAndZlibStreams)
{
    const std::string text = "같은 글 " + std::string(5000, 'z');
    EXPECT_EQ(collector::bounded_inflate(compressed(text, GZIP), 100000), text);
    EXPECT_EQ(collector::bounded_inflate(compressed(text, ZLIB), 100000), text);
    EXPECT_EQ(collector::bounded_inflate(compressed("", GZIP), 10), "");
}

// The extra byte lets a caller tell "at the cap" from "over it": for 300,000 bytes of text, a cap
// of 300,000 gives 300,000, and a cap of 299,999 also gives 300,000, one more than allowed.
TEST(Inflate, StopsOneByteAfterTheCap)
{
    const std::string text(300000, 'q');
    const std::string gz = compressed(text, GZIP);
    struct Case
    {
        std::size_t cap;
        std::size_t produced;
    } cases[] = {{300000, 300000}, {299999, 300000}, {10, 11}, {0, 1}, {200000, 200001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        auto decoded = collector::bounded_inflate(gz, c.cap);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), c.produced);
        EXPECT_EQ(*decoded, text.substr(0, c.produced));
    }
}

TEST(Inflate, AStreamThatEndsEarlyOrCarriesMoreGivesWhatWasDecoded)
{
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += std::to_string(i * 7919) + " ";
    const std::string stored = compressed(text, GZIP, 0); // stored blocks decode byte for byte
    const std::string packed = compressed(text, GZIP);

    auto half = collector::bounded_inflate(stored.substr(0, stored.size() / 2), SIZE_MAX);
    ASSERT_TRUE(half);
    EXPECT_GT(half->size(), text.size() / 3);
    EXPECT_EQ(*half, text.substr(0, half->size()));

    // The last 8 bytes of a gzip stream are its check sum and length. Without them the text is
    // complete but unverified, and it is still given.
    EXPECT_EQ(collector::bounded_inflate(packed.substr(0, packed.size() - 8), SIZE_MAX), text) << "no trailer";
    EXPECT_EQ(collector::bounded_inflate(packed + packed, SIZE_MAX), text) << "only the first member";
    EXPECT_EQ(collector::bounded_inflate(packed + "junk", SIZE_MAX), text);
    EXPECT_EQ(collector::bounded_inflate(packed.substr(0, 5), SIZE_MAX), "") << "inside the header";
    EXPECT_EQ(collector::bounded_inflate("", SIZE_MAX), "");
}

TEST(Inflate, BytesThatAreNotAStreamGiveNothing)
{
    std::string bad_check = compressed("checked text", GZIP);
    // The 8-byte trailer starts with the 4-byte check sum, so the sixth byte from the end lies in
    // it, and XOR with a value other than 0 is sure to change it.
    bad_check[bad_check.size() - 6] ^= 0x5A;
    std::string bad_block = compressed("some text", ZLIB);
    bad_block[2] = '\xFF'; // a reserved block type
    // A stream that is cut short gives what was decoded, but wrong bytes give nullopt. The last
    // entry differs from the gzip mark 1f 8b in its second byte only.
    for (const std::string& bytes :
         {std::string("plain text"), compressed("raw deflate", RAW), bad_check, bad_block, std::string("\x1f\x8c")}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(collector::bounded_inflate(bytes, SIZE_MAX), std::nullopt);
    }
}

TEST(Shape, KeepsTheTextBetweenTheMarkers)
{
    const Json ab = {"A", "B"};
    // The cut is a Json because wrong shapes are among the cases. Without an end marker the text
    // runs to its end; without a start marker the result is empty.
    struct Case
    {
        std::string text;
        Json cut;
        std::string expected;
    } cases[] = {
        {"xxAyyBzz", ab, "AyyB"},
        {"xxAyy", ab, "Ayy"},
        {"xxyy", ab, ""},
        {"BxxAyyBzzB", ab, "AyyB"}, // the first end marker after the start
        {"xx<가>나</가>다</가>", {"<가>", "</가>"}, "<가>나</가>"},
        // The end marker is a prefix of the start marker: at position 0 it keeps the rest...
        {"ABCxxAB", {"ABC", "AB"}, "ABCxxAB"},
        // ...anywhere else it matches where the start marker begins.
        {"zABCxxAB", {"ABC", "AB"}, "AB"},
        // Cuts that are not two non-empty texts give the whole page.
        {"xxAyyBzz", {"A"}, "xxAyyBzz"},
        {"xxAyyBzz", {"A", ""}, "xxAyyBzz"},
        {"xxAyyBzz", {"", "B"}, "xxAyyBzz"},
        {"xxAyyBzz", {"A", "B", "C"}, "xxAyyBzz"},
        {"xxAyyBzz", {"A", 5}, "xxAyyBzz"},
        {"xxAyyBzz", 5, "xxAyyBzz"},
        {"xxAyyBzz", "AB", "xxAyyBzz"},
        {"xxAyyBzz", nullptr, "xxAyyBzz"},
        {"xxAyyBzz", Json::object({{"A", "B"}}), "xxAyyBzz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + c.cut.dump());
        EXPECT_EQ(collector::shape(c.text, c.cut), c.expected);
    }
}

} // namespace
