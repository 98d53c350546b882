/*
 * Posts through Api to real HTTP servers on loopback and checks both what is sent and which error
 * comes back. ReplyServer records the requests and plays one scripted handler, and failure_of
 * turns the ApiError of one post into a plain Failure that can be compared. A ReplyServer listens
 * from its constructor to its destructor, so its scope decides how long it can be reached. The
 * connections that break in mid-reply come from the sandbox server instead. The Reason test needs
 * no network: it throws failures and checks their short names.
 */
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/api.hpp"
#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "release_info/release_info.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"

namespace {

using collector::Api;
using collector::ApiError;
using collector::Json;
using collector::Unpaired;

const std::string TOKEN = "Abc_def-0123456789abcdefghijklmnopqrstuvwxy";

// A plain-http alert server on loopback with one scripted reply for /agent/v1/x.
class ReplyServer
{
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds before the thread starts, so port_ is settled by the time origin() is called. The loop
    // then waits until the server runs, so that neither an early request nor an early stop can
    // come before the listening has begun.
    explicit ReplyServer(Handler handler)
    {
        server_.Post("/agent/v1/x", [this, handler](const httplib::Request& request, httplib::Response& response) {
            {
                // The request is recorded before the handler runs, so it counts even if its reply
                // is stalled. The inner scope gives the lock back first, and a slow handler
                // therefore does not block received().
                std::lock_guard lock(mutex_);
                received_.push_back(request);
            }
            handler(request, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop makes listen_after_bind return, which lets join finish. Destroying a thread that is
    // still joinable would end the program.
    ~ReplyServer()
    {
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, because the server's threads may add a request while the
    // test is reading.
    std::vector<httplib::Request> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<httplib::Request> received_;
};

// Captures by copy, since the handler is called long after the parameters of this function are
// gone.
ReplyServer::Handler reply(int status, std::string body, std::string type = "application/json")
{
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(body, type);
    };
}

// What an ApiError says, copied inside the catch block so that a test can compare it after the
// exception is gone.
struct Failure
{
    std::string message;
    int status;
    bool transient;
    std::string kind;
};

// The failure of one post, or a test failure when it succeeded.
std::optional<Failure> failure_of(ReplyServer& server, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    try {
        Api(server.origin(), TOKEN).post("/agent/v1/x", Json::object(), limit);
    } catch (const ApiError& error) {
        return Failure{error.what(), error.status(), error.transient(), std::string(error.kind())};
    } catch (const std::exception& other) {
        // post is expected to report its failures as ApiError, so another type is a test failure
        // of its own. The empty result then stops the caller at its ASSERT_TRUE.
        ADD_FAILURE() << "other failure: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no failure";
    return std::nullopt;
}

class ApiClient : public ::testing::Test
{
protected:
    // No proxy may stand between the client and loopback.
    test_support::ScopedEnvironment env{{{"http_proxy", std::nullopt},
                                         {"https_proxy", std::nullopt},
                                         {"HTTPS_PROXY", std::nullopt},
                                         {"ALL_PROXY", std::nullopt},
                                         {"all_proxy", std::nullopt}}};
};

// The body is compared byte for byte: no spaces after colons and commas, members in the order
// given, and Hangul as plain UTF-8 instead of escapes. A second client without a token shows which
// header depends on it, and that an empty object is sent as {}.
TEST_F(ApiClient, PostsCompactJsonWithTheFixedHeaders)
{
    ReplyServer server(reply(200, R"({"ok": true, "텍스트": "값"})"));
    Json result = Api(server.origin(), TOKEN).post("/agent/v1/x", {{"code", "12345678"}, {"label", "사무실"}});
    EXPECT_EQ(result, Json::parse(R"({"ok": true, "텍스트": "값"})"));

    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& request = received[0];
    EXPECT_EQ(request.body, R"({"code":"12345678","label":"사무실"})");
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(request.get_header_value("Accept"), "application/json");
    EXPECT_EQ(request.get_header_value("Accept-Encoding"), "identity");
    EXPECT_EQ(request.get_header_value("User-Agent"), "ZelvanePromoCollector/" + std::string(release_info::VERSION));
    EXPECT_EQ(request.get_header_value("X-Collector-Version"), release_info::VERSION);
    EXPECT_EQ(request.get_header_value("Authorization"), "Bearer " + TOKEN);

    Api(server.origin()).post("/agent/v1/x", Json::object());
    EXPECT_FALSE(server.received().at(1).has_header("Authorization")) << "no token, no Authorization";
    EXPECT_EQ(server.received().at(1).body, "{}");
}

// Fixes how status and body turn into an error. A 401 means Unpaired when its unpaired member is
// true or 1, but not when it is false or the body is not JSON. An error member replaces the
// standard message if it is text. 503 and 530 are transient, 501 and 400 are not. A 200 must carry
// a JSON object; the last row nests 100000 arrays, which has to end in the same error and not in
// an exhausted stack.
TEST_F(ApiClient, EveryReplyGivesItsStatedOutcome)
{
    struct Case
    {
        const char* name;
        int status;
        std::string body;
        std::string message;
        // The status carried by the error. In these rows it equals the one sent, because a reply
        // did arrive; the tests without a complete reply expect 0.
        int failure_status;
        bool transient;
        bool unpaired;
    } cases[] = {
        {"401 unpaired", 401, R"({"unpaired": true})", "연결이 끊겼습니다.", 401, false, true},
        {"401 unpaired with text", 401, R"({"unpaired": 1, "error": "기기가 삭제되었습니다."})",
         "기기가 삭제되었습니다.", 401, false, true},
        {"401 without the flag", 401, R"({"unpaired": false})", "서버 응답 HTTP 401", 401, false, false},
        {"401 not JSON", 401, "<html>nope</html>", "서버 응답 HTTP 401", 401, false, false},
        {"302", 302, "", "서버가 다른 주소로 넘기려 해 따라가지 않았습니다(HTTP 302)", 302, false, false},
        {"503", 503, "", "서버 응답 HTTP 503", 503, true, false},
        {"530 with text", 530, R"({"error": "점검 중"})", "점검 중", 530, true, false},
        {"501", 501, "", "서버 응답 HTTP 501", 501, false, false},
        {"400 non-text error", 400, R"({"error": 5})", "서버 응답 HTTP 400", 400, false, false},
        {"200 HTML", 200, "<html></html>", "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)", 200, false,
         false},
        {"200 array", 200, "[1]", "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)", 200, false, false},
        {"200 empty", 200, "", "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)", 200, false, false},
        {"200 BOM", 200, "\xEF\xBB\xBF{}", "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)", 200, false,
         false},
        {"200 deep", 200, std::string(100000, '[') + std::string(100000, ']'),
         "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)", 200, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler holds c by reference, which is sound because the server is destroyed at the
        // end of each pass.
        ReplyServer server([&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            // Gives the redirect a target, so that a client that followed it would end with
            // another outcome than the row states.
            if (c.status == 302)
                response.set_header("Location", "http://127.0.0.1:9/elsewhere");
            response.set_content(c.body, "application/json");
        });
        auto failure = failure_of(server);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, c.message);
        EXPECT_EQ(failure->status, c.failure_status);
        EXPECT_EQ(failure->transient, c.transient);
        // Compares two booleans, so the row fails both when Unpaired is missing and when it turns
        // up unexpectedly.
        EXPECT_EQ(failure->kind == "Unpaired", c.unpaired);
        EXPECT_EQ(server.received().size(), 1u) << "exactly one request, nothing followed";
    }
}

// The first body is 9 bytes over the cap. Cut at the cap it has lost its closing quote and brace,
// so it fails as an unreadable 200 reply. The second body is exactly as long as the cap and must
// arrive whole, which makes the limit inclusive.
TEST_F(ApiClient, ASuccessBodyOverTheCapIsReadOnlyToTheCap)
{
    std::string huge = "{\"a\": \"" + std::string(collector::API_SUCCESS_CAP, 'x') + "\"}";
    ReplyServer server(reply(200, huge));
    auto failure = failure_of(server);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 200);

    // The text around the filler takes 7 bytes in front and 2 behind, so a filler of the cap minus
    // 9 gives a body of exactly the cap.
    std::string exact = "{\"a\": \"" + std::string(collector::API_SUCCESS_CAP - 9, 'x') + "\"}";
    ASSERT_EQ(exact.size(), collector::API_SUCCESS_CAP);
    ReplyServer fits(reply(200, exact));
    EXPECT_EQ(Api(fits.origin(), TOKEN).post("/agent/v1/x", Json::object())["a"].get<std::string>().size(),
              collector::API_SUCCESS_CAP - 9);
}

// The handler stalls for up to 500 steps of 10 ms, about 5 s, while the client may wait 400 ms.
// The bound of 2500 ms leaves room for a slow machine and still lies well below the stall, so it
// shows that the client gave up by itself.
TEST_F(ApiClient, AStalledServerTimesOutWithinTheLimit)
{
    // Declared before the server, because the handler refers to it and may still be running while
    // the server shuts down.
    std::atomic<bool> release{false};
    ReplyServer server([&](const httplib::Request&, httplib::Response& response) {
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.set_content("{}", "application/json");
    });
    auto started = std::chrono::steady_clock::now();
    auto failure = failure_of(server, std::chrono::milliseconds(400));
    auto took = std::chrono::steady_clock::now() - started;
    // Lets the handler leave its loop early. Otherwise the server's destructor would wait for the
    // rest of the stall.
    release = true;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "서버에 연결하지 못했습니다(시간 초과)");
    EXPECT_EQ(failure->status, 0);
    EXPECT_TRUE(failure->transient);
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// The probe supplies a port number that was free a moment ago, and the inner scope ends the probe
// before the post. No HTTP reply exists in this case, hence status 0.
TEST_F(ApiClient, AClosedPortIsRefused)
{
    int port;
    {
        test_support::LoopbackServer probe;
        port = probe.port();
    }
    try {
        Api("http://127.0.0.1:" + std::to_string(port), TOKEN).post("/agent/v1/x", Json::object());
        ADD_FAILURE() << "no failure";
    } catch (const ApiError& error) {
        EXPECT_EQ(std::string(error.what()), "서버에 연결하지 못했습니다(연결 거부)");
        EXPECT_EQ(error.status(), 0);
        EXPECT_TRUE(error.transient());
    }
}

// The constructor itself throws, before a request could be made. The second address has the right
// domain but plain http, which is accepted for loopback hosts and not for this one.
TEST_F(ApiClient, AnOriginOutsideTheAllowedOnesIsABadValue)
{
    EXPECT_THROW(Api("https://evil.example", TOKEN), collector::BadValue);
    EXPECT_THROW(Api("http://agent.norvell.example"), collector::BadValue);
}

// Causes with a fixed text ignore the detail x. The tls cause puts its third argument in brackets
// and falls back to SSLError without one. The cause other shows the message itself, cut to 100
// characters, so 150 letters become 100. An empty message from a standard exception gives the word
// Error.
TEST(Reason, NamesEachFailureShortly)
{
    using Cause = collector::ConnectionError::Cause;
    // reason takes an exception_ptr, so the argument is thrown and caught again. The generic
    // parameter keeps the exact type, where a base class parameter would slice it.
    auto of = [](auto failure) {
        try {
            throw failure;
        } catch (...) {
            return collector::reason(std::current_exception());
        }
    };
    EXPECT_EQ(of(collector::ConnectionError(Cause::timeout, "x")), "시간 초과");
    EXPECT_EQ(of(collector::ConnectionError(Cause::unresolved, "x")), "주소를 찾지 못함(인터넷 연결 확인)");
    EXPECT_EQ(of(collector::ConnectionError(Cause::certificate, "x")), "보안 인증서 확인 실패");
    EXPECT_EQ(of(collector::ConnectionError(Cause::tls, "x", "WRONG_VERSION_NUMBER")),
              "보안 연결 실패(WRONG_VERSION_NUMBER)");
    EXPECT_EQ(of(collector::ConnectionError(Cause::tls, "x")), "보안 연결 실패(SSLError)");
    EXPECT_EQ(of(collector::ConnectionError(Cause::refused, "x")), "연결 거부");
    EXPECT_EQ(of(collector::ConnectionError(Cause::dropped, "x")), "연결 끊김");
    EXPECT_EQ(of(collector::ConnectionError(Cause::other, std::string(150, 'n'))), std::string(100, 'n'));
    EXPECT_EQ(of(std::runtime_error("")), "Error");
    EXPECT_EQ(of(collector::Refused("허용 밖 주소로 넘어가려 해 멈춤(evil.example)")),
              "허용 밖 주소로 넘어가려 해 멈춤(evil.example)");
}

} // namespace

namespace {

// Connections that break under the client: every one is "no reply", transient, status 0.
TEST_F(ApiClient, BrokenConnectionsAreConnectionFailures)
{
    struct Case
    {
        const char* name;
        sandbox_server::Reply reply;
    };
    // The filler of 4000 bytes makes the reply far longer than the cut after 100, so the
    // connection breaks well before its end.
    auto make = [](sandbox_server::ReplyKind kind, bool reset, std::optional<std::size_t> cut) {
        sandbox_server::Reply reply;
        reply.kind = kind;
        reply.reset = reset;
        reply.cut_after = cut;
        reply.json = Json{{"ok", true}, {"filler", std::string(4000, 'x')}};
        return reply;
    };
    Case cases[] = {
        {"closed without a reply", make(sandbox_server::ReplyKind::drop, false, std::nullopt)},
        {"reset without a reply", make(sandbox_server::ReplyKind::drop, true, std::nullopt)},
        {"body cut short", make(sandbox_server::ReplyKind::json, false, 100)},
        {"reset in mid-body", make(sandbox_server::ReplyKind::json, true, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_server::Options options;
        // The path * with an empty list of request numbers makes the rule answer the request
        // without naming its path or its turn.
        options.rules = {sandbox_server::Rule{"*", {}, c.reply}};
        sandbox_server::SandboxServer server(options);
        try {
            Api(server.origin(), TOKEN).post("/agent/v1/hello", Json::object(), std::chrono::seconds(5));
            ADD_FAILURE() << "no failure";
        } catch (const ApiError& error) {
            // A reply that breaks off counts as a lost connection and not as unreadable JSON, even
            // where part of it had arrived. That keeps it transient, so a caller may send the
            // request again.
            EXPECT_EQ(std::string(error.what()), "서버에 연결하지 못했습니다(연결 끊김)");
            EXPECT_EQ(error.status(), 0);
            EXPECT_TRUE(error.transient());
        }
    }
}

} // namespace
