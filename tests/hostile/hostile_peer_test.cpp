// The real client code against peers that misbehave on purpose: nesting, bodies past every cap,
// drips at the edge of the per-wait limit, resets, invalid UTF-8, numbers past a double, duplicate
// keys, and headers that lie. Every case runs in a child process of its own, so that the peak
// resident size it reports is that case's alone; the peers run here, in the parent.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <zlib.h>

#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/collection_run.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "collector/pairing.hpp"
#include "collector/run_lock.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "hostile/raw_peer.hpp"
#include "platform/test_hooks.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using hostile::PeerConnection;
using hostile::PeerScript;
using hostile::RawPeer;
using hostile::reply_head;
using namespace std::chrono_literals;

const std::string TOKEN = "Abc_def-0123456789abcdefghijklmnopqrstuvwxy";
constexpr std::string_view MARKER = "HOSTILE-OUTCOME ";
// Generous: the caps allow 16 MiB of page plus its decoded and packed forms.
constexpr long PEAK_BOUND_KIB = 200 * 1024;

const std::string UNREADABLE = "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)";
const std::string DROPPED = "서버에 연결하지 못했습니다(연결 끊김)";
const std::string TIMED_OUT = "서버에 연결하지 못했습니다(시간 초과)";
const std::string PAGE_TOO_BIG = "응답이 너무 큼(16MB 넘음)";

// ---- Bodies ------------------------------------------------------------------------------------

std::string deep_arrays(std::size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

std::string deep_objects(std::size_t levels)
{
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

// Invalid UTF-8 as the replacing reader takes it: one U+FFFD for each maximal part of a
// sequence that could still have become valid, one for every other bad byte.
const std::string BAD_UTF8 = "a\xff b\xc0\xaf c\xed\xa0\x80 e\xf4\x90\x80\x80";
const std::string BAD_UTF8_REPLACED = "a\uFFFD b\uFFFD\uFFFD c\uFFFD\uFFFD\uFFFD e\uFFFD\uFFFD\uFFFD\uFFFD";
const std::string TRUNCATED_UTF8 = "d\xe2\x82 f\xf0\x9f\x98";
const std::string TRUNCATED_UTF8_REPLACED = "d\uFFFD f\uFFFD";

// One gzip member that inflates to 1 GiB of zeros from about 1 MiB: after a full flush the
// compressor's state is fresh again, so every further MiB compresses to the same bytes.
const std::string& gzip_bomb()
{
    static const std::string bomb = [] {
        z_stream stream{};
        if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        std::string zeros(1 << 20, '\0');
        auto block = [&](int flush) {
            std::string out(deflateBound(&stream, static_cast<uLong>(zeros.size())) + 64, '\0');
            stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
            stream.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            out.resize(out.size() - stream.avail_out);
            return out;
        };
        std::string bytes = block(Z_FULL_FLUSH);
        std::string repeated = block(Z_FULL_FLUSH);
        for (int i = 2; i < 1024; ++i)
            bytes += repeated;
        bytes += block(Z_FINISH);
        deflateEnd(&stream);
        return bytes;
    }();
    return bomb;
}

// ---- Peer scripts ------------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

PeerScript whole(int status, std::string body, HeaderList headers = {{"Content-Type", "application/json"}})
{
    return [=](PeerConnection& connection) {
        HeaderList all = headers;
        all.emplace_back("Content-Length", std::to_string(body.size()));
        connection.write(reply_head(status, all) + body);
    };
}

// A head, then `prefix`, then `filler` without end until the client stops reading.
PeerScript endless(int status, HeaderList headers, std::string prefix, bool chunked = false)
{
    return [=](PeerConnection& connection) {
        std::string piece(16 * 1024, 'x');
        if (!connection.write(reply_head(status, headers)))
            return;
        auto frame = [&](const std::string& data) {
            if (!chunked)
                return data;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            return size + data + "\r\n";
        };
        if (!connection.write(frame(prefix)))
            return;
        // A bound only so that a client that never stops cannot keep a test running for long.
        for (std::size_t sent = 0; sent < (std::size_t{2} << 30); sent += piece.size())
            if (!connection.write(frame(piece)))
                return;
    };
}

// The bytes given out `piece` bytes at a time with `interval` between pieces, after `first`.
PeerScript drip(std::string bytes, std::size_t piece, std::chrono::milliseconds interval,
                std::chrono::milliseconds first = 0ms)
{
    return [=](PeerConnection& connection) {
        if (!connection.pause(first))
            return;
        for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
            if (offset > 0 && !connection.pause(interval))
                return;
            if (!connection.write(std::string_view(bytes).substr(offset, piece)))
                return;
        }
    };
}

// `bytes`, then a pause of `stall`, then `rest`.
PeerScript stall(std::string bytes, std::chrono::milliseconds stall, std::string rest)
{
    return [=](PeerConnection& connection) {
        if (connection.write(bytes) && connection.pause(stall))
            connection.write(rest);
    };
}

PeerScript reset_after(std::string bytes)
{
    return [=](PeerConnection& connection) {
        connection.write(bytes);
        connection.pause(20ms);
        connection.reset();
    };
}

std::string http(int status, const std::string& body, HeaderList headers = {{"Content-Type", "application/json"}})
{
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return reply_head(status, headers) + body;
}

// ---- Child side --------------------------------------------------------------------------------

// VmHWM, the high-water mark of this process image: ru_maxrss would carry the parent's peak over
// from before the exec.
long peak_kib()
{
    std::string status = test_support::read_file("/proc/self/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Floats that no JSON text can hold, made visible; long values shown by their size only.
Json described(const Json& value)
{
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return value.get<double>() > 0 ? "<inf>" : "<-inf>";
    if (value.is_object() || value.is_array()) {
        Json copy = value.is_object() ? Json::object() : Json::array();
        for (const auto& [key, member] : value.items()) {
            if (value.is_object())
                copy[key] = described(member);
            else
                copy.push_back(described(member));
        }
        return copy;
    }
    if (value.is_string() && value.get_ref<const std::string&>().size() > 2000)
        return "<" + std::to_string(value.get_ref<const std::string&>().size()) + " bytes>";
    return value;
}

int report(const Json& outcome, std::chrono::steady_clock::time_point started)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    collector::print_line(std::string(MARKER) +
                          collector::json_text(Json{{"outcome", outcome}, {"ms", ms.count()}, {"peak_kib", peak_kib()}},
                                               collector::JsonForm::compact));
    return 0;
}

Json api_failure(const collector::ApiError& error)
{
    return Json{{"kind", error.kind()},
                {"message", error.what()},
                {"status", error.status()},
                {"transient", error.transient()}};
}

// post <origin> <limit ms>: one Api::post; the reply or the ApiError. Anything else escapes.
int post_role(const std::vector<std::string>& args)
{
    auto started = std::chrono::steady_clock::now();
    Json outcome;
    try {
        collector::Api api(args.at(0), TOKEN);
        outcome = Json{{"reply", described(api.post("/agent/v1/next", Json::object(),
                                                    std::chrono::milliseconds(std::stoi(args.at(1)))))}};
    } catch (const collector::ApiError& error) {
        outcome = api_failure(error);
    }
    return report(outcome, started);
}
ZELVANE_CHILD_ROLE("hostile-post", post_role);

// open <url> <limit ms>: one GET through the blog client with the page caps.
int open_role(const std::vector<std::string>& args)
{
    auto started = std::chrono::steady_clock::now();
    Json outcome;
    try {
        auto client = collector::naver_opener();
        collector::HttpRequest request;
        request.url = args.at(0);
        auto response =
            client.open(request, std::chrono::milliseconds(std::stoi(args.at(1))), {collector::READ_CAP + 1, 4096});
        outcome = Json{{"status", response.status}, {"bytes", response.body.size()}, {"truncated", response.truncated}};
    } catch (const collector::Error& error) {
        outcome = Json{{"kind", error.kind()}, {"reason", collector::reason(std::current_exception())}};
    }
    return report(outcome, started);
}
ZELVANE_CHILD_ROLE("hostile-open", open_role);

// fetch <url>: fetch_task of one task, the pause between attempts skipped; a read result shows
// its unpacked text.
int fetch_role(const std::vector<std::string>& args)
{
    auto started = std::chrono::steady_clock::now();
    auto client = collector::naver_opener();
    Json result = collector::fetch_task(client, Json{{"url", args.at(0)}}, [](auto) {});
    if (result.contains("gz")) {
        auto gz = collector::base64_decode(result["gz"].get<std::string>());
        auto text = gz ? collector::bounded_inflate(*gz, SIZE_MAX) : std::nullopt;
        result.erase("gz");
        result["text"] = text ? *text : std::string("<unpackable>");
    }
    return report(described(result), started);
}
ZELVANE_CHILD_ROLE("hostile-fetch", fetch_role);

// run <home>: one development run of that home on a virtual clock.
int run_role(const std::vector<std::string>& args)
{
    auto started = std::chrono::steady_clock::now();
    test_support::VirtualTime time;
    collector::replace_settings_for_tests(collector::settings_for_home(platform::path_from_utf8(args.at(0))));
    Json result = collector::run_collect();
    result.erase("when");
    result["virtual_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(time.clock.elapsed()).count();
    return report(described(result), started);
}
ZELVANE_CHILD_ROLE("hostile-run", run_role);

// ---- Parent side -------------------------------------------------------------------------------

struct Observed
{
    Json outcome;
    std::chrono::milliseconds took{0};
    long peak_kib = 0;
};

void expect_subset(const Json& expected, const Json& actual)
{
    for (const auto& [key, value] : expected.items())
        EXPECT_EQ(actual.contains(key) ? actual[key] : Json("<absent>"), value)
            << "member " << key << " of " << actual.dump();
}

class HostilePeer : public ::testing::Test
{
protected:
    test_support::PageServer pages;

    std::optional<Observed> run_child(const std::string& label, const std::string& role,
                                      const std::vector<std::string>& args, test_support::Environment extra = {})
    {
        platform::ChildOptions options;
        options.env = pages.environment();
        options.env.insert(options.env.end(), extra.begin(), extra.end());
        auto child = test_support::start_self(role, args, options);
        auto result = child.wait_for(20s);
        if (!result) {
            child.kill();
            ADD_FAILURE() << "the case did not end within 20 s";
            return std::nullopt;
        }
        auto at = result->out.find(MARKER);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no outcome; exit " << result->exit_code << "\n" << result->out << result->err;
            return std::nullopt;
        }
        auto line = result->out.substr(at + MARKER.size());
        auto parsed = collector::parse_json(line.substr(0, line.find_first_of("\r\n")));
        if (!parsed) {
            ADD_FAILURE() << "unreadable outcome: " << line;
            return std::nullopt;
        }
        Observed observed{(*parsed)["outcome"], std::chrono::milliseconds((*parsed)["ms"].get<long>()),
                          (*parsed)["peak_kib"].get<long>()};
        // The measures, for the record of each run.
        std::printf("[ hostile  ] %-62s %6lld ms %4ld MiB peak\n", label.c_str(),
                    static_cast<long long>(observed.took.count()), observed.peak_kib / 1024);
        return observed;
    }

    void expect_bounded(const Observed& observed, std::chrono::milliseconds within)
    {
        // Wine's TLS reads a 16 MiB page in about 5 s where Linux takes under 1: the bound is there to
        // show that reading ends, so it is wider there.
        auto bound = platform::test_hooks::under_wine() ? within * 3 : within;
        EXPECT_LT(observed.took, bound) << observed.outcome.dump();
        EXPECT_GT(observed.peak_kib, 0);
        EXPECT_LT(observed.peak_kib, PEAK_BOUND_KIB) << "peak resident size in KiB";
    }

    template <class Cases> void post_cases(Cases& cases);
};

struct Case
{
    const char* name;
    PeerScript peer;
    Json expected; // the whole outcome
    std::chrono::milliseconds within = 3000ms;
    int limit_ms = 2000;                  // the per-wait limit, where the operation takes one
    int attempts = 0;                     // connections the peer must see; 0: not checked
    const char* not_under_wine = nullptr; // why Wine's WinHTTP cannot show this case
};

Json api_error(const std::string& message, int status, bool transient)
{
    return Json{{"kind", "ApiError"}, {"message", message}, {"status", status}, {"transient", transient}};
}

Json reply(Json value)
{
    return Json{{"reply", std::move(value)}};
}

// Every case: one Api::post against a raw peer that answers once.
template <class Cases> void HostilePeer::post_cases(Cases& cases)
{
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.peer);
        auto observed = run_child(c.name, "hostile-post", {peer.origin(), std::to_string(c.limit_ms)});
        if (!observed)
            continue;
        EXPECT_EQ(observed->outcome, c.expected);
        expect_bounded(*observed, c.within);
        EXPECT_EQ(peer.connections(), 1) << "no second request";
    }
}

TEST_F(HostilePeer, AlertServerRepliesEndInTheirStatedOutcome)
{
    const std::string cut_unpaired =
        R"({"unpaired":true,"error":"삭제됨","filler":")" + std::string(1 << 20, 'x') + "\"}";
    Case cases[] = {
        {"100000 levels of arrays", whole(200, deep_arrays(100000)), api_error(UNREADABLE, 200, false)},
        {"100000 levels of objects", whole(200, deep_objects(100000)), api_error(UNREADABLE, 200, false)},
        {"an unpaired 401 nested too deep is a plain 401",
         whole(401, R"({"unpaired":true,"deep":)" + deep_arrays(20000) + "}"),
         api_error("서버 응답 HTTP 401", 401, false)},
        // These two end at the reply cap, not at a limit: the limit is wide enough for Wine's TLS,
        // which reads the cap in about 2 s on a busy machine.
        {"success body without end, Content-Length 1 GiB",
         endless(200, {{"Content-Length", "1073741824"}}, R"({"filler":")"), api_error(UNREADABLE, 200, false), 3000ms,
         8000},
        {"success body without end, chunked", endless(200, {{"Transfer-Encoding", "chunked"}}, R"({"filler":")", true),
         api_error(UNREADABLE, 200, false), 3000ms, 8000},
        {"an unpaired 401 cut at 64 KiB is a plain 401", whole(401, cut_unpaired),
         api_error("서버 응답 HTTP 401", 401, false)},
        {"error body without end", endless(503, {}, R"({"error":"점검 중","filler":")"),
         api_error("서버 응답 HTTP 503", 503, true)},
        {"reset in mid-body",
         reset_after(reply_head(200, {{"Content-Length", "8000000"}}) + "{\"filler\":\"" + std::string(2 << 20, 'x')),
         api_error(DROPPED, 0, true)},
        {"invalid UTF-8 in a text", whole(200, "{\"message\":\"" + BAD_UTF8 + "\"}"),
         reply({{"message", BAD_UTF8_REPLACED}})},
        {"invalid UTF-8 in a key", whole(200, "{\"\xff\xfe\":1}"), reply({{"\uFFFD\uFFFD", 1}})},
        {"numbers beyond 64 bits and below a double's least",
         whole(200, R"({"big":18446744073709551616,"huge":-1e308,"tiny":1e-400})"),
         reply({{"big", collector::big_integer("18446744073709551616")}, {"huge", -1e308}, {"tiny", 0.0}})},
        {"duplicate keys: the last value at the first key's place", whole(200, R"({"a":1,"b":2,"a":3})"),
         reply({{"a", 3}, {"b", 2}})},
        {"Content-Length shorter than the body",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "8"}}) + R"({"a":1} {"b":2})");
         },
         reply({{"a", 1}})},
        {"Content-Length that cuts the object",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "5"}}) + R"({"a":1})");
         },
         api_error(UNREADABLE, 200, false)},
        {"Content-Length longer than the body",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "100"}}) + R"({"a":1})");
         },
         api_error(DROPPED, 0, true)},
        {"gzip announced, plain JSON sent", whole(200, R"({"ok":true})", {{"Content-Encoding", "gzip"}}),
         reply({{"ok", true}})},
        {"gzip bomb: never inflated", whole(200, gzip_bomb(), {{"Content-Encoding", "gzip"}}),
         api_error(UNREADABLE, 200, false)},
    };
    post_cases(cases);
}

TEST_F(HostilePeer, TheServerClientKeepsItsPerWaitAndOverallLimit)
{
    // The endpoint's limit bounds each wait and the exchange as a whole. A stall ends at the limit;
    // a peer that drips well within each wait ends there too. Bounds leave room for a loaded machine.
    Case cases[] = {
        {"body dripped 2 bytes every 100 ms, within the limit as a whole",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "21"}}));
             drip(R"({"ok":true,"n":12345})", 2, 100ms)(c);
         },
         reply({{"ok", true}, {"n", 12345}}), 5000ms, 3000},
        {"body dripped 1 byte every 100 ms, past the limit as a whole",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "60"}}));
             drip(std::string(60, ' '), 1, 100ms)(c);
         },
         api_error(TIMED_OUT, 0, true), 2000ms, 1000},
        {"a stall of 3 s in mid-body",
         stall(reply_head(200, {{"Content-Length", "11"}}) + R"({"ok")", 3000ms, ":true}"),
         api_error(TIMED_OUT, 0, true), 1800ms, 300},
        {"no reply at all", stall("", 3000ms, ""), api_error(TIMED_OUT, 0, true), 1800ms, 300},
    };
    post_cases(cases);
}

// The blog service: a raw TLS peer with a certificate of the test CA, reached through the proxy.
class HostilePages : public HostilePeer
{
protected:
    test_support::CertFiles cert = pages.ca().issue(test_support::PageServer::blog_hosts(), "raw-peer");
    const std::string url = "https://rss.blog.naver.com/page.xml";

    std::unique_ptr<RawPeer> serve(PeerScript script)
    {
        auto peer = std::make_unique<RawPeer>(std::move(script), cert);
        pages.route("rss.blog.naver.com:443", peer->port());
        return peer;
    }

    // Every case: fetch_task of the page, or (with a limit) one GET of the blog client.
    template <class Cases> void page_cases(Cases& cases, bool fetch = true)
    {
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.not_under_wine != nullptr && platform::test_hooks::under_wine()) {
                std::printf("[ skipped  ] %s: %s\n", c.name, c.not_under_wine);
                continue;
            }
            auto peer = serve(c.peer);
            auto observed = fetch ? run_child(c.name, "hostile-fetch", {url})
                                  : run_child(c.name, "hostile-open", {url, std::to_string(c.limit_ms)});
            if (!observed)
                continue;
            EXPECT_EQ(observed->outcome, described(c.expected));
            expect_bounded(*observed, c.within);
            if (c.attempts > 0) {
                EXPECT_EQ(peer->connections(), c.attempts) << "attempts";
            }
        }
    }
};

Json page_failed(const std::string& url, int status, const std::string& error)
{
    return Json{{"url", url}, {"status", status}, {"error", error}};
}

TEST_F(HostilePages, PagesEndInTheirStatedResult)
{
    const HeaderList html = {{"Content-Type", "text/html; charset=UTF-8"}};
    const std::string page = "<html>" + std::string(12000, 'p') + "</html>";
    Case cases[] = {
        {"page without end and without a length", endless(200, html, "<html>"), page_failed(url, 0, PAGE_TOO_BIG),
         5000ms, 0, 1},
        {"page without end, Content-Length 1 GiB", endless(200, {{"Content-Length", "1073741824"}}, "<html>"),
         page_failed(url, 0, PAGE_TOO_BIG), 5000ms, 0, 1},
        {"error page without end", endless(404, html, "<html>"), page_failed(url, 404, "HTTP 404"), 3000ms, 0, 2},
        {"16 MiB exactly: read, then too big to pack", whole(200, std::string(collector::READ_CAP, 'a'), html),
         page_failed(url, 0, "응답이 너무 큼(16.0MB)"), 5000ms, 0, 1},
        {"gzip bomb", whole(200, gzip_bomb(), {{"Content-Encoding", "gzip"}}), page_failed(url, 0, PAGE_TOO_BIG),
         5000ms, 0, 1},
        {"gzip announced, plain sent", whole(200, page, {{"Content-Encoding", "gzip"}}),
         page_failed(url, 0, "압축 풀기 실패"), 3000ms, 0, 2},
        {"reset in mid-body", reset_after(reply_head(200, {{"Content-Length", "100000"}}) + page),
         page_failed(url, 0, "연결 끊김"), 3000ms, 0, 2},
        {"Content-Length longer than the body",
         [page](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "100000"}}) + page);
         },
         page_failed(url, 0, "연결 끊김"), 3000ms, 0, 2},
        {"chunk size beyond the data",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Transfer-Encoding", "chunked"}}) + "ffff\r\n<html>");
         },
         page_failed(url, 0, "연결 끊김"), 3000ms, 0, 2, "Wine's WinHTTP ends a cut chunked body as complete"},
        {"Content-Length shorter than the body",
         [](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", "6"}}) + "<html>and more");
         },
         Json{{"url", url}, {"status", 200}, {"text", "<html>"}}, 3000ms, 0, 1},
        {"invalid UTF-8", whole(200, "<p>" + BAD_UTF8 + "</p>", html),
         Json{{"url", url}, {"status", 200}, {"text", "<p>" + BAD_UTF8_REPLACED + "</p>"}}, 3000ms, 0, 1},
        {"page dripped 1 KiB every 100 ms", drip(http(200, page, html), 1024, 100ms),
         Json{{"url", url}, {"status", 200}, {"text", page}}, 4000ms, 0, 1},
    };
    page_cases(cases);
}

TEST_F(HostilePages, TheBlogClientKeepsItsPerWaitLimit)
{
    const std::string body(2000, 'b');
    Case cases[] = {
        {"body dripped 100 bytes every 100 ms",
         [body](PeerConnection& c) {
             c.write(reply_head(200, {{"Content-Length", std::to_string(body.size())}}));
             drip(body, 100, 100ms)(c);
         },
         Json{{"status", 200}, {"bytes", body.size()}, {"truncated", false}}, 4000ms, 300, 0,
         "WinHTTP notes nothing while the TLS connection is set up, and Wine's setup in a fresh process takes "
         "longer than the 300 ms limit"},
        {"a stall of 3 s in mid-body",
         stall(reply_head(200, {{"Content-Length", std::to_string(body.size())}}) + "bb", 3000ms, body),
         Json{{"kind", "URLError"}, {"reason", "시간 초과"}}, 1800ms, 300},
    };
    page_cases(cases, false);
}

// Collection runs of a paired development home against the sandbox alert server.
class HostileRuns : public HostilePages
{
protected:
    test_support::TempHome home;
    test_support::TempDir keys;
    test_support::ScopedEnvironment key_env{{{"XDG_CONFIG_HOME", platform::path_to_utf8(keys.path())}}};

    std::unique_ptr<sandbox_server::SandboxServer> paired_server(sandbox_server::Options options)
    {
        auto server = std::make_unique<sandbox_server::SandboxServer>(std::move(options));
        auto device = server->pair_device();
        collector::save_device(server->origin(), {{"id", device.id}, {"label", device.label}}, device.token);
        return server;
    }

    std::optional<Observed> run(const std::string& label)
    {
        return run_child(label, "hostile-run", {platform::path_to_utf8(home.path())},
                         {{"XDG_CONFIG_HOME", platform::path_to_utf8(keys.path())}});
    }

    // Every case: one run whose server answers /agent/v1/next by the case's rules, with one round
    // of no tasks when the rules let the server answer.
    template <class Cases> void run_cases(Cases& cases);
};

sandbox_server::Rule raw_next(std::vector<int> at, std::string body)
{
    sandbox_server::Rule rule{"/agent/v1/next", std::move(at), {}};
    rule.reply.kind = sandbox_server::ReplyKind::raw;
    rule.reply.body = std::move(body);
    rule.reply.content_type = "application/json";
    return rule;
}

sandbox_server::Rule done_next(std::vector<int> at)
{
    sandbox_server::Rule rule{"/agent/v1/next", std::move(at), {}};
    rule.reply.kind = sandbox_server::ReplyKind::done;
    rule.reply.json = {{"ok", true}};
    return rule;
}

int abort_requests(const sandbox_server::SandboxServer& server)
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path == "/agent/v1/next" && request.body.find("\"abort\":true") != std::string::npos;
    return count;
}

struct RunCase
{
    const char* name;
    std::vector<sandbox_server::Rule> rules;
    Json expected; // members of the run result (and "virtual_ms", the run's time on its virtual clock)
    int aborts = 0;
    std::chrono::milliseconds within = 5000ms;
};

template <class Cases> void HostileRuns::run_cases(Cases& cases)
{
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_server::Options options;
        options.round_tasks = {Json::array()};
        options.rules = c.rules;
        auto server = paired_server(options);
        auto observed = run(c.name);
        if (!observed)
            continue;
        expect_subset(c.expected, observed->outcome);
        expect_bounded(*observed, c.within);
        EXPECT_EQ(abort_requests(*server), c.aborts);
        EXPECT_TRUE(collector::parse_json(test_support::read_file(home / "last-run.json"))) << "last-run.json";
    }
}

TEST_F(HostileRuns, RepliesOfTheNextExchangeEndTheRunAsStated)
{
    auto oversize = raw_next({1}, {});
    oversize.reply.kind = sandbox_server::ReplyKind::oversize;
    sandbox_server::Rule cut{"/agent/v1/next", {}, {}};
    cut.reply.kind = sandbox_server::ReplyKind::json;
    cut.reply.json = Json{{"done", true}, {"filler", std::string(100000, 'x')}};
    cut.reply.cut_after = 50000;
    cut.reply.reset = true;
    sandbox_server::Rule dripped{"/agent/v1/next", {}, {}};
    dripped.reply.drip_bytes = 128;
    dripped.reply.drip_interval = 100ms;

    const std::string round = R"({"runId":"r1","tasks":[],"round":)";
    RunCase cases[] = {
        {"an upload answered 100000 levels deep",
         {raw_next({2}, "{\"done\":" + deep_arrays(100000) + "}")},
         {{"status", "error"}, {"message", UNREADABLE}, {"resumable", false}, {"rounds", 1}},
         1},
        {"a start answered with 9 MiB", {oversize}, {{"status", "error"}, {"message", UNREADABLE}, {"rounds", 0}}},
        {"every request reset in mid-body",
         {cut},
         {{"status", "error"}, {"message", DROPPED}, {"resumable", false}, {"virtual_ms", 135000}}},
        {"duplicate keys: the last value decides",
         {raw_next({1}, R"({"done":false,"ok":true,"done":true})")},
         {{"status", "ok"}, {"ok", true}}},
        {"invalid UTF-8 in the message",
         {raw_next({1}, "{\"done\":true,\"ok\":true,\"message\":\"끝 \xff\"}")},
         {{"status", "ok"}, {"message", "끝 \uFFFD"}}},
        {"a round number beyond 64 bits",
         {raw_next({1}, round + "18446744073709551616}"), done_next({2})},
         {{"status", "ok"}, {"rounds", 10000}}},
        {"a round number of 1e300",
         {raw_next({1}, round + "1e300}"), done_next({2})},
         {{"status", "ok"}, {"rounds", 10000}}},
        {"a round number of -1e300",
         {raw_next({1}, round + "-1e300}"), done_next({2})},
         {{"status", "ok"}, {"rounds", 0}}},
        {"a wait of 1e300 seconds waits 30",
         {raw_next({1}, R"({"wait":1e300})"), done_next({2})},
         {{"status", "ok"}, {"virtual_ms", 30000}}},
        {"every reply dripped 128 bytes every 100 ms", {dripped}, {{"status", "ok"}, {"rounds", 1}}, 0, 8000ms},
    };
    run_cases(cases);
}

TEST_F(HostileRuns, PagesThatMisbehaveBecomeFailedResultsAndTheRunGoesOn)
{
    auto peer = serve([](PeerConnection& c) {
        std::string target = c.target();
        if (target == "/bomb")
            whole(200, gzip_bomb(), {{"Content-Encoding", "gzip"}})(c);
        else if (target == "/plain")
            whole(200, "<html>plain</html>", {{"Content-Encoding", "gzip"}})(c);
        else if (target == "/endless")
            endless(200, {}, "<html>")(c);
        else
            reset_after(reply_head(200, {{"Content-Length", "1000"}}) + "<html>")(c);
    });
    sandbox_server::Options options;
    Json tasks = Json::array();
    for (const char* path : {"/bomb", "/plain", "/endless", "/reset"})
        tasks.push_back({{"url", std::string("https://rss.blog.naver.com") + path}});
    options.round_tasks = {tasks};
    auto server = paired_server(options);

    auto observed = run("a round of pages that misbehave");
    ASSERT_TRUE(observed);
    // The sandbox judges a round without one page read a problem; the run itself ended normally.
    expect_subset(Json{{"status", "problem"}, {"rounds", 1}, {"fetched", 4}}, observed->outcome);
    expect_bounded(*observed, 10000ms);
    auto runs = server->runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].rounds.at(0).results.size(), 4u);
    std::vector<std::string> errors;
    for (const auto& result : runs[0].rounds[0].results)
        errors.push_back(result.error);
    EXPECT_EQ(errors, (std::vector<std::string>{PAGE_TOO_BIG, "압축 풀기 실패", PAGE_TOO_BIG, "연결 끊김"}));
}

// ---- Overall limits on the program's clock ---------------------------------------------------

// Virtual time that moves by `step` at every reading, so that a client waiting on its sockets sees
// time pass at its own pace, however loaded the machine is.
class SteppingClock final : public collector::Clock
{
public:
    explicit SteppingClock(test_support::VirtualClock& base) : base_(base) {}
    std::atomic<std::chrono::steady_clock::rep> step{0};

    std::chrono::steady_clock::time_point monotonic_now() override
    {
        base_.advance(std::chrono::steady_clock::duration(step.load()));
        return base_.monotonic_now();
    }
    void sleep(std::chrono::steady_clock::duration span) override { base_.sleep(span); }
    std::chrono::system_clock::time_point utc_now() override { return base_.utc_now(); }
    platform::CivilTime local_now() override { return base_.local_now(); }

private:
    test_support::VirtualClock& base_;
};

// A server that answers every request with a head and then a byte every 2 ms of real time, for
// ever: within each wait, never done. Each exchange must end at its own overall limit.
class DrippedExchanges : public ::testing::Test
{
protected:
    test_support::VirtualTime time;
    SteppingClock stepping{time.clock};
    test_support::TempHome home;
    test_support::TempDir keys;
    test_support::ScopedEnvironment key_env{{{"XDG_CONFIG_HOME", platform::path_to_utf8(keys.path())}}};
    RawPeer peer{[](PeerConnection& c) {
        if (!c.write(reply_head(200, {{"Content-Type", "application/json"}, {"Content-Length", "1000000"}})))
            return;
        while (c.write(" ") && c.pause(2ms)) {
        }
    }};

    void SetUp() override { collector::set_clock_for_tests(&stepping); }
    void TearDown() override { collector::set_clock_for_tests(&time.clock); }

    void step_by(std::chrono::steady_clock::duration span) { stepping.step = span.count(); }
};

TEST_F(DrippedExchanges, EveryExchangeWithTheServerEndsWithinItsOverallLimit)
{
    collector::save_device(peer.origin(), {{"id", "d1"}, {"label", "PC"}}, TOKEN);
    test_support::ScopedEnvironment server{{{"ZELVANE_PROMO_SERVER", peer.origin()}}};
    struct Exchange
    {
        const char* name;
        std::chrono::seconds limit;
        std::function<void()> call;
    } exchanges[] = {
        {"a report", 8s, [this] { collector::Api(peer.origin(), TOKEN).post("/agent/v1/report", Json::object(), 8s); }},
        {"a request to /agent/v1/next", collector::NEXT_TIMEOUT,
         [this] {
             collector::Api(peer.origin(), TOKEN).post("/agent/v1/next", Json::object(), collector::NEXT_TIMEOUT);
         }},
        {"pairing", 30s, [] { collector::pair("12345678", std::string("PC")); }},
        {"the presence check of --status", 15s, [] { collector::hello(15s); }},
    };
    for (const auto& exchange : exchanges) {
        SCOPED_TRACE(exchange.name);
        // Fifty readings to the limit: a starved peer thread has seconds before a wait runs out.
        auto step = std::chrono::steady_clock::duration(exchange.limit) / 50;
        step_by(step);
        auto started = time.clock.elapsed();
        try {
            exchange.call();
            ADD_FAILURE() << "a reply that never ends was taken";
        } catch (const collector::ApiError& error) {
            EXPECT_EQ(std::string(error.what()), TIMED_OUT);
        }
        auto took = time.clock.elapsed() - started;
        EXPECT_GT(took, exchange.limit);
        EXPECT_LT(took, exchange.limit + 10 * step) << "past the limit by more than a few readings";
    }
}

// A run whose every request drips: each attempt ends at NEXT_TIMEOUT, the run ends after its
// back-off, and the run lock is free again for the next run.
TEST_F(DrippedExchanges, ARunAgainstADrippingServerEndsAndFreesTheRunLock)
{
    collector::save_device(peer.origin(), {{"id", "d1"}, {"label", "PC"}}, TOKEN);
    auto step = std::chrono::steady_clock::duration(collector::NEXT_TIMEOUT) / 50;
    step_by(step);
    Json result = collector::run_collect();
    EXPECT_EQ(result["status"], "error") << result.dump();
    EXPECT_NE(result["message"].get<std::string>().find("시간 초과"), std::string::npos) << result.dump();
    auto attempts = static_cast<long>(std::size(collector::BACKOFF)) + 1;
    EXPECT_EQ(peer.connections(), attempts);
    std::chrono::steady_clock::duration bound = attempts * (collector::NEXT_TIMEOUT + 20 * step);
    for (auto pause : collector::BACKOFF)
        bound += pause;
    EXPECT_LT(time.clock.elapsed(), bound);
    collector::RunLock lock;
    EXPECT_TRUE(lock.acquire()) << "the run lock is free after the run";
}

// ---- Faults this suite found, kept as tests ----------------------------------------------------

// Bytes of a reply's head are data too: a head that drips within the limit comes in whole.
TEST_F(HostilePeer, HeadBytesCountAsDataForThePerWaitLimit)
{
    Case cases[] = {
        {"dripped 4 bytes every 100 ms, head included", drip(http(200, R"({"ok":true,"n":12345})"), 4, 100ms),
         reply({{"ok", true}, {"n", 12345}}), 8000ms, 6000},
        {"first byte after 250 ms, then drips", drip(http(200, R"({"ok":1})"), 16, 100ms, 250ms), reply({{"ok", 1}}),
         5000ms, 3000},
    };
    post_cases(cases);
}

TEST_F(HostilePages, HeadBytesCountAsDataForThePerWaitLimit)
{
    Case cases[] = {
        {"page dripped 8 bytes every 100 ms, head included", drip(http(200, "<html>page</html>"), 8, 100ms),
         Json{{"status", 200}, {"bytes", 17}, {"truncated", false}}, 5000ms, 300, 0,
         "WinHTTP says nothing while a head comes in"},
    };
    page_cases(cases, false);
}

// 1e400 and a 400-digit integer are JSON. A float past a double's range is infinity; a whole
// number stays the digits it was (counted as the largest double, so that it is limited to its high
// bound), while infinity is no whole number and counts as the low bound. No file gets an infinity: it is null.
TEST_F(HostilePeer, NumbersBeyondADoubleAreStillJson)
{
    Case cases[] = {
        {"numbers beyond a double", whole(200, R"({"big":1e400,"small":-1e400})"),
         reply({{"big", "<inf>"}, {"small", "<-inf>"}})},
        {"an integer of 400 digits", whole(200, "{\"digits\":1" + std::string(399, '0') + "}"),
         reply({{"digits", collector::big_integer("1" + std::string(399, '0'))}})},
    };
    post_cases(cases);
}

TEST_F(HostileRuns, NumbersBeyondADoubleAreStillJson)
{
    const std::string round = R"({"runId":"r1","tasks":[],"round":)";
    RunCase cases[] = {
        {"a round number of 1e400",
         {raw_next({1}, round + "1e400}"), done_next({2})},
         {{"status", "ok"}, {"rounds", 0}}},
        {"a round number of 400 digits",
         {raw_next({1}, round + "1" + std::string(399, '0') + "}"), done_next({2})},
         {{"status", "ok"}, {"rounds", 10000}}},
        {"a summary holding 1e400",
         {raw_next({1}, R"({"done":true,"ok":true,"summary":{"newPosts":1e400}})")},
         {{"status", "ok"}, {"summary", {{"newPosts", "<inf>"}}}}},
    };
    run_cases(cases);
    EXPECT_EQ(collector::read_json(home / "last-run.json")["summary"], (Json{{"newPosts", nullptr}}))
        << "JSON has no infinity";
}

// A truncated sequence (a lead byte and some of its continuation bytes) is one maximal bad part and
// becomes one U+FFFD, as the server's digest of a page has it.
TEST_F(HostilePeer, ATruncatedSequenceIsOneReplacementCharacter)
{
    Case cases[] = {
        {"truncated sequences in a text", whole(200, "{\"message\":\"" + TRUNCATED_UTF8 + "\"}"),
         reply({{"message", TRUNCATED_UTF8_REPLACED}})},
    };
    post_cases(cases);
}

TEST_F(HostilePages, ATruncatedSequenceIsOneReplacementCharacter)
{
    Case cases[] = {
        {"truncated sequences in a page", whole(200, TRUNCATED_UTF8),
         Json{{"url", url}, {"status", 200}, {"text", TRUNCATED_UTF8_REPLACED}}},
    };
    page_cases(cases);
}

} // namespace
