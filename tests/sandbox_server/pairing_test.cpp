/*
 * Tests pairing over HTTP: trading a code for a device token, refusing malformed requests, and
 * requiring that token on the other paths. Each test runs its own SandboxServer, so codes and
 * devices do not carry over from one test to the next. Requests go through an AgentClient, while
 * the server object is asked directly for its current code and its device list, to confirm what a
 * reply claims. Tests about later steps call pair_device to get a token without going through the
 * pairing request.
 */
#include <regex>

#include <gtest/gtest.h>

#include "agent_client.hpp"

namespace {

using sandbox_server::Json;
using sandbox_server::Options;
using sandbox_server::SandboxServer;
using sandbox_test::AgentClient;
using sandbox_test::pair_body;

Options with_code(std::string code, bool reusable = false)
{
    Options options;
    options.code = std::move(code);
    options.reusable_code = reusable;
    return options;
}

TEST(Pairing, TheCodeGivesAFreshTokenOnceAndIsThenReplaced)
{
    SandboxServer server(with_code("12345678"));
    AgentClient agent(server);

    auto first = agent.post("/agent/v1/pair", pair_body("12345678"));
    ASSERT_EQ(first.status, 200) << first.body;
    // `reply` refers into `first`, which has to stay alive for the comparisons with the second
    // pairing further down.
    const Json& reply = *first.json;
    EXPECT_TRUE(std::regex_match(reply["token"].get<std::string>(), std::regex("[A-Za-z0-9_-]{43}")));
    EXPECT_EQ(reply["device"]["label"], "사무실 PC");
    EXPECT_FALSE(reply["device"]["id"].get<std::string>().empty());
    EXPECT_EQ(reply["collector"], "pc");
    EXPECT_EQ(reply["pending"], false);
    // The names are gathered in the order the reply holds them, so this checks the member order as
    // well as the exact set.
    std::vector<std::string> keys;
    for (const auto& item : reply.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "device", "collector", "pending"}));

    // Used once, the code is gone; the fresh one pairs another device with another token.
    auto again = agent.post("/agent/v1/pair", pair_body("12345678"));
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.error_text(), "연결 코드가 맞지 않거나 이미 쓰였습니다. 사이트에서 새 코드를 만들어 주세요.");
    std::string fresh = server.pairing_code();
    // Stops here if the code was not replaced, since the pairing below would then prove nothing.
    ASSERT_NE(fresh, "12345678");
    auto second = agent.post("/agent/v1/pair", pair_body(fresh, "집 PC"));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE((*second.json)["token"], reply["token"]);
    EXPECT_NE((*second.json)["device"]["id"], reply["device"]["id"]);
    EXPECT_EQ(server.devices().size(), 2u);
}

TEST(Pairing, AReusableCodeKeepsWorkingAndRefreshReplacesIt)
{
    SandboxServer server(with_code("24681357", true));
    AgentClient agent(server);
    // The same code is accepted twice here, where a code for single use would answer 403 the
    // second time.
    EXPECT_EQ(agent.post("/agent/v1/pair", pair_body("24681357")).status, 200);
    EXPECT_EQ(agent.post("/agent/v1/pair", pair_body("24681357")).status, 200);

    std::string fresh = server.refresh_code();
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9]{8}")));
    // Even a reusable code ends when it is refreshed, and the new one works in its place.
    EXPECT_EQ(agent.post("/agent/v1/pair", pair_body("24681357")).status, 403);
    EXPECT_EQ(agent.post("/agent/v1/pair", pair_body(fresh)).status, 200);
}

TEST(Pairing, RefusesBadRequestsWithAKoreanError)
{
    struct Case
    {
        const char* name;
        Json body;
        int status;
    };
    Json number_code = pair_body("x");
    // Replacing the value keeps `code` as the first member, so its type is the one thing wrong
    // with this body.
    number_code["code"] = 12345678;
    Json no_label = Json{{"code", "12345678"}};
    Json swapped = Json{{"label", "PC"}, {"code", "12345678"}};
    const Case cases[] = {
        {"another code", pair_body("87654321"), 403},
        {"hyphenated code, not normalised", pair_body("1234-5678"), 400},
        {"seven digits", pair_body("1234567"), 400},
        {"Arabic-Indic digits", pair_body("١٢٣٤٥٦٧٨"), 400},
        {"code as a number", number_code, 400},
        {"no label", no_label, 400},
        {"members out of order", swapped, 400},
        {"empty label", pair_body("12345678", ""), 400},
        {"41-character label", pair_body("12345678", std::string(41, 'a')), 400},
    };
    // The code is reusable so that it is still valid for the 40-character label after the table
    // has run.
    SandboxServer server(with_code("12345678", true));
    AgentClient agent(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = agent.post("/agent/v1/pair", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(reply.error_text().empty()) << reply.body;
    }
    // None of the refused requests may have left a device behind.
    EXPECT_TRUE(server.devices().empty());
    // A label of 40 Korean characters is at the limit, not over it.
    std::string forty;
    // Each of these characters takes three bytes in UTF-8, so the label is 120 bytes long and
    // passes only if the limit counts characters.
    for (int i = 0; i < 40; ++i)
        forty += "가";
    EXPECT_EQ(agent.post("/agent/v1/pair", pair_body("12345678", forty)).status, 200);
}

TEST(Pairing, EveryOtherPathNeedsTheTokenOfAPairedDevice)
{
    SandboxServer server;
    auto device = server.pair_device();
    const char* paths[] = {"/agent/v1/hello", "/agent/v1/forget", "/agent/v1/next", "/agent/v1/report"};
    // The altered first character must differ from the real one, which is random.
    const std::string altered = (device.token[0] == 'A' ? "B" : "A") + device.token.substr(1);
    // In turn: no Authorization header, a token of the right length with a wrong first character,
    // and the real token with one character too many, which a comparison by prefix would let
    // through.
    const std::string tokens[] = {"", altered, device.token + "x"};
    for (const char* path : paths)
        for (const std::string& token : tokens) {
            SCOPED_TRACE(std::string(path) + " with token '" + token + "'");
            AgentClient agent(server, token);
            auto reply = agent.post(path, Json::object());
            EXPECT_EQ(reply.status, 401);
            // Must hold before the reply is dereferenced below; ASSERT leaves the test if the body
            // was not JSON.
            ASSERT_TRUE(reply.json) << reply.body;
            EXPECT_EQ((*reply.json)["unpaired"], true);
            EXPECT_FALSE(reply.error_text().empty());
        }
    // Only a bearer token counts.
    AgentClient agent(server);
    // The token itself is right but is sent without the Bearer prefix, so it must be refused.
    auto basic =
        agent.post_bytes("/agent/v1/hello", "{}", {{"X-Collector-Version", "1.1.0"}, {"Authorization", device.token}});
    EXPECT_EQ(basic.status, 401);
}

TEST(Pairing, HelloTellsTheStateAndForgetEndsThePairing)
{
    Options options;
    options.collector = "server";
    options.pending = true;
    options.min_version = "1.0.5";
    options.latest_version = "1.2.0";
    SandboxServer server(options);
    auto device = server.pair_device();
    AgentClient agent(server, device.token);

    auto hello = agent.post("/agent/v1/hello", Json::object());
    ASSERT_EQ(hello.status, 200) << hello.body;
    // Comparing the raw text pins the member order, the compact form and a null lastRun before any
    // run has taken place.
    EXPECT_EQ(hello.body,
              R"({"collector":"server","pending":true,"minVersion":"1.0.5","latestVersion":"1.2.0","lastRun":null})");
    // The hello body must be empty: an unknown member is refused with 400 even though the token is
    // valid.
    EXPECT_EQ(agent.post("/agent/v1/hello", Json{{"extra", 1}}).status, 400);

    auto forget = agent.post("/agent/v1/forget", Json::object());
    EXPECT_EQ(forget.status, 200);
    EXPECT_TRUE(server.devices().empty());
    // The client still sends its old token, which must now be answered like that of a device that
    // was not paired.
    auto after = agent.post("/agent/v1/hello", Json::object());
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ((*after.json)["unpaired"], true);
}

} // namespace
