/*
 * Plays the agent's side of a collection against a sandbox server running in the same process. A
 * test starts a run, uploads a result for each task of the round it was handed, and gets the next
 * round or the closing reply. It then compares the replies with what the server recorded in
 * runs(). The run id and round number of each reply go into the next upload, so the requests of a
 * run have to follow one another in order.
 */
#include <set>

#include <gtest/gtest.h>

#include "agent_client.hpp"
#include "collector/address_policy.hpp"

namespace {

using sandbox_server::Json;
using sandbox_server::Options;
using sandbox_server::SandboxServer;
using sandbox_test::AgentClient;
using sandbox_test::failed_result;
using sandbox_test::read_result;

// A start id of 24 characters with mixed case, a hyphen and an underscore. Other tests use 32
// lower-case hex digits, so both forms of id are exercised.
constexpr const char* START_ID = "Abc-def_ghiJKLmnoPQRstu0";

// The text depends only on the address, so the same page can be built again later and compared
// with what the server unpacked.
std::string page_text(const std::string& url)
{
    return "<div class=\"se-main-container\">이벤트 안내 — " + url + "</div>";
}

// Members are declared in the order they depend on each other: the device is paired with the
// server, and the agent uses the origin of one and the token of the other. Destruction runs
// backwards, so the client goes before the server it talks to.
class CollectionRun : public ::testing::Test
{
protected:
    explicit CollectionRun(Options options = {}) : server(std::move(options)), device(server.pair_device())
    {
        // Built in the body because the token is known only once the device has been paired.
        agent.emplace(server, device.token);
    }

    sandbox_test::Exchange next(const Json& body) { return agent->post("/agent/v1/next", body); }

    // The status check does not stop the test, and a reply that is not JSON comes back as null.
    // Calling this twice with the same id repeats the start; a different id asks for a new run.
    Json start(const std::string& id = START_ID)
    {
        auto reply = next(Json{{"startId", id}, {"scheduleReady", false}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json.value_or(Json());
    }

    // Takes the run id and round from the server's own reply, so an upload is right by default and
    // a test spoils only the part it is about.
    static Json upload(const Json& round, Json results)
    {
        Json body;
        body["runId"] = round["runId"];
        body["round"] = round["round"];
        body["results"] = std::move(results);
        return body;
    }

    // Every task of the round read, in order.
    static Json all_read(const Json& round)
    {
        Json results = Json::array();
        for (const Json& task : round["tasks"])
            results.push_back(read_result(task["url"].get<std::string>(), page_text(task["url"].get<std::string>())));
        return results;
    }

    SandboxServer server;
    sandbox_server::PairedDevice device;
    std::optional<AgentClient> agent;
};

// The default options give two rounds of three tasks, which is where the summary's 2 rounds and 6
// pages come from.
TEST_F(CollectionRun, TwoRoundsOfBlogTasksThenDoneWithSummaryAndReceipt)
{
    Json first = start();
    ASSERT_TRUE(first["runId"].is_string());
    EXPECT_EQ(first["round"], 1);
    ASSERT_EQ(first["tasks"].size(), 3u);
    // Collects the addresses of both rounds; a repeated one would leave fewer than 3 + 3 = 6
    // entries.
    std::set<std::string> urls;
    for (const Json& task : first["tasks"]) {
        EXPECT_TRUE(collector::naver_ok(task["url"])) << task;
        urls.insert(task["url"].get<std::string>());
    }

    auto second_reply = next(upload(first, all_read(first)));
    ASSERT_EQ(second_reply.status, 200) << second_reply.body;
    Json second = *second_reply.json;
    EXPECT_EQ(second["runId"], first["runId"]);
    EXPECT_EQ(second["round"], 2);
    ASSERT_EQ(second["tasks"].size(), 3u);
    for (const Json& task : second["tasks"]) {
        EXPECT_TRUE(collector::naver_ok(task["url"])) << task;
        EXPECT_TRUE(collector::naver_ok(task["referer"])) << task;
        // Fatal, because the next two lines index both elements of the pair.
        ASSERT_TRUE(task["cut"].is_array() && task["cut"].size() == 2) << task;
        EXPECT_FALSE(task["cut"][0].get<std::string>().empty());
        EXPECT_FALSE(task["cut"][1].get<std::string>().empty());
        urls.insert(task["url"].get<std::string>());
    }
    EXPECT_EQ(urls.size(), 6u) << "no address is handed out twice";

    auto done = next(upload(second, all_read(second)));
    ASSERT_EQ(done.status, 200) << done.body;
    const Json& end = *done.json;
    EXPECT_EQ(end["done"], true);
    EXPECT_EQ(end["ok"], true);
    EXPECT_FALSE(end["message"].get<std::string>().empty());
    EXPECT_EQ(end["summary"], Json::parse(R"({"rounds":2,"pages":6,"read":6,"failed":0,"newPosts":3})"));
    EXPECT_EQ(end["handed"], false);
    EXPECT_EQ(end["receipt"]["runId"], first["runId"]);
    EXPECT_EQ(end["receipt"]["startId"], START_ID);

    auto runs = server.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, "done");
    EXPECT_EQ(runs[0].device_id, device.id);
    ASSERT_EQ(runs[0].rounds.size(), 2u);
    for (const auto& round : runs[0].rounds)
        for (const auto& result : round.results) {
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.text, page_text(result.url)) << "the server unpacks exactly what was packed";
        }

    // The finished run must also show up in a later hello, with the closing message as its note.
    auto hello = agent->post("/agent/v1/hello", Json::object());
    EXPECT_EQ(hello.json->at("lastRun")["ok"], true);
    EXPECT_EQ(hello.json->at("lastRun")["note"], end["message"]);
}

TEST_F(CollectionRun, AnUploadThatDoesNotMatchTheRoundIsRefusedAndChangesNothing)
{
    Json round = start();
    std::string first_url = round["tasks"][0]["url"].get<std::string>();
    std::string second_url = round["tasks"][1]["url"].get<std::string>();
    Json good = all_read(round);

    // Each change works on a fresh copy of the good results, so no case inherits the damage of
    // another.
    auto with = [&](auto change) {
        Json results = good;
        change(results);
        return results;
    };
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it.
    std::string invalid_utf8 = "\xC3\x28";
    struct Case
    {
        const char* name;
        Json results;
        std::string error;
    };
    // Each case breaks one thing, and the exact message shows which check refused it. After the
    // swap the first position holds the second address, so that is the one named. The cut gzip
    // keeps 12 bytes: the 10-byte header and 2 bytes of compressed data, enough to be recognised
    // as gzip but not to finish.
    const Case cases[] = {
        {"an address missing", with([](Json& r) { r.erase(0); }), "맡긴 주소의 결과가 빠졌습니다: " + first_url},
        {"two results swapped", with([](Json& r) { std::swap(r[0], r[1]); }),
         "1번째 결과가 맡긴 순서와 다릅니다: " + second_url},
        {"an address never assigned",
         with([](Json& r) { r.push_back(read_result("https://blog.naver.com/other", "x")); }),
         "맡기지 않은 주소의 결과가 있습니다: https://blog.naver.com/other"},
        {"gz not base64", with([](Json& r) { r[0]["gz"] = "H4sI!!!!"; }), "gz가 표준 base64가 아닙니다: " + first_url},
        {"gz base64 of plain text", with([](Json& r) { r[0]["gz"] = sandbox_test::base64("plain text"); }),
         "gz가 gzip이 아닙니다: " + first_url},
        {"gz cut short",
         with([](Json& r) { r[0]["gz"] = sandbox_test::base64(sandbox_test::gzip("글자").substr(0, 12)); }),
         "gzip이 중간에 끊겼습니다: " + first_url},
        {"two gzip members",
         with([](Json& r) { r[0]["gz"] = sandbox_test::base64(sandbox_test::gzip("a") + sandbox_test::gzip("b")); }),
         "gzip 한 덩어리 뒤에 바이트가 더 있습니다: " + first_url},
        {"text not UTF-8", with([&](Json& r) { r[0]["gz"] = sandbox_test::base64(sandbox_test::gzip(invalid_utf8)); }),
         "풀어낸 글이 UTF-8이 아닙니다: " + first_url},
        {"a failure without a reason", with([](Json& r) { r[0] = failed_result(r[0]["url"], 404, ""); }),
         "1번째 결과의 error가 비어 있거나 글자가 아닙니다: " + first_url},
        {"a failure with status 200", with([](Json& r) { r[0] = failed_result(r[0]["url"], 200, "HTTP 200"); }),
         "1번째 결과가 status 200인데 gz 없이 error만 있습니다: " + first_url},
        {"members out of order", with([](Json& r) {
             // The members and their values are all valid here; only their order is wrong, and the
             // server reports the order it received.
             r[0] = Json{{"status", 200}, {"url", r[0]["url"]}, {"gz", r[0]["gz"]}};
         }),
         "1번째 결과의 항목은 url, status, gz 또는 url, status, error 순서여야 합니다(받은 항목: status, url, gz)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases go to the same round, so a refusal that moved the run on would make the
        // following cases fail with another message.
        auto reply = next(upload(round, c.results));
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.error_text(), c.error);
    }

    // A page that could not be read is a proper result; the round goes on.
    Json with_failure = with([](Json& r) { r[2] = failed_result(r[2]["url"], 404, "HTTP 404"); });
    // The round is still open after the refusals above, so a proper upload for it is accepted and
    // leads to round 2.
    auto accepted = next(upload(round, with_failure));
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ((*accepted.json)["round"], 2);
    auto results = server.runs().at(0).rounds.at(0).results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].status, 404);
    EXPECT_EQ(results[2].error, "HTTP 404");
}

TEST_F(CollectionRun, RepeatedRequestsAreAnsweredAsBefore)
{
    // A start whose reply was lost, then an upload whose reply was lost, then the last one's.
    Json first = start();
    // The same start id gives back the same first round, run id included, instead of a second run.
    EXPECT_EQ(start(), first);
    Json body = upload(first, all_read(first));
    Json second = *next(body).json;
    // By now the server waits for round 2, yet the upload for round 1 gets the reply it got
    // before.
    EXPECT_EQ(*next(body).json, second);
    Json last = upload(second, all_read(second));
    Json done = *next(last).json;
    ASSERT_EQ(done["done"], true);
    // The closing reply can be repeated too, although the run has already ended.
    EXPECT_EQ(*next(last).json, done);
    EXPECT_EQ(server.runs().size(), 1u);

    // An upload for a round that is neither the current one nor the one before.
    Json other = start("0123456789abcdef0123456789abcdef");
    Json stale = upload(other, all_read(other));
    // The new run waits for round 1, so 5 is neither a repeat nor the expected upload. The message
    // names both numbers.
    stale["round"] = 5;
    auto refused = next(stale);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error_text(), "회차가 맞지 않습니다(보낸 회차 5, 기다리는 회차 1).");
}

TEST_F(CollectionRun, ANewStartReplacesTheRunAndAbortEndsOne)
{
    Json first = start();
    Json second = start("0123456789abcdef0123456789abcdef");
    EXPECT_NE(second["runId"], first["runId"]);
    EXPECT_EQ(server.runs().at(0).outcome, "replaced");
    // An upload for a replaced run is answered with status 200 and gone, not with an error, so the
    // agent can tell a lost run from a bad request.
    auto gone = next(upload(first, all_read(first)));
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ((*gone.json)["gone"], true);

    // Eighty Korean characters take 240 bytes in UTF-8. With the full stop added the reason is 81
    // characters long and is refused.
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "멈";
    EXPECT_EQ(next(Json{{"runId", second["runId"]}, {"abort", true}, {"reason", eighty + "."}}).status, 400);
    // The refused abort left the run open, so this one still finds it and its reason is the one
    // recorded.
    auto aborted = next(Json{{"runId", second["runId"]}, {"abort", true}, {"reason", "사용자가 멈춤"}});
    EXPECT_EQ(aborted.status, 200);
    EXPECT_EQ(server.runs().at(1).outcome, "aborted");
    EXPECT_EQ(server.runs().at(1).abort_reason, "사용자가 멈춤");
    // After an abort, a well-formed upload for the run gets gone as well.
    EXPECT_EQ((*next(upload(second, all_read(second))).json)["gone"], true);
}

TEST_F(CollectionRun, RefusesBodiesOfNoKnownShape)
{
    struct Case
    {
        const char* name;
        Json body;
    };
    // The bodies are close to the three known shapes: start, upload and abort. Each has a member
    // missing, added, or of the wrong type or form; the number 1 does not pass for true.
    const Case cases[] = {
        {"empty object", Json::object()},
        {"start id of the wrong form", Json{{"startId", "short"}, {"scheduleReady", false}}},
        {"start id of upper-case hex", Json{{"startId", "0123456789ABCDEF0123456789ABCDEF"}, {"scheduleReady", true}}},
        {"scheduleReady not a boolean", Json{{"startId", START_ID}, {"scheduleReady", 1}}},
        {"start with an extra member", Json{{"startId", START_ID}, {"scheduleReady", false}, {"x", 1}}},
        {"upload with round as text", Json{{"runId", "r"}, {"round", "1"}, {"results", Json::array()}}},
        {"abort not true", Json{{"runId", "r"}, {"abort", 1}, {"reason", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = next(c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_FALSE(reply.error_text().empty());
    }
    // A refused start must leave no run behind.
    EXPECT_TRUE(server.runs().empty());
}

// The same fixture with a server that does the collecting itself but still has a first collection
// pending for the agent. One round of two tasks keeps that collection short.
class PendingRun : public CollectionRun
{
protected:
    // Static because it is called for the base constructor's argument, before this object's own
    // part exists.
    static Options pending()
    {
        Options options;
        options.collector = "server";
        options.pending = true;
        options.rounds = 1;
        options.tasks_per_round = 2;
        return options;
    }
    PendingRun() : CollectionRun(pending()) {}
};

TEST_F(PendingRun, TheFirstCollectionIsHandedOverThenTheServerCollects)
{
    Json round = start();
    ASSERT_EQ(round["tasks"].size(), 2u);
    Json done = *next(upload(round, all_read(round))).json;
    EXPECT_EQ(done["done"], true);
    EXPECT_EQ(done["handed"], true);
    // Handing the collection over clears the pending mark.
    EXPECT_EQ(agent->post("/agent/v1/hello", Json::object()).json->at("pending"), false);

    // With nothing pending, a new start is closed in its first reply, marked as skipped and
    // without tasks to upload.
    Json skipped = start("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(skipped["done"], true);
    EXPECT_EQ(skipped["skipped"], true);
}

TEST_F(CollectionRun, AnAgentBelowTheLowestVersionIsToldToUpdate)
{
    // Uses post_bytes because post would send the agent's current version. The headers are given
    // whole, so the token has to be added by hand.
    auto reply =
        agent->post_bytes("/agent/v1/next", R"({"startId":")" + std::string(START_ID) + R"(","scheduleReady":false})",
                          {{"X-Collector-Version", "0.9.9"}, {"Authorization", "Bearer " + device.token}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ((*reply.json)["done"], true);
    EXPECT_EQ((*reply.json)["update"], true);
    // The refused version still leaves a run on record, with its own outcome.
    EXPECT_EQ(server.runs().at(0).outcome, "update");
}

} // namespace
