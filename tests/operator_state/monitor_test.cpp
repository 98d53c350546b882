/*
 * Drives the Monitor, which keeps reports as files in a folder per device and sends them on flush,
 * mostly against a sandbox server on loopback. A typical test stores a device, queues reports
 * through enqueue(), phase() or finished(), flushes, and then compares the returned status, the
 * files left in the queue and the bodies the server recorded. Time is virtual, so an expected
 * timestamp is the clock's start plus the test's advances and the Monitor's own waits. A device
 * record has to be stored before a report can be queued. The later tests put two processes on one
 * queue, then attach the Monitor to a whole collection run and repeat that run while the disk
 * fills up.
 */
#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/clock.hpp"
#include "collector/collection_run.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/pairing.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"
#include "operator_state/uuid_check.hpp"
#include "platform/platform.hpp"
#include "platform/test_hooks.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using operator_state::Monitor;
using sandbox_server::ReplyKind;
using sandbox_server::Rule;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Real time a background flush of one loopback send may take before a test gives up on it.
constexpr milliseconds BACKGROUND_LIMIT{20000};

const std::string RUN_ID = "0123456789abcdef0123456789abcdef";
// One minute before the virtual clock's start at 2025-03-04T00:00:00.000, so a startedAt taken
// from the clock by mistake would not match.
const std::string STARTED = "2025-03-03T23:59:00.000+00:00";

// A run object with the six keys, in the same order, that phase() gives its own reports. Tests
// tell queued reports apart by the phase they pass here.
Json running(std::string phase = "collect", long long completed = 0)
{
    return {{"id", RUN_ID},        {"startedAt", STARTED}, {"updatedAt", STARTED},
            {"status", "running"}, {"phase", phase},       {"counts", {{"completed", completed}}}};
}

std::string state_of(const Json& status)
{
    // A status without a state reads as an empty string, so the comparison in the test fails with
    // a clear message.
    return status.value("state", std::string());
}

// The keys come in the object's own iteration order, so comparing them with a list checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

using operator_state_test::is_uuid4_hex;

// Callers set the fields that only one kind needs, such as the body, the location or the unpaired
// flag, on the returned value.
sandbox_server::Reply reply_of(ReplyKind kind, int status = 200, Json json = nullptr)
{
    sandbox_server::Reply reply;
    reply.kind = kind;
    reply.status = status;
    reply.json = std::move(json);
    return reply;
}

// The proxy exclusion is given in both spellings because HTTP clients differ in which one they
// read; without it a proxy set on the machine could catch the loopback requests. Child processes
// get the same variables, so they look for their keys in the same folder as the parent.
test_support::Environment loopback_environment(const std::filesystem::path& keys)
{
    return {{"XDG_CONFIG_HOME", platform::path_to_utf8(keys)},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
}

// A temporary home, a key folder for sealing, and (once paired) the sandbox alert server.
class MonitorTest : public testing::Test
{
protected:
    test_support::TempHome home;
    // Starts at 2025-03-04T00:00:00.000 and moves only through advance() and the sleeps made on
    // it. The sleeps are recorded, so a test can check how long the Monitor waited without waiting
    // itself.
    test_support::VirtualTime time;
    test_support::TempDir keys;
    // Must stay below keys: members are initialised in declaration order and this initialiser
    // calls keys.path().
    test_support::ScopedEnvironment env{loopback_environment(keys.path())};
    // Null until pair() runs, and sent() dereferences it, so tests that store the unusable device
    // must not call sent().
    std::unique_ptr<sandbox_server::SandboxServer> server;

    // The rules script the server's replies. Each call builds a new server, so the recorded
    // requests start again from none, and the stored device then points at the new origin.
    void pair(std::vector<Rule> rules = {})
    {
        sandbox_server::Options options;
        options.rules = std::move(rules);
        server = std::make_unique<sandbox_server::SandboxServer>(options);
        pair_again();
    }

    // Pairs this PC as a new device of the same server.
    void pair_again()
    {
        // The server gives out a new device id, and the queue folder is derived from that id, so a
        // Monitor that already exists moves on to another folder after this call.
        auto device = server->pair_device();
        collector::save_device(server->origin(), {{"id", device.id}, {"label", device.label}}, device.token);
    }

    // A device record that is stored but whose token no longer unseals.
    void store_unusable_device() const
    {
        // The device id is enough for enqueue() to have a folder to write to, while a flush over
        // the network stops at the token. A Monitor built with its own send function still
        // delivers with this record.
        collector::write_json(home.settings().device_path, {{"server", "http://127.0.0.1:9"},
                                                            {"deviceId", "dev-x"},
                                                            {"label", "PC"},
                                                            {"token", "AAAA"},
                                                            {"pairedAt", ""}});
    }

    // Every report body the server got, answered or not, in arrival order.
    std::vector<Json> sent() const
    {
        // Requests to other paths are left out. A body that does not parse becomes the string
        // "unparsable", so it still counts and fails any later comparison instead of vanishing.
        std::vector<Json> bodies;
        for (const auto& request : server->requests())
            if (request.path == operator_state::REPORT_PATH)
                bodies.push_back(collector::parse_json(request.body).value_or(Json("unparsable")));
        return bodies;
    }

    static std::vector<std::filesystem::path> queued(const Monitor& monitor)
    {
        std::vector<std::filesystem::path> files;
        // With the error code a missing queue folder gives an empty list instead of an exception,
        // which matters because the folder does not exist until a report is stored.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(monitor.queue(), ignored))
            if (entry.path().extension() == ".json")
                files.push_back(entry.path());
        // File names are report ids, so this order is repeatable but says nothing about age;
        // queued_reports() sorts by time instead.
        std::sort(files.begin(), files.end());
        return files;
    }

    // The queued reports, oldest first (tests space them in time).
    static std::vector<Json> queued_reports(const Monitor& monitor)
    {
        std::vector<Json> reports;
        for (const auto& file : queued(monitor))
            reports.push_back(collector::read_json(file));
        // Comparing the times as text works because they all have the same width and the same
        // +00:00 offset.
        std::sort(reports.begin(), reports.end(),
                  [](const Json& a, const Json& b) { return a.value("reportedAt", "") < b.value("reportedAt", ""); });
        return reports;
    }

    void hold(const std::string& state) const
    {
        // Stands in for the result of an earlier flush. With a hold state such as receipt_error in
        // this file, flushes that are not forced send nothing.
        collector::write_json(home / "monitor" / "status.json", {{"state", state}});
    }
};

TEST(MonitorQueueIdentity, IsTheSha256OfTheDeviceIdsText)
{
    struct Case
    {
        // No record hashes the word "unpaired". A string id is hashed without its JSON quotes, the
        // number 42 as the text "42", and the Korean id as its UTF-8 bytes. Changing any of this
        // would rename the folder and leave reports queued under the old name behind.
        std::optional<Json> record;
        std::string expected;
    } cases[] = {
        {std::nullopt, "83c7b858da471a01835bcc3b07634383191f9f98ef8cfcbeadbbaddf14a072c0"},              // "unpaired"
        {Json{{"deviceId", "abc"}}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}, // FIPS 180-2
        {Json{{"deviceId", 42}}, "73475cb40a568e8da8a045ced110137e159f890ac4da883b6b17dc651b3a8049"},
        {Json{{"deviceId", "기기-1"}}, "d8b98b66d3420112f827ce11faaa902a3e38084a26151032c97cbd572fcda2b1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record ? c.record->dump() : "none");
        EXPECT_EQ(operator_state::queue_identity(c.record), c.expected);
    }
}

TEST_F(MonitorTest, WithoutADeviceNothingIsQueuedAndFlushSaysNotConfigured)
{
    Monitor monitor;
    EXPECT_FALSE(std::filesystem::exists(home.path())) << "the constructor touches no file";
    EXPECT_EQ(monitor.status(), Json({{"state", "not_configured"}, {"pending", 0}}));
    EXPECT_EQ(monitor.queue(), home / "monitor" / "queue" / operator_state::queue_identity(std::nullopt));

    // Without a device the report is refused, yet the status file is still written, so whoever
    // reads that file sees not_configured instead of nothing.
    EXPECT_FALSE(monitor.enqueue(running()));
    EXPECT_EQ(collector::read_json(monitor.status_path()), Json({{"state", "not_configured"}, {"pending", 0}}));
    EXPECT_EQ(state_of(monitor.flush()), "not_configured");
    // Neither the refused enqueue() nor the flush may create the folder for the "unpaired"
    // identity.
    EXPECT_FALSE(std::filesystem::exists(monitor.queue()));
}

TEST_F(MonitorTest, AQueuedReportIsOneFileNamedByItsIdWithItsKeysInOrder)
{
    pair();
    Monitor monitor;
    EXPECT_EQ(monitor.queue(), home / "monitor" / "queue" / operator_state::queue_identity(collector::load_device()));

    // An odd number of milliseconds shows that reportedAt keeps them: the clock's start plus 5123
    // ms has to read 00:00:05.123.
    time.clock.advance(milliseconds(5123));
    ASSERT_TRUE(monitor.enqueue(running()));
    time.clock.advance(seconds(1));
    // Both a run and a receipt are passed here, to see which of the two the report carries.
    ASSERT_TRUE(monitor.enqueue(running(), Json{{"runId", "srv-1"}}));
    time.clock.advance(seconds(1));
    // With neither argument the report is still valid and holds just its id and its time.
    ASSERT_TRUE(monitor.enqueue());

    auto reports = queued_reports(monitor);
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& report : reports) {
        std::string id = report.value("reportId", "");
        EXPECT_TRUE(is_uuid4_hex(id)) << id;
        EXPECT_TRUE(std::filesystem::exists(monitor.queue() / (id + ".json")));
    }
    EXPECT_EQ(keys_of(reports[0]), (std::vector<std::string>{"reportId", "reportedAt", "run"}));
    EXPECT_EQ(reports[0]["reportedAt"], "2025-03-04T00:00:05.123+00:00");
    EXPECT_EQ(reports[0]["run"], running());
    EXPECT_EQ(keys_of(reports[1]), (std::vector<std::string>{"reportId", "reportedAt", "receipt"}))
        << "a receipt stands instead of the run";
    EXPECT_EQ(reports[1]["receipt"], Json({{"runId", "srv-1"}}));
    EXPECT_EQ(keys_of(reports[2]), (std::vector<std::string>{"reportId", "reportedAt"}));

    EXPECT_EQ(monitor.status(), Json({{"state", "pending"}, {"pending", 3}}));
    EXPECT_EQ(collector::read_json(monitor.status_path()), monitor.status());
}

TEST_F(MonitorTest, ReceiptsGoFirstThenTheOldestWithSendsSpacedApart)
{
    pair();
    Monitor monitor;
    // The receipt is queued last on purpose, so that sending by age alone would send it last.
    ASSERT_TRUE(monitor.enqueue(running("prepare")));
    time.clock.advance(seconds(1));
    ASSERT_TRUE(monitor.enqueue(running("collect")));
    time.clock.advance(seconds(1));
    ASSERT_TRUE(monitor.enqueue(std::nullopt, Json{{"runId", "srv-1"}}));

    // The argument limits the number of sends. Of the three reports the receipt goes out first,
    // then "prepare" as the oldest of the rest, which leaves "collect" pending.
    Json status = monitor.flush(2);
    EXPECT_EQ(state_of(status), "received");
    EXPECT_EQ(status["pending"], 1);
    auto bodies = sent();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["receipt"], Json({{"runId", "srv-1"}}));
    EXPECT_EQ(bodies[1]["run"]["phase"], "prepare");
    // reports() holds what the server accepted, while sent() reads the raw requests, so equality
    // shows that neither report was refused or altered.
    EXPECT_EQ(server->reports(), bodies) << "the sandbox accepted both as they were";

    status = monitor.flush();
    EXPECT_EQ(state_of(status), "received");
    EXPECT_EQ(status["pending"], 0);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[2]["run"]["phase"], "collect");
    EXPECT_TRUE(queued(monitor).empty());
    // Three sends give two waits of 1.6 s. The second wait falls at the start of the second
    // flush() call, so the spacing belongs to the Monitor and not to a single flush.
    EXPECT_EQ(time.clock.sleeps(),
              (std::vector<std::chrono::steady_clock::duration>{milliseconds(1600), milliseconds(1600)}))
        << "the first send of a Monitor waits for nothing";
    // Two advances of 1 s plus two waits of 1.6 s make 5.2 s after the clock's start.
    EXPECT_EQ(status["lastAttempt"], "2025-03-04T00:00:05.200+00:00");
    EXPECT_EQ(status["lastReceived"], "2025-03-04T00:00:05.200+00:00");
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"state", "pending", "lastAttempt", "lastReceived"}));
}

TEST_F(MonitorTest, RefusalsAndFailuresKeepTheReportAndSayWhy)
{
    // A well-formed acceptance that names a different report. It must not count as the receipt for
    // the one sent, or that report would be deleted without having arrived.
    auto mismatch = reply_of(ReplyKind::json, 200, {{"accepted", true}, {"reportId", std::string(32, 'f')}});
    auto unpaired = reply_of(ReplyKind::status, 401);
    unpaired.unpaired = true;
    // Status 200 with an HTML body, as a maintenance page would give. It counts as a network
    // error, so the report is tried again without force.
    auto page = reply_of(ReplyKind::raw, 200);
    page.body = "<html>점검 중</html>";
    auto redirect = reply_of(ReplyKind::redirect, 302);
    redirect.location = "http://127.0.0.1:9/agent/v1/report";
    struct Case
    {
        const char* name;
        sandbox_server::Reply reply;
        std::string state;
        // True for answers that another try would not change, such as a refusal or a wrong
        // receipt: the state then stops ordinary flushes. False for passing troubles, where the
        // next flush simply tries again.
        bool hold;
        // Destroys the server after pairing, so the device record names an origin where nothing
        // listens any more.
        bool closed = false;
    } cases[] = {
        {"400", reply_of(ReplyKind::status, 400), "format_error", true},
        {"403", reply_of(ReplyKind::status, 403), "auth_error", true},
        {"401 unpaired", unpaired, "auth_error", true},
        {"another reportId", mismatch, "receipt_error", true},
        {"not accepted", reply_of(ReplyKind::json, 200, {{"ok", true}}), "receipt_error", true},
        {"500", reply_of(ReplyKind::status, 500), "network_error", false},
        {"dropped", reply_of(ReplyKind::drop), "network_error", false},
        {"no JSON", page, "network_error", false},
        {"a redirect", redirect, "network_error", false},
        {"a closed port", {}, "network_error", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status file of the case before may hold a state that blocks sending, and its queue
        // may hold reports, so each case starts without the folder.
        std::filesystem::remove_all(home / "monitor");
        // The rule covers only request number 1 on the report path. Later requests get the
        // sandbox's normal answer, which is why every retry below can end in "received".
        pair({Rule{std::string(operator_state::REPORT_PATH), {1}, c.reply}});
        Monitor monitor;
        ASSERT_TRUE(monitor.enqueue(running()));
        if (c.closed)
            server.reset();

        Json status = monitor.flush();
        EXPECT_EQ(state_of(status), c.state);
        EXPECT_EQ(status["pending"], 1) << "the report stays";
        if (c.closed) {
            EXPECT_EQ(state_of(monitor.flush()), "network_error") << "tried again";
            // The checks below call sent(), which needs the server that this case has destroyed.
            continue;
        }
        ASSERT_EQ(sent().size(), 1u);
        std::string first = sent()[0].value("reportId", "");

        if (c.hold) {
            // Makes the second report newer than the held one, so that the order of the forced
            // sends can be checked.
            time.clock.advance(seconds(1));
            ASSERT_TRUE(monitor.enqueue(running("upload")));
            EXPECT_EQ(state_of(monitor.status()), c.state) << "a new report leaves a hold state in force";
            EXPECT_EQ(state_of(monitor.flush()), c.state);
            EXPECT_EQ(sent().size(), 1u) << "only a forced flush sends";
            // Forcing overrides the hold state. Both queued reports go out within the limit of 3,
            // which makes three requests with the refused one.
            status = monitor.flush(3, true);
            ASSERT_EQ(sent().size(), 3u);
            EXPECT_EQ(sent()[1]["reportId"], first) << "the held report goes first";
        } else {
            status = monitor.flush();
            ASSERT_EQ(sent().size(), 2u);
            EXPECT_EQ(sent()[1]["reportId"], first) << "the next flush sends the same report";
        }
        EXPECT_EQ(state_of(status), "received");
        EXPECT_EQ(status["pending"], 0);
    }
}

TEST_F(MonitorTest, RunningReportsComeAtMostEveryTenSecondsButTheStartAlwaysPasses)
{
    pair();
    hold("receipt_error"); // keeps the background flushes from sending, so that only the queue moves
    Monitor monitor;
    // Each phase() call may start a background flush, so the count waits for that to end before it
    // looks at the folder.
    auto count = [&] {
        EXPECT_TRUE(monitor.wait_background(BACKGROUND_LIMIT));
        return queued(monitor).size();
    };

    // The interval runs from the last report that was queued, a start included. The first goes in
    // at 0 s and the fetch at 3 s is dropped; the start at 3 s passes and restarts the interval.
    // The round at 12.999 s is therefore still too early, and the one at 13.000 s is queued.
    monitor.phase(RUN_ID, STARTED, "fetch");
    EXPECT_EQ(count(), 1u);
    time.clock.advance(seconds(3));
    monitor.phase(RUN_ID, STARTED, "fetch");
    EXPECT_EQ(count(), 1u) << "3 s after the last one";
    monitor.phase(RUN_ID, STARTED, "start");
    EXPECT_EQ(count(), 2u);
    time.clock.advance(milliseconds(9999));
    monitor.phase(RUN_ID, STARTED, "round");
    EXPECT_EQ(count(), 2u);
    time.clock.advance(milliseconds(1));
    // The last argument becomes counts.completed; the calls that leave it out report 0.
    monitor.phase(RUN_ID, STARTED, "round", 7);
    EXPECT_EQ(count(), 3u) << "10 s after the start";
    monitor.phase(RUN_ID, STARTED, "start");
    EXPECT_EQ(count(), 4u);

    auto reports = queued_reports(monitor);
    ASSERT_EQ(reports.size(), 4u);
    std::vector<std::string> phases;
    for (const auto& report : reports) {
        const Json& run = report["run"];
        phases.push_back(run["phase"]);
        EXPECT_EQ(keys_of(run),
                  (std::vector<std::string>{"id", "startedAt", "updatedAt", "status", "phase", "counts"}));
        EXPECT_EQ(run["id"], RUN_ID);
        EXPECT_EQ(run["startedAt"], STARTED);
        EXPECT_EQ(run["status"], "running");
        EXPECT_EQ(run["updatedAt"], report["reportedAt"]);
    }
    // The run's own step names are translated for the report: "fetch" becomes "collect", "start"
    // becomes "prepare" and "round" becomes "upload".
    EXPECT_EQ(phases, (std::vector<std::string>{"collect", "prepare", "upload", "prepare"}));
    EXPECT_EQ(reports[0]["run"]["counts"], Json({{"completed", 0}}));
    EXPECT_EQ(reports[2]["run"]["counts"], Json({{"completed", 7}}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(MonitorTest, EachProgressReportIsFollowedByABackgroundFlushOfOne)
{
    pair();
    Monitor monitor;
    ASSERT_TRUE(monitor.enqueue(std::nullopt, Json{{"runId", "srv-1"}}));
    // Queues a second report and starts a flush limited to one send. The receipt takes that send
    // because receipts go first, so the progress report is what stays pending.
    monitor.phase(RUN_ID, STARTED, "start");
    ASSERT_TRUE(monitor.wait_background(BACKGROUND_LIMIT));

    auto bodies = sent();
    ASSERT_EQ(bodies.size(), 1u) << "a background flush sends one report";
    EXPECT_TRUE(bodies[0].contains("receipt"));
    // Both times are the clock's start: the first send of a Monitor does not wait, so virtual time
    // has not moved.
    EXPECT_EQ(monitor.status(), Json({{"state", "received"},
                                      {"pending", 1},
                                      {"lastAttempt", "2025-03-04T00:00:00.000+00:00"},
                                      {"lastReceived", "2025-03-04T00:00:00.000+00:00"}}));
}

TEST_F(MonitorTest, TheEndOfARunIsItsReceiptOrAFinalRunObject)
{
    store_unusable_device(); // nothing is sent here
    Monitor monitor;
    struct Case
    {
        // A receipt with content decides the report whatever the status says, even "problem" and
        // even when the receipt is a plain string. A null or empty receipt counts as none, and
        // then "ok" becomes "failed", since a run without its receipt has not been confirmed. The
        // status "gone" stands for values the mapping does not know, which also end as "failed".
        Json result;
        Json expected; // the run object's status, or the receipt
        bool receipt = false;
    } cases[] = {
        {{{"status", "ok"}, {"ok", true}, {"fetched", 4}, {"receipt", nullptr}}, "failed"},
        {{{"status", "ok"}, {"ok", true}, {"fetched", 4}, {"receipt", Json::object()}}, "failed"},
        {{{"status", "problem"}, {"fetched", 4}}, "partial"},
        {{{"status", "stopped"}, {"fetched", 4}}, "cancelled"},
        {{{"status", "skipped"}, {"fetched", 4}}, "cancelled"},
        {{{"status", "busy"}, {"fetched", 4}}, "cancelled"},
        {{{"status", "locked"}}, "cancelled"},
        {{{"status", "update"}, {"fetched", 4}}, "failed"},
        {{{"status", "error"}, {"fetched", 4}}, "failed"},
        {{{"status", "timeout"}, {"fetched", 4}}, "failed"},
        {{{"status", "unpaired"}}, "failed"},
        {{{"status", "gone"}, {"fetched", 4}}, "failed"},
        {{{"status", "ok"}, {"fetched", 4}, {"receipt", {{"runId", "srv-1"}, {"posts", {1, 2}}}}},
         {{"runId", "srv-1"}, {"posts", {1, 2}}},
         true},
        {{{"status", "problem"}, {"receipt", "영수증"}}, "영수증", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.dump());
        // Leaves exactly one report per case, since the unusable device keeps flushes from
        // emptying the queue.
        std::filesystem::remove_all(home / "monitor");
        // Gives each case a time of its own, so a timestamp left over from the case before would
        // show.
        time.clock.advance(seconds(1));
        std::string now = collector::utc_iso(time.clock.utc_now());
        monitor.finished(RUN_ID, STARTED, c.result);

        auto reports = queued_reports(monitor);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0]["reportedAt"], now);
        if (c.receipt) {
            EXPECT_EQ(keys_of(reports[0]), (std::vector<std::string>{"reportId", "reportedAt", "receipt"}));
            EXPECT_EQ(reports[0]["receipt"], c.expected);
            continue;
        }
        Json expected = {{"id", RUN_ID},
                         {"startedAt", STARTED},
                         {"updatedAt", now},
                         {"finishedAt", now},
                         {"status", c.expected},
                         {"phase", "complete"},
                         {"counts", {{"completed", c.result.value("fetched", 0)}}}};
        // Comparing the dumped text also checks the order of the keys. A result without "fetched",
        // as in the "locked" case, has to give a completed count of 0.
        EXPECT_EQ(reports[0]["run"].dump(), expected.dump());
    }
}

TEST_F(MonitorTest, EveryEndAddsOneHistoryLineThatIsNeverSent)
{
    store_unusable_device();
    Monitor monitor;
    // 61.25 s after the clock's start gives the finishedAt of 00:01:01.250 in both lines. The
    // "seconds" value is copied from the result and not worked out from the clock, so it stays 12.
    time.clock.advance(milliseconds(61250));
    monitor.finished(RUN_ID, STARTED,
                     {{"status", "problem"}, {"fetched", 3}, {"seconds", 12}, {"summary", {{"newPosts", 2}}}});
    // An unknown status goes into the history unchanged, unlike in the report, where it is mapped.
    // The missing numbers and the null summary have to become 0 and not stop the line from being
    // written.
    monitor.finished("run-2", "시작", {{"status", "확인"}, {"summary", nullptr}});

    // The history ends its lines in the platform's own way, so the expected text has to use the
    // same break.
    const std::string br(platform::line_break());
    EXPECT_EQ(test_support::read_file(monitor.runs_path()),
              "{\"id\": \"" + RUN_ID + "\", \"startedAt\": \"" + STARTED +
                  "\", \"finishedAt\": \"2025-03-04T00:01:01.250+00:00\", \"status\": \"problem\", \"fetched\": 3, "
                  "\"seconds\": 12, \"newPosts\": 2}" +
                  br +
                  "{\"id\": \"run-2\", \"startedAt\": \"시작\", \"finishedAt\": \"2025-03-04T00:01:01.250+00:00\", "
                  "\"status\": \"확인\", \"fetched\": 0, \"seconds\": 0, \"newPosts\": 0}" +
                  br);
}

TEST_F(MonitorTest, WritesThatFailAreAStorageError)
{
    store_unusable_device();
    {
        Monitor monitor;
        // A plain file at the queue's path makes creating the folder fail. The status file lies
        // next to it and not inside, so the state can still be stored.
        test_support::write_file(monitor.queue(), "a file where the queue folder belongs");
        EXPECT_FALSE(monitor.enqueue(running()));
        EXPECT_EQ(state_of(monitor.status()), "storage_error");
    }
    // Removes both the blocking file and the stored storage_error, so the second half has to
    // produce that state by itself.
    std::filesystem::remove_all(home / "monitor");
    {
        Monitor monitor;
        // A folder at the path of the history file makes the append fail while the queue itself
        // stays usable.
        std::filesystem::create_directories(monitor.runs_path());
        monitor.finished(RUN_ID, STARTED, {{"status", "ok"}});
        EXPECT_EQ(queued(monitor).size(), 1u) << "the report went in before the history failed";
        EXPECT_EQ(state_of(monitor.status()), "storage_error");
    }
}

TEST_F(MonitorTest, PendingCountsTheCurrentDevicesFolderLive)
{
    pair();
    Monitor monitor;
    ASSERT_TRUE(monitor.enqueue(running()));
    ASSERT_TRUE(monitor.enqueue(running()));
    auto first_queue = monitor.queue();
    // Neither this leftover of an unfinished write nor the folder with a .json name below is a
    // report, so pending has to stay at 2.
    test_support::write_file(first_queue / "x.json.4242.tmp", "{}");
    std::filesystem::create_directories(first_queue / "folder.json");
    // The stored count of 99 must give way to a fresh count of the folder, while a key the Monitor
    // does not know is passed on.
    collector::write_json(monitor.status_path(), {{"state", "pending"}, {"pending", 99}, {"note", "kept"}});
    EXPECT_EQ(monitor.status(), Json({{"state", "pending"}, {"pending", 2}, {"note", "kept"}}));

    pair_again();
    EXPECT_NE(monitor.queue(), first_queue);
    EXPECT_EQ(monitor.status()["pending"], 0) << "another device starts from its own folder";
    ASSERT_TRUE(monitor.enqueue(running("upload")));
    // Only the current device's folder is flushed, so one request arrives although the first
    // folder still holds two reports.
    Json status = monitor.flush();
    EXPECT_EQ(state_of(status), "received");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]["run"]["phase"], "upload");
    EXPECT_EQ(status["pending"], 0);
    EXPECT_EQ(operator_state::Monitor().status()["pending"], 0);
    // Two reports, the .tmp file and the folder named folder.json make four entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first_queue), {}), 4)
        << "the earlier device's reports stay in its folder";
}

TEST_F(MonitorTest, ACredentialThatNoLongerUnsealsIsAnAuthErrorAndTheReportStays)
{
    store_unusable_device();
    Monitor monitor;
    ASSERT_TRUE(monitor.enqueue(running()));
    // The flush ends before anything is sent, and the report has to survive so that it can go out
    // once the PC is paired again.
    Json status = monitor.flush();
    EXPECT_EQ(state_of(status), "auth_error");
    EXPECT_EQ(status["pending"], 1);
    EXPECT_EQ(queued(monitor).size(), 1u);
}

TEST_F(MonitorTest, FilesThatAreNotReportsGiveTheirStatesAndNoCrash)
{
    pair();
    Monitor monitor;
    time.clock.advance(seconds(1));
    ASSERT_TRUE(monitor.enqueue(running()));
    ASSERT_TRUE(monitor.enqueue(std::nullopt, Json{{"runId", "srv-1"}}));
    // Cut off in the middle of a value, as a half-written file would be. The .json ending makes it
    // count as pending and take its turn in the queue.
    test_support::write_file(monitor.queue() / "broken.json", "{\"reportId\": ");

    // The receipt goes first; the broken file sorts before every other report.
    Json status = monitor.flush();
    EXPECT_EQ(state_of(status), "format_error");
    // The flush stops at the broken file, so the run report behind it stays too: two files are
    // pending after one send.
    EXPECT_EQ(status["pending"], 2);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_TRUE(sent()[0].contains("receipt"));
    // Force lifts the hold but does not skip the file. The broken one is again first in line, so
    // the run report behind it is still not sent.
    EXPECT_EQ(state_of(monitor.flush(3, true)), "format_error") << "its turn comes again";
    EXPECT_EQ(sent().size(), 1u);

    std::filesystem::remove(monitor.queue() / "broken.json");
    // Force is needed because the stored format_error still holds back ordinary flushes after its
    // cause is gone.
    EXPECT_EQ(state_of(monitor.flush(3, true)), "received");
    EXPECT_EQ(sent().size(), 2u);

    // Valid JSON that is not an object, broken JSON and an empty file all have to read like a
    // missing status. The next enqueue() replaces the content, so the queue recovers without help.
    for (const char* text : {"[1, 2]", "{", "\"pending\"", ""}) {
        SCOPED_TRACE(text);
        test_support::write_file(monitor.status_path(), text);
        EXPECT_EQ(monitor.status(), Json({{"state", "not_configured"}, {"pending", 0}}));
        ASSERT_TRUE(monitor.enqueue(running()));
        EXPECT_EQ(collector::read_json(monitor.status_path()), Json({{"state", "pending"}, {"pending", 1}}));
        EXPECT_EQ(state_of(monitor.flush()), "received");
    }
}

TEST_F(MonitorTest, AFlushThatFindsTheGuardTakenReturnsAtOnceWithoutSending)
{
    pair();
    Monitor monitor;
    ASSERT_TRUE(monitor.enqueue(running()));
    std::filesystem::create_directories(home / "monitor");
    {
        // Takes the lock file that flush() uses, as a second Monitor would. It is released at the
        // end of this block, after which the same flush goes through.
        auto other = platform::ByteLock::try_acquire(home / "monitor" / std::string(operator_state::FLUSH_GUARD_FILE));
        ASSERT_TRUE(other.held());
        EXPECT_EQ(monitor.flush(), Json({{"state", "pending"}, {"pending", 1}})) << "another Monitor is flushing";
        EXPECT_TRUE(sent().empty());
    }
    EXPECT_EQ(state_of(monitor.flush()), "received");
}

TEST_F(MonitorTest, AFlushDuringAnotherFlushOfTheSameObjectSendsNothing)
{
    store_unusable_device();
    // The send function needs the Monitor that is being built with it, so it reaches it through
    // this pointer, which is set before the first flush.
    Monitor* self = nullptr;
    int sends = 0;
    Json inner;
    Monitor monitor([&](std::string_view path, const Json& body, milliseconds limit) {
        ++sends;
        EXPECT_EQ(path, "/agent/v1/report");
        EXPECT_EQ(limit, seconds(8));
        // Runs while the outer flush is still inside its send. get() waits for the inner flush, so
        // if that one waited for the outer flush to end, the test would hang instead of passing.
        // Forcing it shows that force does not get past a flush already under way.
        inner = std::async(std::launch::async, [&] { return self->flush(3, true); }).get();
        return Json{{"accepted", true}, {"reportId", body["reportId"]}};
    });
    self = &monitor;
    ASSERT_TRUE(monitor.enqueue(running()));

    EXPECT_EQ(state_of(monitor.flush(1)), "received");
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(state_of(inner), "sending") << "the inner flush gave the status at once";
}

TEST_F(MonitorTest, AReportThatAnotherMonitorAlreadyDeletedStillCountsAsReceived)
{
    store_unusable_device();
    Monitor* self = nullptr;
    std::vector<std::string> ids;
    Monitor monitor([&](std::string_view, const Json& body, milliseconds) {
        ids.push_back(body["reportId"]);
        // Deletes the file before the answer returns, so the Monitor's own removal finds nothing.
        // That must not turn a delivered report into a storage error.
        std::filesystem::remove(self->queue() / (ids.back() + ".json"));
        // A number 1 in place of true is also taken as accepted.
        return Json{{"accepted", 1}, {"reportId", body["reportId"]}};
    });
    self = &monitor;
    ASSERT_TRUE(monitor.enqueue(running()));
    time.clock.advance(seconds(1));
    ASSERT_TRUE(monitor.enqueue(running()));

    // 1 s of advance plus one wait of 1.6 s between the two sends makes 2.6 s.
    EXPECT_EQ(monitor.flush(), Json({{"state", "received"},
                                     {"pending", 0},
                                     {"lastAttempt", "2025-03-04T00:00:02.600+00:00"},
                                     {"lastReceived", "2025-03-04T00:00:02.600+00:00"}}));
    EXPECT_EQ(ids.size(), 2u);
}

// Queues `count` reports, flushing after each, then flushes until the queue is empty.
int queue_and_flush(const std::vector<std::string>& args)
{
    // The settings belong to the process, so the child has to be pointed at the parent's home.
    // args holds the home path and then the number of reports.
    collector::replace_settings_for_tests(collector::settings_for_home(platform::path_from_utf8(args.at(0))));
    // Virtual time only: both processes need report ids of their own from the real random source.
    test_support::VirtualClock clock;
    collector::set_clock_for_tests(&clock);
    // Exit codes: 0 when everything was queued and the queue ran empty, 1 when reports are still
    // pending after the last attempt, 2 when an enqueue() failed, whatever the queue looks like.
    int status = 1;
    bool queued_all = true;
    {
        // The block ends the Monitor's life before the clock it uses is taken away below.
        Monitor monitor;
        for (int i = 0, count = std::stoi(args.at(1)); i < count; ++i) {
            // enqueue() stands on the left of && so that it still runs after an earlier failure.
            queued_all = monitor.enqueue(running()) && queued_all;
            monitor.flush();
        }
        // A flush returns at once while the other process holds the guard, so one call proves
        // nothing and the loop goes on until the shared queue is empty. The pause between attempts
        // is real time, because the other process does not follow this virtual clock.
        for (int attempt = 0; attempt < 5000 && status != 0; ++attempt) {
            Json now = monitor.flush();
            if (now["pending"] == 0)
                status = 0;
            else
                std::this_thread::sleep_for(milliseconds(1));
        }
        platform::write_stdout(monitor.status().dump() + "\n");
    }
    collector::set_clock_for_tests(nullptr);
    return queued_all ? status : 2;
}
// The parent starts its children under this same name in the test below, so the two strings have
// to match.
ZELVANE_CHILD_ROLE("monitor-queue-and-flush", queue_and_flush);

TEST_F(MonitorTest, TwoProcessesFlushingOneQueueLoseAndBreakNothing)
{
    pair();
    Monitor monitor;
    constexpr int EACH = 8;
    platform::ChildOptions options;
    // The children must find the same key folder, or the token sealed by the parent would not
    // unseal for them.
    options.env = loopback_environment(keys.path());
    std::vector<platform::Child> children;
    for (int i = 0; i < 2; ++i)
        children.push_back(test_support::start_self(
            "monitor-queue-and-flush", {platform::path_to_utf8(home.path()), std::to_string(EACH)}, options));
    for (auto& child : children) {
        auto result = child.wait();
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    }

    std::set<std::string> ids;
    // Each request here has to be a report. One without an id would add an empty string to the set
    // and break the count below.
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.status, 200) << request.body;
        auto body = collector::parse_json(request.body);
        ASSERT_TRUE(body && body->is_object()) << request.body;
        ids.insert(body->value("reportId", ""));
    }
    // Two children with 8 reports each make 16 ids. The set counts a report that arrived twice
    // once, so this checks for loss and not for repeats.
    EXPECT_EQ(ids.size(), 2u * EACH) << "every report arrived";
    EXPECT_TRUE(queued(monitor).empty());
    EXPECT_TRUE(collector::read_json(monitor.status_path()).is_object());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "monitor"))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// An installed build's run against the sandbox and the loopback blog service, with the program's
// own checkpoint and report queue attached as the entry attaches them.
class MonitorInstalledRun : public testing::Test
{
protected:
    test_support::TempHome home;
    test_support::VirtualTime time;
    test_support::PageServer pages;
    test_support::TempDir keys;
    // Optional because its values need the page server and the sandbox server's origin, which
    // SetUp() has to prepare first.
    std::optional<test_support::ScopedEnvironment> env;
    std::unique_ptr<sandbox_server::SandboxServer> server;

    void SetUp() override
    {
        // The text is a marker: the run reads this page, and the test below checks that the text
        // appears in no report and no file of the Monitor.
        pages.page("/secret.xml", "<rss>본문 SECRET-PAGE-TEXT</rss>", "application/rss+xml");
        sandbox_server::Options options;
        options.code = "13572468";
        // One round with a single task, so a successful run fetches exactly one page.
        options.round_tasks = {Json::array({{{"url", "https://rss.blog.naver.com/secret.xml"}}})};
        server = std::make_unique<sandbox_server::SandboxServer>(options);
        auto changes = pages.environment();
        changes.emplace_back("XDG_CONFIG_HOME", platform::path_to_utf8(keys.path()));
        changes.emplace_back("ZELVANE_PROMO_SERVER", server->origin());
        // The run reads the daily task through the PowerShell stand-in; none is registered.
        changes.emplace_back("PATH", platform::path_to_utf8(test_support::standin_folder()) + ":" +
                                         platform::env("PATH").value_or(""));
        changes.emplace_back("ZELVANE_TASK_STORE", platform::path_to_utf8(keys.path() / "tasks.json"));
        env.emplace(changes);

        // The settings are changed on a copy and put back as a whole, which keeps the temporary
        // home that TempHome set up.
        auto s = collector::settings();
        s.installed_build = true;
        collector::replace_settings_for_tests(s);
        // The function is called with the device record and builds the checkpoint and the report
        // queue for a run. It is registered for the whole process, so TearDown() has to clear it
        // or later tests would run with it.
        collector::attach_run_context([](const Json& record) {
            collector::RunContext context;
            context.checkpoint = std::make_unique<operator_state::Checkpoint>(record);
            context.reports = std::make_unique<operator_state::RunMonitor>();
            return context;
        });
    }
    void TearDown() override { collector::attach_run_context({}); }
};

TEST_F(MonitorInstalledRun, ARunReportsItsProgressAndReceiptAndNoSecretLeavesThePc)
{
    // The sandbox's code has no hyphen, so this also shows that the grouped form a user might type
    // is accepted.
    collector::pair(Json("1357-2468"));
    Json result = collector::run_collect();
    ASSERT_EQ(result["status"], "ok") << result.dump();

    // The run's own flushes may have left a report to its background thread or to a later flush.
    Monitor monitor;
    // Forced, with more sends allowed than there can be reports, so that whatever the run left
    // behind goes out in this one call.
    EXPECT_EQ(state_of(monitor.flush(10, true)), "received");
    EXPECT_EQ(monitor.status()["pending"], 0);

    auto reports = server->reports();
    ASSERT_EQ(reports.size(), 2u) << "the start, then the receipt (the first page came within 10 s)";
    auto receipt = std::find_if(reports.begin(), reports.end(), [](const Json& r) { return r.contains("receipt"); });
    auto start = std::find_if(reports.begin(), reports.end(), [](const Json& r) { return r.contains("run"); });
    ASSERT_NE(receipt, reports.end());
    ASSERT_NE(start, reports.end());
    EXPECT_EQ((*receipt)["receipt"], result["receipt"]);
    EXPECT_EQ((*start)["run"]["phase"], "prepare");
    std::string run_id = (*start)["run"]["id"];
    EXPECT_TRUE(is_uuid4_hex(run_id)) << "the checkpoint's local run id";
    EXPECT_EQ(server->runs().at(0).start_id, run_id);

    // The whole file parses as one JSON value only because this home has seen a single run; a
    // second line would make the parse fail.
    Json history = collector::parse_json(test_support::read_file(monitor.runs_path())).value_or(Json());
    EXPECT_EQ(history["id"], run_id);
    EXPECT_EQ(history["status"], "ok");
    EXPECT_EQ(history["fetched"], 1);

    // No report, queued or sent, and no file of the queue holds a secret or an address.
    std::vector<std::string> texts;
    for (const auto& request : server->requests())
        if (request.path == operator_state::REPORT_PATH)
            texts.push_back(request.body);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "monitor"))
        if (entry.is_regular_file())
            texts.push_back(test_support::read_file(entry.path()));
    // Two sent bodies, the status file and the history file make at least four. Without this check
    // the search below would pass on an empty list.
    ASSERT_GE(texts.size(), 4u);
    // The pairing code is searched for with and without its hyphen, since the test typed one form
    // and the server knows the other.
    const std::string secrets[] = {server->devices().at(0).token,
                                   server->origin(),
                                   "127.0.0.1",
                                   "naver",
                                   "secret.xml",
                                   "SECRET-PAGE-TEXT",
                                   "13572468",
                                   "1357-2468"};
    for (const auto& text : texts)
        for (const auto& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

// ---- A full disk -------------------------------------------------------------------------------

// Every file under the folder with its content.
std::map<std::filesystem::path, std::string> files_under(const std::filesystem::path& folder)
{
    // A missing folder gives an empty map, because the error code takes the failure to open it.
    std::map<std::filesystem::path, std::string> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
        if (entry.is_regular_file())
            files[entry.path()] = test_support::read_file(entry.path());
    return files;
}

std::vector<std::filesystem::path> temporaries_under(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> found;
    for (const auto& [path, content] : files_under(folder)) {
        auto name = platform::path_to_utf8(path.filename());
        // Two kinds of name count as temporary: files ending in .tmp, and files beginning with
        // .write-check.
        if (name.ends_with(".tmp") || name.starts_with(".write-check."))
            found.push_back(path);
    }
    return found;
}

TEST_F(MonitorInstalledRun, AFullDiskLeavesNoTemporaryAndEveryEarlierFileAndSaysSoInKorean)
{
    const std::string full = "디스크 공간이 모자랍니다";
    {
        // Pairing: the server's pairing is undone, nothing is stored, the user is told why.
        platform::test_hooks::ScopedFullDisk disk(0, true);
        try {
            collector::pair(Json("1357-2468"));
            FAIL() << "paired on a full disk";
        } catch (const collector::Error& error) {
            // The message is built from the exception being handled, so this has to run inside the
            // catch block.
            std::string told = collector::console_failure(std::current_exception());
            EXPECT_NE(told.find(full), std::string::npos) << told;
            EXPECT_NE(told.find(platform::path_to_utf8(home.settings().device_path)), std::string::npos) << told;
        }
        EXPECT_FALSE(std::filesystem::exists(home.settings().device_path));
        EXPECT_THAT(temporaries_under(home.path()), testing::IsEmpty());
    }
    // The code is asked from the server this time, since the failed attempt has already used the
    // first one.
    collector::pair(Json(server->pairing_code()));
    // Kept to compare byte by byte after each run, because a failed run must not touch the
    // pairing.
    const std::string device = test_support::read_file(home.settings().device_path);

    // A run whose disk fills after each number of writes in turn: every write of the run is the
    // one that fails once. The earlier files stay whole, no temporary stays, and a failed save
    // says so with the path; once there is room again the run goes on.
    bool failed_once = false;
    // The number is how many writes succeed before the disk is full: 0 fails the first write, 11
    // the twelfth.
    for (long writes = 0; writes < 12; ++writes) {
        SCOPED_TRACE(writes);
        Json result;
        {
            platform::test_hooks::ScopedFullDisk disk(writes, true);
            result = collector::run_collect();
        }
        // Checked after the disk has room again, so a temporary found here is one the run failed
        // to remove itself.
        EXPECT_THAT(temporaries_under(home.path()), testing::IsEmpty());
        EXPECT_EQ(test_support::read_file(home.settings().device_path), device);
        for (const auto& [path, content] : files_under(home.path())) {
            if (path.extension() == ".json" && !content.empty()) {
                EXPECT_TRUE(collector::parse_json(content)) << path << " is not whole";
            }
        }
        // Not every failed write ends the run with an error, so the message is checked only where
        // one did. failed_once makes sure that this branch was reached at least once.
        if (result["status"] == "error") {
            failed_once = true;
            std::string message = result["message"];
            EXPECT_TRUE(
                message.starts_with("프로그램 오류: " + full + " (" + platform::path_to_utf8(home.settings().home)))
                << message;
            EXPECT_NE(test_support::read_file(home.settings().log_path).find(message), std::string::npos);
        }
    }
    EXPECT_TRUE(failed_once);
    // An ordinary run after all the failures shows that none of them left a lock, checkpoint or
    // queue that blocks the next one.
    Json after = collector::run_collect();
    EXPECT_EQ(after["status"], "ok") << after.dump();

    // A report that cannot be stored: a storage error, no temporary, the reason in the log.
    const std::string status_before = test_support::read_file(home / "monitor" / "status.json");
    {
        platform::test_hooks::ScopedFullDisk disk(0, true);
        Monitor monitor;
        EXPECT_FALSE(monitor.enqueue(running()));
    }
    EXPECT_THAT(temporaries_under(home.path()), testing::IsEmpty());
    EXPECT_EQ(test_support::read_file(home / "monitor" / "status.json"), status_before)
        << "the state could not be written either";
    std::string log = test_support::read_file(home.settings().log_path);
    EXPECT_NE(log.find("보고 저장 실패 — "), std::string::npos) << log;
    EXPECT_NE(log.rfind(full), std::string::npos);
}

} // namespace
