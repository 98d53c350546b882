/*
 * Checks that the sandbox server can be told to misbehave in exact ways. Rules written as JSON are
 * parsed, given to a running server, and matched by path and by the number of the request. The
 * client then compares the reply it got, or the broken connection, with what the rule asked for.
 * The first tests cover reading whole scenario files and the messages for mistakes in them.
 * Request numbers run on within one server, so the order of the calls in a test decides which rule
 * applies.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_client.hpp"
#include "collector/text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using sandbox_server::Json;
using sandbox_server::Options;
using sandbox_server::ReplyKind;
using sandbox_server::Rule;
using sandbox_server::SandboxServer;
using sandbox_test::AgentClient;

// Goes through the same parser as a rule in a scenario file, so these tests cover that form too. A
// mistake in the text throws and fails the test.
Rule rule(const char* text)
{
    return sandbox_server::parse_rule(Json::parse(text));
}

// Turns the exception into text so a table of cases can compare it. A scenario that is wrongly
// accepted gives "no error", which matches none of the expected messages.
std::string error_of(const Json& scenario)
{
    Options options;
    try {
        sandbox_server::apply_scenario(scenario, options);
    } catch (const sandbox_server::ScenarioError& error) {
        return error.what();
    }
    return "no error";
}

TEST(ScenarioFile, TheExampleSetsTheServerUp)
{
    Options options;
    sandbox_server::load_scenario(std::filesystem::path(ZELVANE_SANDBOX_SCENARIOS) / "example.json", options);
    EXPECT_EQ(options.code, "12345678");
    EXPECT_TRUE(options.reusable_code);
    EXPECT_EQ(options.rounds, 3);
    ASSERT_FALSE(options.rules.empty());
    EXPECT_EQ(options.rules[0].path, "/agent/v1/next");
    EXPECT_EQ(options.rules[0].at, std::vector<int>{1});
    EXPECT_EQ(options.rules[0].reply.kind, ReplyKind::wait);

    SandboxServer server(options);
    auto device = server.pair_device();
    AgentClient agent(server, device.token);
    // The file's first rule names request 1 of this path, so the very first start is told to wait
    // instead of getting a round.
    auto first =
        agent.post("/agent/v1/next", Json{{"startId", "0123456789abcdef0123456789abcdef"}, {"scheduleReady", true}});
    EXPECT_EQ(first.body, R"({"wait":2})");
}

TEST(ScenarioFile, AMistakeIsNamedWithItsPlace)
{
    struct Case
    {
        const char* scenario;
        const char* error;
    };
    // Each message opens with the path to the faulty value, with indexes counted from 0. In "at":
    // [1, 0] the 1 is allowed and the 0 is not, so the place is at[1].
    const Case cases[] = {
        {R"({"round": 2})", "scenario.round: 모르는 항목입니다"},
        {R"({"rounds": 0})", "scenario.rounds: 1에서 10000 사이의 정수여야 합니다"},
        {R"({"rounds": [[], 3]})", "scenario.rounds[1]: 작업의 배열이어야 합니다"},
        {R"({"code": "1234-5678"})", "scenario.code: 숫자 8자리여야 합니다"},
        {R"({"rules": [{"path": "/x", "reply": {"kind": "wat"}}]})",
         "scenario.rules[0].reply.kind: 모르는 값입니다: wat"},
        {R"({"rules": [{"path": "next", "reply": {}}]})",
         "scenario.rules[0].path: \"/\"로 시작하거나 \"*\"여야 합니다"},
        {R"({"rules": [{"path": "/x", "at": [1, 0], "reply": {}}]})",
         "scenario.rules[0].at[1]: 1에서 1000000000 사이의 정수여야 합니다"},
        {R"({"rules": [{"path": "/x"}]})", "scenario.rules[0].reply: 없습니다"},
        {R"({"rules": [{"path": "/x", "reply": {"kind": "wait", "ok": true}}]})",
         "scenario.rules[0].reply.ok: kind가 \"done\"일 때만 씁니다"},
        {R"({"rules": [{"path": "/x", "reply": {"delay": 5}}]})", "scenario.rules[0].reply.delay: 모르는 항목입니다"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(error_of(Json::parse(c.scenario)), c.error);
    }

    test_support::TempDir dir;
    Options options;
    // A file that cannot be opened and one that is not JSON both raise ScenarioError, the type a
    // caller already handles for wrong contents.
    EXPECT_THROW(sandbox_server::load_scenario(dir / "missing.json", options), sandbox_server::ScenarioError);
    std::ofstream(dir / "broken.json") << "{\"rounds\": ";
    EXPECT_THROW(sandbox_server::load_scenario(dir / "broken.json", options), sandbox_server::ScenarioError);
}

// The server is declared first because pairing and the client both need it. Pairing here does not
// count as a request: the redirect test finds just one after a single hello.
class Scripted : public ::testing::Test
{
protected:
    Scripted() : device(server.pair_device()), agent(server, device.token) {}

    sandbox_test::Exchange hello() { return agent.post("/agent/v1/hello", Json::object()); }

    SandboxServer server;
    sandbox_server::PairedDevice device;
    AgentClient agent;
};

// Five calls of hello meet two rules: numbers 2 and 3 get the 503, number 5 gets the 429, and 1
// and 4 fall through to the real handler.
TEST_F(Scripted, ARuleAnswersOnlyTheRequestsItNames)
{
    server.script(rule(R"({"path": "/agent/v1/hello", "at": [2, 3], "reply": {"kind": "status", "status": 503,
                           "error": "점검 중입니다"}})"));
    // This rule takes a single number where the one above takes a list, and its path matches any
    // request. Without an error text the body is an empty object.
    server.script(rule(R"({"path": "*", "at": 5, "reply": {"kind": "status", "status": 429}})"));
    EXPECT_EQ(hello().status, 200);
    auto second = hello();
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, R"({"error":"점검 중입니다"})");
    EXPECT_EQ(hello().status, 503);
    EXPECT_EQ(hello().status, 200);
    auto fifth = hello();
    EXPECT_EQ(fifth.status, 429);
    EXPECT_EQ(fifth.body, "{}");
    server.clear_rules();
    EXPECT_EQ(hello().status, 200);

    // A scripted reply stands in for everything, the token check included.
    server.script(rule(R"({"path": "/agent/v1/report", "reply": {"kind": "json", "json": {"accepted": true}}})"));
    // The real handler would have to look at this token; a 200 shows that the rule answered first.
    AgentClient stranger(server, "no-such-token-at-all-but-long-enough-000000");
    EXPECT_EQ(stranger.post("/agent/v1/report", Json::object()).status, 200);
}

TEST_F(Scripted, EachKindOfReplyHasItsShape)
{
    struct Case
    {
        const char* reply;
        int status;
        const char* body;
        const char* content_type;
    };
    // Bodies are compared as exact text, so the order of members counts as well. Some replies are
    // wrong on purpose, such as a wait given as text or a done that is 1 instead of true: they
    // must go out just as written, so that an agent can be tested against them.
    const Case cases[] = {
        {R"({"kind": "status", "status": 401, "unpaired": true, "error": "연결이 끊겼습니다"})", 401,
         R"({"unpaired":true,"error":"연결이 끊겼습니다"})", "application/json"},
        {R"({"kind": "json", "json": [1, "둘"]})", 200, R"([1,"둘"])", "application/json"},
        {R"({"kind": "raw", "body": "<html>점검</html>"})", 200, "<html>점검</html>", "text/html; charset=utf-8"},
        {R"({"kind": "raw", "status": 502, "body": "", "contentType": "text/plain"})", 502, "", "text/plain"},
        {R"({"kind": "wait", "seconds": 100})", 200, R"({"wait":100})", "application/json"},
        {R"({"kind": "wait", "seconds": "3"})", 200, R"({"wait":"3"})", "application/json"},
        {R"({"kind": "busy", "retry": 2, "message": "다른 PC가 수집 중"})", 200,
         R"({"busy":true,"retry":2,"message":"다른 PC가 수집 중"})", "application/json"},
        {R"({"kind": "gone"})", 200, R"({"gone":true})", "application/json"},
        {R"({"kind": "done", "message": "끝", "ok": true, "update": true})", 200,
         R"({"done":true,"message":"끝","ok":true,"update":true})", "application/json"},
        {R"({"kind": "done", "members": {"done": 1, "receipt": [1]}})", 200, R"({"done":1,"receipt":[1]})",
         "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // The rules have no request number and would go on matching, so the previous case's rule
        // is removed first.
        server.clear_rules();
        // The joined text is a temporary that lives until the end of this statement, long enough
        // for the parser to read it.
        server.script(rule((std::string(R"({"path": "/agent/v1/next", "reply": )") + c.reply + "}").c_str()));
        auto reply = agent.post("/agent/v1/next", Json::object());
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        auto type = reply.headers.find("Content-Type");
        // Fatal, since the next line reads through the iterator.
        ASSERT_NE(type, reply.headers.end());
        EXPECT_EQ(type->second, c.content_type);
    }
}

TEST_F(Scripted, ARedirectIsAnsweredNotFollowed)
{
    server.script({.path = "/agent/v1/hello",
                   .reply = {.kind = ReplyKind::redirect, .location = "https://elsewhere.example/agent/v1/hello"}});
    auto reply = hello();
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers.find("Location")->second, "https://elsewhere.example/agent/v1/hello");
    // One recorded request shows that the client stopped at the 302 and did not try again.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Scripted, OversizedRepliesHaveExactlyTheirSize)
{
    // 9437184 bytes is 9 MiB. Without a fill the padding still forms a valid JSON object, so only
    // the size can be a reason to reject it.
    server.script(rule(R"({"path": "/agent/v1/hello", "at": 1, "reply": {"kind": "oversize", "bytes": 9437184}})"));
    server.script(rule(R"({"path": "/agent/v1/hello", "at": 2, "reply": {"kind": "oversize", "bytes": 100000,
                           "fill": "junk"}})"));
    auto json = hello();
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body.size(), 9437184u);
    EXPECT_TRUE(json.json && json.json->is_object());
    auto junk = hello();
    EXPECT_EQ(junk.body.size(), 100000u);
    // The junk fill is not JSON, and the check below shows that its first 16 bytes do not come
    // through valid_utf8 unchanged.
    EXPECT_FALSE(junk.json);
    EXPECT_NE(collector::valid_utf8(junk.body.substr(0, 16)), junk.body.substr(0, 16));
}

TEST_F(Scripted, ABrokenConnectionLeavesNoUsableReply)
{
    // Four ways to lose a reply: closed without an answer, reset, cut after 10 bytes, and cut and
    // reset halfway through a large body. The client must report an error in each case, even where
    // part of the reply had arrived.
    const char* replies[] = {
        R"({"kind": "drop"})",
        R"({"kind": "drop", "reset": true})",
        R"({"cutAfter": 10})",
        R"({"kind": "oversize", "bytes": 1000000, "cutAfter": 500000, "reset": true})",
    };
    // Clearing the rules does not restart the count of requests. Each turn makes two calls, one
    // broken and one real, so the rules are set for requests 1, 3, 5 and 7.
    int nth = 1;
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        server.clear_rules();
        server.script(rule(
            (R"({"path": "/agent/v1/hello", "at": )" + std::to_string(nth) + R"(, "reply": )" + reply + "}").c_str()));
        auto broken = hello();
        EXPECT_NE(broken.error, httplib::Error::Success);
        EXPECT_EQ(broken.status, 0);
        ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(nth));
        // The server records the request although no complete reply left it, with 0 for the
        // status.
        EXPECT_EQ(server.requests().back().status, 0);
        // The server itself goes on: the next request gets the real reply.
        EXPECT_EQ(hello().status, 200);
        nth += 2;
    }
}

TEST_F(Scripted, DelayedAndDrippingRepliesArriveWhole)
{
    // This is request 1 and matches no rule; its body is the reference for requests 2 and 3.
    std::string plain = hello().body;
    server.script(rule(R"({"path": "/agent/v1/hello", "at": 2, "reply": {"delayMs": 200}})"));
    server.script(rule(R"({"path": "/agent/v1/hello", "at": 3, "reply": {"dripBytes": 16, "dripMs": 10}})"));

    auto started = std::chrono::steady_clock::now();
    auto delayed = hello();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(delayed.body, plain);

    // The clock starts again so that the 200 ms delay is not counted towards the dripping. A body
    // of 100 bytes, for example, has 100 / 16 = 6 whole pieces and must take at least 60 ms.
    started = std::chrono::steady_clock::now();
    auto dripped = hello();
    // The head is dripped too, so there are at least as many pauses as whole pieces of the body.
    EXPECT_GE(std::chrono::steady_clock::now() - started, plain.size() / 16 * 10ms);
    EXPECT_EQ(dripped.status, 200);
    EXPECT_EQ(dripped.body, plain);
}

TEST_F(Scripted, AScriptedEndClosesTheRunOnTheServer)
{
    auto round =
        agent.post("/agent/v1/next", Json{{"startId", "0123456789abcdef0123456789abcdef"}, {"scheduleReady", false}});
    ASSERT_EQ(round.status, 200);
    // The start was request 1 of this path, so the rule meets the upload. Its empty results would
    // not fit the round, but the scripted reply comes before that check.
    server.script(rule(R"({"path": "/agent/v1/next", "at": 2, "reply": {"kind": "done", "ok": true}})"));
    auto done =
        agent.post("/agent/v1/next", Json{{"runId", (*round.json)["runId"]}, {"round", 1}, {"results", Json::array()}});
    EXPECT_EQ(done.body, R"({"done":true,"ok":true})");
    EXPECT_EQ(server.runs().at(0).outcome, "done");
    // The run keeps the scripted reply as its last one, just as it would a real closing reply.
    EXPECT_EQ(server.runs().at(0).final_reply, *done.json);
}

TEST(ScriptedStop, StoppingEndsAHeldReplyAtOnce)
{
    // Held by pointer so that the test can destroy the server while a request is still waiting.
    auto server = std::make_unique<SandboxServer>();
    server->script({.path = "/agent/v1/hello", .reply = {.delay = 600s}});
    sandbox_test::Exchange reply;
    // The thread writes reply, and the test reads it only after join, so no lock is needed.
    std::thread client([&] {
        AgentClient agent(*server);
        reply = agent.post("/agent/v1/hello", Json::object());
    });
    auto until = std::chrono::steady_clock::now() + 10s;
    // Waits until the request has reached the server, otherwise stopping would hit an idle one.
    // The limit of 10 seconds keeps a lost request from hanging the loop.
    while (server->requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->requests().size(), 1u);

    auto started = std::chrono::steady_clock::now();
    server.reset();
    client.join();
    // Five seconds is well under both the 600-second delay and the client's own read timeout of 10
    // seconds, so it must be the stopping that ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(reply.error, httplib::Error::Success);
}

} // namespace
