/*
 * Runs the collector's HTTP clients against local servers and checks redirects, certificate checks
 * and time limits. The fixture starts a page server, puts its environment in place and only then
 * creates the client, so requests for the blog hosts go through the local proxy to test pages.
 * Tests register handlers, fetch a URL, then look at the reply or failure and at the requests the
 * servers recorded. Those records grow over a test, so a later fetch is measured as a difference.
 * The time limit test uses a sandbox server of its own instead.
 */
#include <gtest/gtest.h>

#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "platform/http_exchange.hpp"
#include "platform/test_hooks.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"

namespace {

using collector::HttpError;
using collector::HttpRequest;
using test_support::host_of;
using namespace std::chrono_literals;

HttpRequest get(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"User-Agent", "test"}, {"Referer", "https://blog.naver.com/"}};
    return request;
}

test_support::PageHandler redirect(int status, std::string location)
{
    // Copies status and location into the handler, which the server calls after redirect() has
    // returned.
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_header("Location", location);
    };
}

class BlogFetch : public ::testing::Test
{
protected:
    // The order of these three members matters: env is built from pages, and client is created
    // once env is in place. Destruction runs the other way round, so the server outlives both.
    test_support::PageServer pages;
    test_support::ScopedEnvironment env{pages.environment()};
    collector::HttpClient client = collector::naver_opener();

    collector::HttpResponse open(const std::string& url) { return client.open(get(url), std::chrono::seconds(10)); }

    // The status of the HTTP failure that the fetch ends with.
    int failing_status(const std::string& url)
    {
        // Returns 0 when the fetch succeeds. Only HttpError is caught, so a Refused or a
        // connection failure escapes and fails the test instead of being taken for a status.
        try {
            open(url);
        } catch (const HttpError& error) {
            return error.status();
        }
        return 0;
    }

    std::string reason_of(const std::string& url)
    {
        try {
            // Unlike failing_status(), this accepts whatever is thrown, because certificate
            // failures carry no HTTP status to compare.
            open(url);
        } catch (...) {
            return collector::reason(std::current_exception());
        }
        return "no failure";
    }
};

TEST_F(BlogFetch, FollowsToTheOtherAllowedHostAndRelativeTargets)
{
    // One handler serves both hosts and answers by the host asked. The fetch goes from
    // blog.naver.com/from to rss.blog.naver.com/via by an absolute target, then to /to by a
    // relative one, which has to resolve against the rss host and not the first one.
    pages.get("/from", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location",
                            host_of(request) == "blog.naver.com" ? "https://rss.blog.naver.com/via" : "/to");
    });
    pages.get("/via", redirect(301, "/to"));
    pages.get("/to", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("도착 " + host_of(request), "text/plain; charset=UTF-8");
    });
    auto response = open("https://blog.naver.com/from");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "도착 rss.blog.naver.com");
    EXPECT_EQ(response.url, "https://rss.blog.naver.com/to");

    auto requests = pages.requests();
    // Stops the test when the count is wrong, since the lines below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].host, "rss.blog.naver.com");
    EXPECT_EQ(requests[2].headers.find("Referer")->second, "https://blog.naver.com/") << "headers carry over";
}

TEST_F(BlogFetch, EachRedirectStatusIsFollowedAndOthersAreFinal)
{
    pages.page("/to", "ok");
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        // Registers /from anew on each pass; the expectations rely on the newest handler being the
        // one that answers.
        pages.get("/from", redirect(status, "/to"));
        EXPECT_EQ(open("https://blog.naver.com/from").body, "ok");
    }
    for (int status : {300, 304, 305, 306}) {
        SCOPED_TRACE(status);
        pages.get("/from", redirect(status, "/to"));
        // These 3xx replies carry a usable Location too, so the status alone decides that the
        // fetch ends as an HttpError.
        EXPECT_EQ(failing_status("https://blog.naver.com/from"), status);
    }
    pages.get("/from", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("URI", "/to");
    });
    EXPECT_EQ(open("https://blog.naver.com/from").body, "ok") << "URI stands in for a missing Location";
}

TEST_F(BlogFetch, AForeignTargetIsRefusedWithoutARequest)
{
    // Each target breaks one rule: a foreign host, a subdomain that isn't allowed, a scheme other
    // than https, a port or a user name. The message names just the host, in lower case and
    // without port or user, so M.Blog.Naver.com appears as m.blog.naver.com.
    struct Case
    {
        std::string location;
        std::string message;
    } cases[] = {
        {"https://evil.example/x", "허용 밖 주소로 넘어가려 해 멈춤(evil.example)"},
        {"https://M.Blog.Naver.com/x", "허용 밖 주소로 넘어가려 해 멈춤(m.blog.naver.com)"},
        {"http://blog.naver.com/x", "허용 밖 주소로 넘어가려 해 멈춤(blog.naver.com)"},
        {"ftp://blog.naver.com/x", "허용 밖 주소로 넘어가려 해 멈춤(blog.naver.com)"},
        {"https://blog.naver.com:8443/x", "허용 밖 주소로 넘어가려 해 멈춤(blog.naver.com)"},
        {"https://user@blog.naver.com/x", "허용 밖 주소로 넘어가려 해 멈춤(blog.naver.com)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        pages.get("/from", redirect(302, c.location));
        auto before = pages.proxy().requests().size();
        try {
            open("https://blog.naver.com/from");
            ADD_FAILURE() << "followed";
        } catch (const collector::Refused& refused) {
            EXPECT_EQ(std::string(refused.what()), c.message);
        }
        // The single new entry is the fetch of /from; a second would mean that the target was
        // contacted before it was refused.
        EXPECT_EQ(pages.proxy().requests().size(), before + 1) << "only the first request went out";
    }
}

TEST_F(BlogFetch, ASchemeOutsideHttpHttpsAndFtpEndsAsTheRedirectStatus)
{
    for (std::string location : {"gopher://blog.naver.com/x", "file:///etc/passwd", "javascript:alert(1)"}) {
        SCOPED_TRACE(location);
        pages.get("/from", redirect(307, location));
        // The result has to be an HttpError with the redirect's status. A Refused, as the ftp
        // target above gives, would not be caught by failing_status().
        EXPECT_EQ(failing_status("https://blog.naver.com/from"), 307);
    }
}

TEST_F(BlogFetch, TargetsArePercentEncodedBeforeTheyAreTested)
{
    pages.get("/from", redirect(302, "/to a?q=한"));
    // The page is registered under both the decoded and the encoded path, so it is found whichever
    // spelling the server matches handlers by.
    pages.get("/to a",
              [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    pages.get("/to%20a",
              [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    auto response = open("https://blog.naver.com/from");
    EXPECT_EQ(response.url, "https://blog.naver.com/to%20a?q=%ED%95%9C");
    // Checks what went over the wire: the space became %20 and 한, three bytes in UTF-8, became
    // %ED%95%9C, while the ? and = that structure the target stayed as they were.
    EXPECT_EQ(pages.requests().back().target, "/to%20a?q=%ED%95%9C");
}

TEST_F(BlogFetch, LoopLimitsEndTheFetchWithTheRedirectStatus)
{
    // Builds a chain from /r0 to /r10, longer than the limit. The fetch asks for /r0 and then /r1
    // to /r5, six requests in all; the redirect that /r5 answers with is the one too many and its
    // status ends the fetch.
    for (int n = 0; n < 10; ++n)
        pages.get("/r" + std::to_string(n), redirect(302, "/r" + std::to_string(n + 1)));
    EXPECT_EQ(failing_status("https://blog.naver.com/r0"), 302);
    EXPECT_EQ(pages.requests().size(), 6u) << "five distinct targets followed";

    // Shortens the chain to /r1, /r2, /r3, /r4 and /done, exactly five targets after the first
    // request.
    pages.get("/r4", redirect(308, "/done"));
    pages.page("/done", "done");
    EXPECT_EQ(open("https://blog.naver.com/r0").body, "done") << "exactly five targets are fine";

    pages.get("/loop", redirect(302, "/loop"));
    auto before = pages.requests().size();
    EXPECT_EQ(failing_status("https://blog.naver.com/loop"), 302);
    // The first request plus four visits to the same target make five, so a repeated target hits
    // its own limit before the one of five targets.
    EXPECT_EQ(pages.requests().size() - before, 5u) << "one target visited four times";
}

TEST_F(BlogFetch, TheServerClientNeverFollows)
{
    pages.get("/from", redirect(302, "/to"));
    pages.page("/to", "ok");
    // Created while the fixture's environment is in place, so it reaches the same pages as the
    // blog client and differs only in how it treats the redirect.
    auto server_client = collector::api_opener();
    try {
        server_client.open(get("https://blog.naver.com/from"), std::chrono::seconds(10));
        ADD_FAILURE() << "followed";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 302);
    }
    EXPECT_EQ(pages.requests().size(), 1u);
}

TEST_F(BlogFetch, CertificatesThatDoNotVerifyFail)
{
    // Each server gets one thing wrong: the first certificate has the right name but is
    // self-signed, the second comes from the trusted CA but is for another name. Both serve a
    // page, so a fetch that got through would show up as "no failure".
    test_support::LoopbackServer untrusted(pages.ca().self_signed({"blog.naver.com"}, "untrusted"));
    untrusted.page("/x", "secret");
    test_support::LoopbackServer wrong_name(pages.ca().issue({"other.example"}, "other"));
    wrong_name.page("/x", "secret");

    // Wine's WinHTTP gives every certificate failure as a TLS failure without the flags that
    // tell a certificate: refused all the same, but not as a certificate.
    const bool wine = platform::test_hooks::under_wine();
    const std::string refused = wine ? "보안 연결 실패(SSLError)" : "보안 인증서 확인 실패";
    pages.route("blog.naver.com:443", untrusted.port());
    EXPECT_EQ(reason_of("https://blog.naver.com/x"), refused) << "an unknown CA";
    pages.route("blog.naver.com:443", wrong_name.port());
    EXPECT_EQ(reason_of("https://blog.naver.com/x"), refused) << "a wrong name";
    // Routes the same host back to the proper server. That this fetch works shows that the
    // refusals came from the certificates and not from the routing.
    pages.route("blog.naver.com:443", pages.pages().port());
    pages.page("/x", "fine");
    EXPECT_EQ(open("https://blog.naver.com/x").body, "fine");
    // Comes last so that the checks above have run under Wine too; the skip only marks that the
    // exact certificate wording wasn't tested.
    if (wine)
        GTEST_SKIP() << "Wine reports certificate failures as 12157 without the secure-failure flags";
}

TEST(BlogFetchTls, ACaThatOnlyStrictCheckingRefusesIsAccepted)
{
    // Not part of the BlogFetch fixture, because the page server needs another kind of CA from the
    // start. As there, the environment has to be set before a client is created.
    test_support::PageServer pages(test_support::CaKind::basic_constraints_not_critical);
    test_support::ScopedEnvironment env(pages.environment());
    pages.page("/x", "accepted");
    EXPECT_EQ(collector::naver_opener().open(get("https://blog.naver.com/x"), std::chrono::seconds(10)).body,
              "accepted");

    if (!platform::http_has_strict_x509())
        GTEST_SKIP() << "the system's certificate checks here have no strict X.509 switch";
    // Starts from the collector's normal TLS settings and changes only the strict flag, so the
    // refusal below can be put down to that flag.
    collector::TlsContext strict = collector::tls_context();
    strict.x509_strict = true;
    collector::HttpClient strict_client(std::make_unique<collector::NaverRedirect>(), strict);
    try {
        strict_client.open(get("https://blog.naver.com/x"), std::chrono::seconds(10));
        ADD_FAILURE() << "strict checking accepted it";
    } catch (...) {
        EXPECT_EQ(collector::reason(std::current_exception()), "보안 인증서 확인 실패");
    }
}

// The limit holds for each wait for a byte of the reply, its head as much as its body: a reply
// dripped within the limit comes in whole, however long it takes; silence past it ends the request.
TEST(PerWaitLimit, EachByteOfTheReplyHeadIncludedEndsAWait)
{
    if (platform::test_hooks::under_wine())
        GTEST_SKIP() << "Wine's WinHTTP says nothing while a head comes in: a head dripped past one wait times out";
    // Serves one reply from a fresh server and returns the body, or the failure's reason, with the
    // time taken. The clock starts once the server is up, so its start doesn't count. Both returns
    // have to give the same pair type, or the lambda's return type can't be deduced.
    auto answer = [](sandbox_server::Reply reply) {
        reply.kind = sandbox_server::ReplyKind::raw;
        reply.body = R"({"ok":true})";
        reply.content_type = "application/json";
        sandbox_server::Options options;
        options.rules = {sandbox_server::Rule{"*", {}, reply}};
        auto server = std::make_unique<sandbox_server::SandboxServer>(options);
        HttpRequest request = get(server->origin() + "/agent/v1/hello");
        request.method = "POST";
        request.body = "{}";
        auto started = std::chrono::steady_clock::now();
        try {
            auto response = collector::api_opener().open(request, 250ms);
            return std::pair(response.body, std::chrono::steady_clock::now() - started);
        } catch (...) {
            return std::pair(collector::reason(std::current_exception()), std::chrono::steady_clock::now() - started);
        }
    };

    sandbox_server::Reply dripped;
    // At 8 bytes every 40 ms, 100 bytes take 13 pieces and about half a second. Each gap stays far
    // below the 250 ms limit while the total exceeds it, so a limit on the whole request would
    // fail here.
    dripped.drip_bytes = 8; // a head of some 100 bytes takes well over the limit
    dripped.drip_interval = 40ms;
    auto [body, took] = answer(dripped);
    EXPECT_EQ(body, R"({"ok":true})");
    EXPECT_GT(took, 250ms) << "longer than one limit as a whole";

    sandbox_server::Reply silent;
    silent.delay = 3s;
    auto [reason, waited] = answer(silent);
    EXPECT_EQ(reason, "시간 초과");
    // The bound lies between the 250 ms limit and the 3 s delay: it leaves room for a slow
    // machine, yet proves that the client gave up before the reply came.
    EXPECT_LT(waited, 2s);
}

} // namespace
