/*
 * Posts reports to a server running in the test process and checks both the HTTP answer and what
 * the server stored. The helper functions build bodies that the cases then bend in one respect at
 * a time. Accepted reports must be echoed by id and kept in order, while refused ones must give a
 * 400 with an error text and leave the store empty.
 */
#include <gtest/gtest.h>

#include "agent_client.hpp"

namespace {

using sandbox_server::Json;
using sandbox_server::SandboxServer;
using sandbox_test::AgentClient;

constexpr const char* RUN_ID = "0123456789abcdef0123456789abcdef";
// The milliseconds matter: a case below sends the same time without them and must be refused.
constexpr const char* STAMP = "2024-05-01T00:00:01.250+00:00";

// Without a key the body holds just the id and the time, and value is ignored.
Json report(const std::string& id, const char* key = nullptr, Json value = nullptr)
{
    Json body;
    body["reportId"] = id;
    body["reportedAt"] = STAMP;
    if (key)
        body[key] = std::move(value);
    return body;
}

// The three arguments are not checked against each other, so a case can build a contradiction,
// such as "cancelled" with no finishedAt. A final object gets the same stamp in finishedAt and
// updatedAt, which the server requires.
Json run_object(const char* status, const char* phase, bool final)
{
    Json run;
    run["id"] = RUN_ID;
    run["startedAt"] = STAMP;
    run["updatedAt"] = STAMP;
    if (final)
        run["finishedAt"] = STAMP;
    run["status"] = status;
    run["phase"] = phase;
    run["counts"] = Json{{"completed", 4}};
    return run;
}

class Reports : public ::testing::Test
{
protected:
    Reports() : device(server.pair_device()), agent(server, device.token) {}

    // The order of these members matters: device comes from pairing with server, and agent needs
    // both the server and the device's token.
    SandboxServer server;
    sandbox_server::PairedDevice device;
    AgentClient agent;
};

TEST_F(Reports, EachReportIsAcknowledgedByItsOwnId)
{
    const Json bodies[] = {
        report("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", "run", run_object("running", "prepare", false)),
        report("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2", "run", run_object("partial", "complete", true)),
        report("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3", "receipt", Json{{"receiptId", "r-1"}, {"newPosts", 2}}),
        report("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa4"),
    };
    for (const Json& body : bodies) {
        SCOPED_TRACE(body.dump());
        auto reply = agent.post("/agent/v1/report", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // Comparing the raw text pins the order of the members and the spacing as well as the
        // values.
        EXPECT_EQ(reply.body, R"({"accepted":true,"reportId":")" + body["reportId"].get<std::string>() + R"("})");
    }
    auto stored = server.reports();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2], bodies[2]);
}

TEST_F(Reports, AMalformedReportIsRefusedAndNotKept)
{
    Json wrong_counts = run_object("running", "collect", false);
    wrong_counts["counts"] = Json{{"completed", -1}};
    Json late_finish = run_object("failed", "complete", true);
    // updatedAt stays at 00:00:01.250, so the two times now differ by 750 ms.
    late_finish["finishedAt"] = "2024-05-01T00:00:02.000+00:00";
    Json both = report("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "run", run_object("running", "upload", false));
    // The added receipt is empty, yet its presence beside run is what this case is about.
    both["receipt"] = Json::object();
    struct Case
    {
        const char* name;
        Json body;
    };
    const Case cases[] = {
        {"id in upper case", report("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB")},
        {"id with hyphens", report("bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb")},
        {"time without milliseconds",
         Json{{"reportId", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}, {"reportedAt", "2024-05-01T00:00:01+00:00"}}},
        {"running yet complete",
         report("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "run", run_object("running", "complete", false))},
        {"final object without finishedAt",
         report("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "run", run_object("cancelled", "complete", false))},
        {"finishedAt apart from updatedAt", report("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "run", late_finish)},
        {"negative count", report("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "run", wrong_counts)},
        {"both run and receipt", both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = agent.post("/agent/v1/report", c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_FALSE(reply.error_text().empty());
    }
    // Checked once after the loop, so a report stored by any one of the cases would show here.
    EXPECT_TRUE(server.reports().empty());
}

} // namespace
