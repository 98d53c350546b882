/*
 * Drives run_collect from start to end against a sandbox alert server and a loopback blog service,
 * under virtual time. A run posts to /agent/v1/next, reads the pages named in the reply, uploads
 * the results with its next request and goes on until a reply ends it. Rules script single
 * replies, and the tests compare the result, the stored last run, the log and the recorded
 * requests. start must come before a run that needs a server. InstalledRun adds a checkpoint in
 * memory and a registered task, so that a later run can continue an earlier one.
 */
#include <gtest/gtest.h>

#include "collector/address_policy.hpp"
#include "collector/api.hpp"
#include "collector/collection_run.hpp"
#include "collector/device.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/schedule.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using sandbox_server::ReplyKind;
using sandbox_server::Rule;
using std::chrono::seconds;

// Keeps the progress events of a run in the order they came, as pairs of kind and text.
struct Progress
{
    std::vector<std::pair<std::string, std::string>> calls;

    // The callback holds this, so the object must stay in place until the run is over. kind is
    // copied into a string because a string_view does not keep its text alive.
    collector::ProgressCallback callback()
    {
        return [this](std::string_view kind, const std::string& text) { calls.emplace_back(std::string(kind), text); };
    }
    std::vector<std::string> texts(std::string_view kind) const
    {
        std::vector<std::string> found;
        for (const auto& [k, text] : calls)
            if (k == kind)
                found.push_back(text);
        return found;
    }
};

// Builds one entry of a round's task list. referer and cut are left out when they are not given,
// instead of being sent as empty or null. cut holds the two marks that bound the part of the page
// to keep.
Json task(std::string url, Json cut = nullptr, std::string referer = "")
{
    Json value = {{"url", std::move(url)}};
    if (!referer.empty())
        value["referer"] = referer;
    if (!cut.is_null())
        value["cut"] = std::move(cut);
    return value;
}

// Sets the kind and leaves the other members at their defaults, for a test to fill in before or
// after the reply is placed in a Rule.
sandbox_server::Reply reply_of(ReplyKind kind)
{
    sandbox_server::Reply reply;
    reply.kind = kind;
    return reply;
}

// A paired PC in a temporary home, the loopback blog service and the sandbox alert server.
class CollectionRun : public ::testing::Test
{
protected:
    // The order of these members matters: they are destroyed in reverse, so the server and the
    // changed environment go before the pages, the clock and the temporary home.
    test_support::TempHome home;
    test_support::VirtualTime time;
    test_support::PageServer pages;
    test_support::TempDir keys;
    // Filled in by SetUp, because its values are taken from pages and keys.
    std::optional<test_support::ScopedEnvironment> env;
    std::unique_ptr<sandbox_server::SandboxServer> server;

    // Applies the environment of the loopback pages together with a temporary configuration
    // folder, then registers three pages: a feed, a post with text outside its marks, and a
    // redirect. A derived fixture has to call this before it adds its own changes.
    void SetUp() override
    {
        auto changes = pages.environment();
        changes.emplace_back("XDG_CONFIG_HOME", platform::path_to_utf8(keys.path()));
        env.emplace(changes);
        pages.get("/a.xml", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<rss>피드 A</rss>", "application/rss+xml");
        });
        pages.page("/PostView.naver", "<html>머리 [START]본문 내용[END] 꼬리</html>");
        // Leads to the feed on the other allowed host, so a run can follow it and report the
        // result under the address it was assigned.
        pages.get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "https://rss.blog.naver.com/a.xml");
        });
    }

    // Starts a new sandbox server and pairs a device with it. Without given tasks it plays two
    // rounds: the first names the feed twice and the redirect once, the second a post with marks
    // and a referer. Calling it again, as the table tests do, replaces the server together with
    // its recorded requests.
    void start(sandbox_server::Options options = {})
    {
        if (options.round_tasks.empty())
            options.round_tasks = {
                Json::array({task("https://rss.blog.naver.com/a.xml"), task("https://blog.naver.com/moved"),
                             task("https://rss.blog.naver.com/a.xml")}),
                Json::array({task("https://blog.naver.com/PostView.naver?blogId=b&logNo=1",
                                  Json::array({"[START]", "[END]"}), "https://blog.naver.com/b")}),
            };
        server = std::make_unique<sandbox_server::SandboxServer>(options);
        auto device = server->pair_device("사무실 PC");
        // The stored record has to follow the new server, since origin, device id and token come
        // from it. Without the record a run ends as unpaired.
        collector::save_device(server->origin(), {{"id", device.id}, {"label", device.label}}, device.token);
    }

    // Filters by path, so that requests to other paths do not shift the indexes which the tests
    // use.
    std::vector<sandbox_server::RecordedRequest> next_requests() const
    {
        std::vector<sandbox_server::RecordedRequest> found;
        for (auto& request : server->requests())
            if (request.path == "/agent/v1/next")
                found.push_back(request);
        return found;
    }

    // A body that cannot be parsed becomes a marker text instead of being left out, so positions
    // here match those of next_requests.
    std::vector<Json> next_bodies() const
    {
        std::vector<Json> bodies;
        for (const auto& request : next_requests())
            bodies.push_back(collector::parse_json(request.body).value_or(Json("unparsable")));
        return bodies;
    }

    // Reads the file anew at each call, so it has to be called after the run whose lines are
    // wanted.
    std::string log() const { return test_support::read_file(home.settings().log_path); }
    Json last_run() const { return collector::read_json(home.settings().last_path); }
};

// The complete path of a good run. It takes three requests: the start, the upload of round one and
// the upload of round two, which is answered with the summary. The four tasks name three different
// addresses, hence fetched is 3.
TEST_F(CollectionRun, TwoRoundsEndOkWithTheServersSummary)
{
    start();
    Progress progress;
    Json result = collector::run_collect(progress.callback());

    EXPECT_EQ(result["status"], "ok") << result.dump();
    EXPECT_EQ(result["ok"], true);
    EXPECT_TRUE(result["summary"].is_object());
    EXPECT_TRUE(result["receipt"].is_object());
    EXPECT_TRUE(result["handed"].is_boolean());
    EXPECT_EQ(result["rounds"], 2);
    EXPECT_EQ(result["fetched"], 3) << "the address given twice is read once";
    EXPECT_EQ(result, last_run());
    std::vector<std::string> names;
    for (const auto& [key, value] : result.items())
        names.push_back(key);
    // Compares the order of the members as well as their presence.
    EXPECT_EQ(names, (std::vector<std::string>{"status", "ok", "message", "summary", "handed", "receipt", "when",
                                               "rounds", "fetched", "seconds"}));

    // The sandbox checked every upload; here the exact bytes and the results' addresses.
    auto requests = next_requests();
    // Parsing a body and encoding it again must give the same bytes, which would fail on extra
    // spaces or on another style of escaping.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request.body, collector::encode(collector::parse_json(request.body).value())) << "compact";
    Json start_body = collector::parse_json(requests[0].body).value();
    // Checks that startId is the first member: the opening brace, the quoted name, the colon and
    // the opening quote make 12 bytes. The same check for runId below needs 10.
    EXPECT_EQ(requests[0].body.substr(0, 12), "{\"startId\":\"");
    // Without a checkpoint the run makes its own startId of 24 characters. With one it sends the
    // checkpoint's run_id, as the InstalledRun tests show.
    EXPECT_EQ(start_body["startId"].get<std::string>().size(), 24u);
    EXPECT_EQ(start_body["scheduleReady"], false);
    Json first_upload = collector::parse_json(requests[1].body).value();
    EXPECT_EQ(requests[1].body.substr(0, 10), "{\"runId\":\"");
    ASSERT_EQ(first_upload["results"].size(), 3u);
    EXPECT_EQ(first_upload["results"][1]["url"], "https://blog.naver.com/moved") << "under the assigned address";
    EXPECT_EQ(first_upload["results"][1]["status"], 200);
    // Tasks 0 and 2 name the same feed. It is read once, but a result is uploaded for each task,
    // and the two must be equal.
    EXPECT_EQ(first_upload["results"][0], first_upload["results"][2]);

    auto runs = server->runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].rounds.size(), 2u);
    // The cut keeps the two marks themselves and drops the text before and after them.
    EXPECT_EQ(runs[0].rounds[1].results.at(0).text, "[START]본문 내용[END]");

    EXPECT_EQ(progress.texts("round"), (std::vector<std::string>{"1회차 — 주소 3곳", "2회차 — 주소 1곳"}));
    // Round one has three tasks but two fetch events, because the repeated feed is not reported
    // again.
    EXPECT_EQ(progress.texts("fetch"),
              (std::vector<std::string>{"RSS a → 읽음", "blog.naver.com/moved → 읽음", "본문 b/1 → 읽음"}));
    EXPECT_EQ(progress.texts("start"), std::vector<std::string>{"수집 시작 — 사무실 PC → " + server->origin()});
    EXPECT_EQ(progress.calls.back().first, "done");
    EXPECT_NE(log().find("[ok] "), std::string::npos);
    EXPECT_NE(log().find(" (라운드 2 · 주소 3곳 · "), std::string::npos);
    EXPECT_NE(log().find("1회차 — 주소 3곳 (서버 응답 "), std::string::npos);
    EXPECT_NE(log().find("마무리 — 서버 응답 "), std::string::npos);

    // Every page after the first waits 1 to 3 s; the scripted random source gives 2 s.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(time.clock.elapsed()),
              std::chrono::milliseconds(4000));
}

// Two different failures in one round: an address outside the policy, which is not read, and a
// page that answers 404. Neither ends the run. Both are uploaded as results and both count in
// fetched.
TEST_F(CollectionRun, AnUnreadablePageIsLoggedAndUploadedAsAFailedResult)
{
    sandbox_server::Options options;
    options.round_tasks = {Json::array({task("http://evil.example/x"), task("https://blog.naver.com/missing")})};
    start(options);
    Progress progress;
    Json result = collector::run_collect(progress.callback());
    EXPECT_EQ(result["fetched"], 2);
    EXPECT_NE(log().find("  못 읽음 evil.example/x — 허용 밖 주소라 읽지 않음"), std::string::npos) << log();
    EXPECT_NE(log().find("  못 읽음 blog.naver.com/missing — HTTP 404"), std::string::npos) << log();
    EXPECT_EQ(progress.texts("fetch"), (std::vector<std::string>{"evil.example/x → 허용 밖 주소라 읽지 않음",
                                                                 "blog.naver.com/missing → HTTP 404"}));
    auto runs = server->runs();
    ASSERT_EQ(runs.at(0).rounds.at(0).results.size(), 2u);
    EXPECT_EQ(runs[0].rounds[0].results[1].status, 404);
}

// The start request is answered at once with the reply of the row, so the run ends without reading
// a page. update wins over ok, so that row ends with ok false. Busy and skipped runs count as ok,
// and the number 1 is enough to mean skipped. A summary is present in the result after a done
// reply and absent after gone or busy.
TEST_F(CollectionRun, RepliesEndTheRunAsTheServerSays)
{
    struct Case
    {
        const char* name;
        Json done; // members of a done reply, or null for another kind
        ReplyKind kind;
        std::string status;
        bool ok;
    } cases[] = {
        {"gone", nullptr, ReplyKind::gone, "gone", false},
        {"busy", nullptr, ReplyKind::busy, "busy", true},
        {"update and ok", {{"update", true}, {"ok", true}}, ReplyKind::done, "update", false},
        {"skipped", {{"skipped", 1}}, ReplyKind::done, "skipped", true},
        {"ok", {{"ok", true}}, ReplyKind::done, "ok", true},
        {"not ok", {{"ok", false}}, ReplyKind::done, "problem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_server::Options options;
        Rule rule;
        rule.path = "/agent/v1/next";
        // Numbers of the requests to this path which the rule answers, counted from 1. The first
        // one is the start request.
        rule.at = {1};
        rule.reply.kind = c.kind;
        rule.reply.json = c.done;
        options.rules = {rule};
        start(options);
        Json result = collector::run_collect();
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["ok"], c.ok);
        EXPECT_EQ(result.contains("summary"), c.kind == ReplyKind::done);
    }
}

// The server's message holds a line break followed by text that looks like a log entry. The log
// joins the two parts with a bar, so one entry stays one line, while the returned result keeps the
// break. The last search makes sure that no log line begins with the date from the message.
TEST_F(CollectionRun, AServerMessageWithALineBreakStaysOneLogLine)
{
    sandbox_server::Options options;
    Rule done{"/agent/v1/next", {1}, reply_of(ReplyKind::done)};
    done.reply.json = {{"ok", true}, {"message", "수집 완료\n2026-01-01 09:00:00 [ok] 가짜 줄"}};
    options.rules = {done};
    start(options);
    Json result = collector::run_collect();
    EXPECT_EQ(result["message"], "수집 완료\n2026-01-01 09:00:00 [ok] 가짜 줄") << "the result keeps the message";
    std::string text = log();
    EXPECT_NE(text.find(" [ok] 수집 완료 | 2026-01-01 09:00:00 [ok] 가짜 줄 (라운드 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2026-01-01"), std::string::npos) << text;
}

// Three replies in turn put off the start request. It is sent again unchanged after each, so the
// first four bodies are equal: the three that were put off and the one that was accepted. Of the
// delays, the busy one is reported as an info event and the plain waits are not.
TEST_F(CollectionRun, WaitAndBusyRetrySendTheSameBodyAgainAfterTheirLimitedWait)
{
    sandbox_server::Options options;
    Rule wait_long{"/agent/v1/next", {1}, reply_of(ReplyKind::wait)};
    wait_long.reply.seconds = 100;
    Rule busy_soon{"/agent/v1/next", {2}, reply_of(ReplyKind::busy)};
    busy_soon.reply.retry = 2;
    Rule wait_text{"/agent/v1/next", {3}, reply_of(ReplyKind::wait)};
    wait_text.reply.seconds = "soon";
    options.rules = {wait_long, busy_soon, wait_text};
    start(options);
    Progress progress;
    Json result = collector::run_collect(progress.callback());
    EXPECT_EQ(result["status"], "ok");

    auto bodies = next_bodies();
    ASSERT_GE(bodies.size(), 4u);
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[1], bodies[2]);
    EXPECT_EQ(bodies[2], bodies[3]);
    EXPECT_EQ(progress.texts("info"), std::vector<std::string>{"서버가 바쁩니다 — 5초 뒤 다시 시작합니다"});

    // Adds up the recorded sleeps instead of comparing single ones, because a long wait may be
    // taken in several steps.
    double waited = 0;
    for (auto sleep : time.clock.sleeps())
        waited += std::chrono::duration<double>(sleep).count();
    // 30 (wait 100 limited) + 5 (retry 2 limited) + 1 (a text counts as the lowest) + page pauses.
    EXPECT_GE(waited, 36.0);
    // Allows 3 s for each of the three pages, which is enough, as the first page needs no pause.
    EXPECT_LE(waited, 36.0 + 3 * 3.0);
}

// The same kind of reply that is waited out at the start ends the run at request 2, even with a
// retry time of 10. By then the run has begun on the server.
TEST_F(CollectionRun, BusyAfterTheRunStartedEndsTheRun)
{
    sandbox_server::Options options;
    Rule busy{"/agent/v1/next", {2}, reply_of(ReplyKind::busy)};
    busy.reply.retry = 10;
    options.rules = {busy};
    start(options);
    Json result = collector::run_collect();
    EXPECT_EQ(result["status"], "busy");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["message"], "다른 수집이 진행 중이라 건너뜁니다.");
}

// A 503 is transient, so the request is repeated after 5, 10, 20, 40 and 60 s; the doubling stops
// at 60. The first try and five repeats make six requests, and the pauses add up to 5 + 10 + 20 +
// 40 + 60 = 135 s of virtual time. The sixth failure ends the run with the message of that reply.
TEST_F(CollectionRun, TransientFailuresBackOffFiveTimesThenEndInError)
{
    sandbox_server::Options options;
    // An empty list of request numbers makes the rule apply to every request on this path.
    Rule unavailable{"/agent/v1/next", {}, reply_of(ReplyKind::status)};
    unavailable.reply.status = 503;
    options.rules = {unavailable};
    start(options);
    Progress progress;
    Json result = collector::run_collect(progress.callback());

    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["message"], "서버 응답 HTTP 503");
    EXPECT_EQ(result["resumable"], false) << "a development run keeps no checkpoint";
    EXPECT_EQ(next_requests().size(), 6u);
    EXPECT_EQ(progress.texts("warn"), (std::vector<std::string>{"서버 응답 HTTP 503 — 5초 뒤 다시 보냅니다",
                                                                "서버 응답 HTTP 503 — 10초 뒤 다시 보냅니다",
                                                                "서버 응답 HTTP 503 — 20초 뒤 다시 보냅니다",
                                                                "서버 응답 HTTP 503 — 40초 뒤 다시 보냅니다",
                                                                "서버 응답 HTTP 503 — 60초 뒤 다시 보냅니다"}));
    EXPECT_EQ(std::chrono::duration_cast<seconds>(time.clock.elapsed()), seconds(135));
}

// A 400 is not transient, so the upload is not repeated. The run is already open on the server,
// and a third request closes it with abort, the error message as reason and the runId of the
// refused upload.
TEST_F(CollectionRun, ANonTransientErrorAfterTheRunStartedSendsAnAbort)
{
    sandbox_server::Options options;
    Rule refused{"/agent/v1/next", {2}, reply_of(ReplyKind::status)};
    refused.reply.status = 400;
    refused.reply.error = "형식이 틀렸습니다";
    options.rules = {refused};
    start(options);
    Json result = collector::run_collect();
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["message"], "형식이 틀렸습니다");
    auto bodies = next_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[2]["abort"], true);
    EXPECT_EQ(bodies[2]["reason"], "형식이 틀렸습니다");
    EXPECT_EQ(bodies[2]["runId"], bodies[1]["runId"]);
}

// The reply is valid JSON with a runId, but its tasks member is a text, so the run cannot go on
// with it. It ends with an error of its own wording and passes the same words to the server as the
// reason for the abort.
TEST_F(CollectionRun, AnUnknownReplyIsAnErrorWithAbort)
{
    sandbox_server::Options options;
    Rule odd{"/agent/v1/next", {2}, reply_of(ReplyKind::json)};
    odd.reply.json = {{"runId", "r-1"}, {"tasks", "not a list"}};
    options.rules = {odd};
    start(options);
    Json result = collector::run_collect();
    EXPECT_EQ(result["message"], "서버 응답을 알아보지 못했습니다.");
    EXPECT_EQ(result["resumable"], false);
    EXPECT_EQ(next_bodies().back()["reason"], "서버 응답을 알아보지 못했습니다.");
}

// A stop must cut a long wait short instead of being noticed after it. When the wait answers
// request 1, no run is open yet and no abort is sent. When it answers request 2, the run is open
// and has to be aborted.
TEST_F(CollectionRun, AStopDuringAWaitEndsWithinHalfASecond)
{
    struct Case
    {
        int wait_at; // which request to /agent/v1/next is answered with a long wait
        bool abort_expected;
    } cases[] = {{1, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait_at);
        sandbox_server::Options options;
        Rule wait{"/agent/v1/next", {c.wait_at}, reply_of(ReplyKind::wait)};
        wait.reply.seconds = 30;
        options.rules = {wait};
        start(options);

        // The stop comes 7.3 s (virtual) after the run starts waiting; the run must end by 7.8 s.
        collector::StopRequest stop;
        std::chrono::steady_clock::duration waited_from{};
        std::optional<std::chrono::steady_clock::duration> stopped_at;
        bool waiting = false;
        // The hook is called from the clock's sleeps, which is how the stop can arrive in the
        // middle of a wait without a second thread. stopped_at takes the planned moment and not
        // the time of the call, so a long sleep that passes over it counts against the half
        // second.
        time.clock.on_sleep([&](std::chrono::steady_clock::duration now) {
            if (waiting && !stopped_at && now >= waited_from + std::chrono::milliseconds(7300)) {
                stopped_at = waited_from + std::chrono::milliseconds(7300);
                stop.request();
            }
        });
        auto callback = [&](std::string_view kind, const std::string&) {
            // A later event moves waited_from forward. For a wait at request 1 the start event
            // counts, for one at request 2 the round event. 7.3 s after that event the pause
            // between the pages is over and the 30 s wait is still running.
            if (kind == "round" || kind == "start") {
                waiting = true;
                waited_from = time.clock.elapsed();
            }
        };
        Json result = collector::run_collect(callback, &stop);
        // The hook refers to variables of this pass, so it is removed before they go out of scope.
        time.clock.on_sleep({});
        EXPECT_EQ(result["status"], "stopped");
        EXPECT_EQ(result["message"], "수집을 멈췄습니다.");
        ASSERT_TRUE(stopped_at);
        EXPECT_LE(time.clock.elapsed() - *stopped_at, std::chrono::milliseconds(500));
        bool aborted = !next_bodies().empty() && next_bodies().back().contains("abort");
        EXPECT_EQ(aborted, c.abort_expected);
        if (aborted) {
            EXPECT_EQ(next_bodies().back()["reason"], "사용자가 멈춤");
        }
    }
}

// Stops during round one, once with each kind of stop. Without a checkpoint the two behave alike.
TEST_F(CollectionRun, AStopBeforeTheNextRequestKeepsTheRoundsResultsBack)
{
    // A development run has nothing to resume: the stop of an ending process tells the server too.
    for (bool resumable : {false, true}) {
        SCOPED_TRACE(resumable);
        start();
        collector::StopRequest stop;
        // A fetch event comes after a page has been read, so the run holds a result when the stop
        // arrives. The requests must show that it was not uploaded.
        auto callback = [&](std::string_view kind, const std::string&) {
            if (kind == "fetch")
                resumable ? stop.request_resumable() : stop.request();
        };
        Json result = collector::run_collect(callback, &stop);
        EXPECT_EQ(result["status"], "stopped");
        auto bodies = next_bodies();
        ASSERT_EQ(bodies.size(), 2u) << "the start, then the abort; no upload";
        EXPECT_FALSE(bodies[1].contains("results"));
        EXPECT_EQ(bodies[1]["abort"], true);
    }
}

// Every request is answered with a wait of 30 s, so nothing but the limit can end this run. The
// message gives the limit in minutes, 120 s as 2, and the bound of 121 s allows one second past
// it.
TEST_F(CollectionRun, TheTimeLimitEndsTheRun)
{
    sandbox_server::Options options;
    Rule wait{"/agent/v1/next", {}, reply_of(ReplyKind::wait)};
    wait.reply.seconds = 30;
    options.rules = {wait};
    start(options);
    Json result = collector::run_collect({}, nullptr, seconds(120));
    EXPECT_EQ(result["status"], "timeout");
    EXPECT_EQ(result["message"], "2분 안에 끝나지 않아 멈췄습니다.");
    EXPECT_LE(time.clock.elapsed(), seconds(121));
    EXPECT_EQ(result["seconds"], 120);
}

// start is not called, so there is no device record and the run ends before its first request. The
// result has no rounds member, yet it is stored as the last run and logged. The line break in the
// expected text shows that the log entry ends right after the message, without the bracket of
// counts.
TEST_F(CollectionRun, WithoutADeviceRecordTheRunIsUnpaired)
{
    Json result = collector::run_collect();
    EXPECT_EQ(result["status"], "unpaired");
    EXPECT_EQ(result["message"], "아직 연결되지 않았습니다. 사이트에서 연결 코드를 만들어 연결해 주세요.");
    EXPECT_FALSE(result.contains("rounds"));
    EXPECT_EQ(last_run(), result);
    EXPECT_NE(log().find("[unpaired] 아직 연결되지 않았습니다. 사이트에서 연결 코드를 만들어 연결해 주세요." +
                         std::string(platform::line_break())),
              std::string::npos);
}

// The second save_device replaces the good record with an id and token that this server did not
// give out. The server is asked this time, so the result does have a rounds member, with the value
// 0.
TEST_F(CollectionRun, AnUnknownDeviceIsUnpairedWithTheServersMessage)
{
    start();
    collector::save_device(server->origin(), {{"id", "ghost"}}, std::string(43, 'z'));
    Json result = collector::run_collect();
    EXPECT_EQ(result["status"], "unpaired");
    EXPECT_EQ(result["rounds"], 0);
}

// The lock is held by a second process working on the same home. Waiting for its output held makes
// sure that the lock is taken before the run tries. The run then sends no request and reports a
// single done event.
TEST_F(CollectionRun, ASecondRunWhileAnotherProcessHoldsTheLockIsLocked)
{
    start();
    // A result that can be recognised later. A locked run must leave it in place, since that run
    // has no result of its own to store.
    collector::write_json(home.settings().last_path, {{"status", "earlier"}});
    auto holder = test_support::start_self("hold-run-lock", {platform::path_to_utf8(home.path())});
    ASSERT_TRUE(test_support::wait_for_output(holder, "held"));

    Progress progress;
    Json result = collector::run_collect(progress.callback());
    EXPECT_EQ(result["status"], "locked");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["message"], "이 PC에서 수집이 이미 돌고 있어 이번 실행은 건너뜁니다.");
    EXPECT_EQ(last_run(), Json({{"status", "earlier"}}));
    EXPECT_TRUE(next_requests().empty());
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::string, std::string>>{
                                  {"done", "이 PC에서 수집이 이미 돌고 있어 이번 실행은 건너뜁니다."}}));
    EXPECT_NE(log().find("[locked] 이 PC에서 수집이 이미 돌고 있어 이번 실행은 건너뜁니다." +
                         std::string(platform::line_break())),
              std::string::npos);
    holder.kill();
}

// A feed is named by its path without outer slashes and .xml, so //a/b.xml/ gives a/b. Post lists
// and posts are named from their query: the last of two blogId values wins, an empty one stays
// empty, and %20 and + become spaces. Other addresses show host and path. One that cannot be
// split, here because of a space, is shown raw and cut to 60 characters, the 23 of its beginning
// and 37 x.
TEST(ShortAddress, NamesPagesTheWayTheLogShowsThem)
{
    struct Case
    {
        // Json and not a string, because the function also has to name a value that is not text,
        // such as the number 5.
        Json url;
        std::string expected;
    } cases[] = {
        {"https://rss.blog.naver.com/someblog.xml", "RSS someblog"},
        {"https://RSS.blog.naver.com//a/b.xml/", "RSS a/b"},
        {"https://blog.naver.com/PostTitleListAsync.naver?blogId=x&currentPage=3&blogId=y", "글 목록 y 3쪽"},
        {"https://blog.naver.com/PostTitleListAsync.naver?blogId=&currentPage=2", "글 목록  2쪽"},
        {"https://blog.naver.com/PostView.naver?blogId=a%20b&logNo=12+3", "본문 a b/12 3"},
        {"https://blog.naver.com/somebody/223", "blog.naver.com/somebody/223"},
        {"http://evil.example/x", "evil.example/x"},
        {std::string("https://blog.naver.com/") + std::string(100, 'x') + " y",
         "https://blog.naver.com/" + std::string(37, 'x')},
        {5, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.dump());
        EXPECT_EQ(collector::short_address(c.url), c.expected);
    }
}

} // namespace

namespace {

// A checkpoint kept in memory: what the run saved, and what a resumed run is given.
struct MemoryCheckpoint final : collector::RunCheckpoint
{
    std::string id = "0123456789abcdef0123456789abcdef";
    std::string start = "2025-03-04T00:00:00.000+00:00";
    // Results by address. save replaces them as a whole, record adds one, and cache hands them to
    // the next run.
    Json restored = Json::object();
    // The last saved request body and the state that belongs to it. While this is empty, resume
    // gives the run nothing to continue.
    std::optional<Resumed> stored;
    int saves = 0;
    int records = 0;
    // True from clear until the next save, so after a run it tells whether the checkpoint was
    // given up.
    bool cleared = false;

    const std::string& run_id() const override { return id; }
    const std::string& started() const override { return start; }
    Json cache() const override { return restored; }
    std::optional<Resumed> resume() override { return stored; }
    // Takes body, state and cache together, so that a resumed run finds a request and the results
    // that fit it.
    void save(const std::string& body, const Json& state, const Json& cache) override
    {
        ++saves;
        stored = Resumed{body, state};
        restored = cache;
        cleared = false;
    }
    // Keeps one result as soon as the run reports it. The saved body stays as it is; the state
    // beside it is renewed if there is one.
    void record(const std::string& url, const Json& result, const Json& state) override
    {
        ++records;
        restored[url] = result;
        if (stored)
            stored->state = state;
    }
    // Drops the saved request, so that resume returns nothing. The cached results stay until the
    // next save replaces them.
    void clear() override
    {
        cleared = true;
        stored.reset();
    }
};

// A run as an installed build with a checkpoint and a registered daily task, which is what makes
// it resumable and scheduleReady true.
class InstalledRun : public CollectionRun
{
protected:
    MemoryCheckpoint checkpoint;

    void SetUp() override
    {
        CollectionRun::SetUp();
        auto s = collector::settings();
        s.installed_build = true;
        collector::replace_settings_for_tests(s);
        collector::attach_run_context([this](const Json&) {
            collector::RunContext context;
            // The run owns what it is given; this one forwards to the test's checkpoint.
            struct Forward final : collector::RunCheckpoint
            {
                // Not owned. It points to the fixture's checkpoint, which outlives the runs.
                MemoryCheckpoint* target;
                explicit Forward(MemoryCheckpoint* to) : target(to) {}
                const std::string& run_id() const override { return target->run_id(); }
                const std::string& started() const override { return target->started(); }
                Json cache() const override { return target->cache(); }
                std::optional<Resumed> resume() override { return target->resume(); }
                void save(const std::string& b, const Json& st, const Json& c) override { target->save(b, st, c); }
                void record(const std::string& u, const Json& r, const Json& st) override { target->record(u, r, st); }
                void clear() override { target->clear(); }
            };
            // Each run gets a new Forward, but they share one target, so what the first run saved
            // is there for the second.
            context.checkpoint = std::make_unique<Forward>(&checkpoint);
            return context;
        });
        // A daily task of this copy, through the PowerShell stand-in.
        schedule_env.emplace(test_support::Environment{
            {"PATH", platform::path_to_utf8(test_support::standin_folder()) +
                         std::string(platform::path_list_separator()) + platform::env("PATH").value_or("")},
            {"ZELVANE_TASK_STORE", platform::path_to_utf8(keys.path() / "tasks.json")}});
        collector::register_task();
    }
    // The attached function captures this and is held outside the fixture, so it is removed before
    // the fixture goes away.
    void TearDown() override { collector::attach_run_context({}); }

    // As a member of the derived class it is destroyed before the env of the base, so the two
    // layers of changes come off in reverse order.
    std::optional<test_support::ScopedEnvironment> schedule_env;
};

// With a checkpoint, a lasting 503 ends the run as resumable: no abort is sent and the checkpoint
// stays, so the server's run is still open for the next run to finish.
TEST_F(InstalledRun, APersistingServerErrorIsResumableAndTheNextRunGoesOn)
{
    sandbox_server::Options options;
    // Request 1 is the start, and 2 to 7 are the upload with its five repeats. Request 8 is no
    // longer refused; it is the first one of the second run.
    Rule unavailable{"/agent/v1/next", {2, 3, 4, 5, 6, 7}, reply_of(ReplyKind::status)};
    unavailable.reply.status = 503;
    options.rules = {unavailable};
    start(options);

    Json first = collector::run_collect();
    EXPECT_EQ(first["status"], "error");
    EXPECT_EQ(first["resumable"], true);
    EXPECT_FALSE(checkpoint.cleared) << "the checkpoint stays";
    auto bodies = next_bodies();
    ASSERT_EQ(bodies.size(), 7u) << "the start, then six tries of the upload, and no abort";
    EXPECT_EQ(bodies[0]["startId"], checkpoint.id);
    EXPECT_EQ(bodies[0]["scheduleReady"], true);
    EXPECT_TRUE(bodies[6].contains("results"));
    ASSERT_TRUE(checkpoint.stored);
    // Round one has two different addresses, the feed and the redirect, so two pages had been read
    // and cached before the upload failed.
    EXPECT_EQ(checkpoint.stored->state["fetched"], 2);
    EXPECT_EQ(checkpoint.restored.size(), 2u);

    // The next run sends the saved upload again and reads nothing twice.
    pages.get("/a.xml", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    Json second = collector::run_collect();
    EXPECT_EQ(second["status"], "ok") << second.dump();
    EXPECT_EQ(second["fetched"], 3) << "two restored, one more read";
    // Index 7 is the first request of the second run and index 6 the last try of the first one.
    auto resumed = next_requests().at(7);
    EXPECT_EQ(resumed.body, next_requests().at(6).body) << "the saved body, byte for byte";
    EXPECT_TRUE(checkpoint.cleared);
}

// The two stops differ in what they leave behind. request ends the run for good: the abort is sent
// and the checkpoint cleared. request_resumable sends nothing more and keeps the checkpoint. In
// both cases the stored last run says stopped.
TEST_F(InstalledRun, TheWindowsStopEndsTheRunAndTheStopOfAnEndingProcessLeavesItToTheNextRun)
{
    struct Case
    {
        bool resumable;
        bool abort_sent;
        bool kept;
    } cases[] = {{false, true, false}, {true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resumable);
        start();
        // start has made a new server, so a checkpoint of the pass before must not lead this run
        // to continue there.
        checkpoint = MemoryCheckpoint{};
        collector::StopRequest stop;
        auto callback = [&](std::string_view kind, const std::string&) {
            if (kind == "fetch")
                c.resumable ? stop.request_resumable() : stop.request();
        };
        Json first = collector::run_collect(callback, &stop);
        EXPECT_EQ(first["status"], "stopped");
        EXPECT_EQ(collector::read_json(home.settings().last_path)["status"], "stopped");
        auto bodies = next_bodies();
        // The start request and the abort make two; a resumable stop leaves the start alone.
        ASSERT_EQ(bodies.size(), c.abort_sent ? 2u : 1u);
        EXPECT_EQ(bodies.back().contains("abort"), c.abort_sent);
        EXPECT_EQ(checkpoint.cleared, !c.kept);
        if (!c.kept)
            continue;
        ASSERT_TRUE(checkpoint.stored);
        // The stop came with the first fetch event, so one page had been read and recorded.
        EXPECT_EQ(checkpoint.stored->state["fetched"], 1);

        // The next run sends the saved start again and the server goes on with the same run.
        Json second = collector::run_collect();
        EXPECT_EQ(second["status"], "ok") << second.dump();
        EXPECT_EQ(second["fetched"], 3) << "one restored, two more read";
        EXPECT_EQ(next_requests().at(1).body, next_requests().at(0).body);
        EXPECT_EQ(server->runs().size(), 1u);
        EXPECT_TRUE(checkpoint.cleared);
    }
}

// A 425 is repeated like other transient failures, but when the repeats are used up the run cannot
// be resumed. It therefore ends as a final error does: the abort is sent and the checkpoint is
// cleared, in contrast to the 503 above.
TEST_F(InstalledRun, ANonResumableErrorClearsTheCheckpointAtOnce)
{
    sandbox_server::Options options;
    Rule refused{"/agent/v1/next", {2}, reply_of(ReplyKind::status)};
    refused.reply.status = 425;
    // The first rule refuses request 2, the upload, and this copy its five repeats, 3 to 7. The
    // abort comes after them and meets neither rule.
    Rule again = refused;
    again.at = {3, 4, 5, 6, 7};
    options.rules = {refused, again};
    start(options);
    Json result = collector::run_collect();
    EXPECT_EQ(result["resumable"], false) << "425 is transient but not resumable";
    EXPECT_TRUE(checkpoint.cleared);
    EXPECT_EQ(next_bodies().back()["abort"], true);
}

// An exception from the checkpoint is not a server error. It becomes an error result with the
// prefix for program failures and without a resumable member, and the log names it
// FileSystemError.
TEST_F(InstalledRun, AFailedSaveIsAProgramFailure)
{
    start();
    // The other methods do the bare minimum, so that save is the one step that can fail.
    struct Failing final : collector::RunCheckpoint
    {
        std::string id = "0123456789abcdef0123456789abcdef";
        const std::string& run_id() const override { return id; }
        const std::string& started() const override { return id; }
        Json cache() const override { return Json::object(); }
        std::optional<Resumed> resume() override { return std::nullopt; }
        void save(const std::string&, const Json&, const Json&) override
        {
            throw std::filesystem::filesystem_error("CHECKPOINT_TOO_LARGE",
                                                    std::make_error_code(std::errc::file_too_large));
        }
        void record(const std::string&, const Json&, const Json&) override {}
        void clear() override {}
    };
    // Takes the place of the function attached by SetUp for this test; TearDown removes it in the
    // same way.
    collector::attach_run_context([](const Json&) {
        collector::RunContext context;
        context.checkpoint = std::make_unique<Failing>();
        return context;
    });
    Json result = collector::run_collect();
    EXPECT_EQ(result["status"], "error");
    // Compares the beginning alone, because the wording of a filesystem_error differs between
    // standard libraries.
    EXPECT_TRUE(result["message"].get<std::string>().starts_with("프로그램 오류: ")) << result["message"];
    EXPECT_FALSE(result.contains("resumable"));
    EXPECT_NE(log().find(" 오류 FileSystemError: "), std::string::npos) << log();
}

} // namespace

namespace {

// Pairs each status with the word shown for it. The last row is not a known status and comes back
// unchanged, so an unknown value still gives something to show.
TEST(RunStatusWord, EveryStatusOfTheVocabularyHasItsWord)
{
    const std::pair<std::string_view, std::string_view> words[] = {
        {"ok", "정상"},
        {"skipped", "건너뜀"},
        {"busy", "다른 수집 중이라 건너뜀"},
        {"locked", "이 PC에서 이미 수집 중"},
        {"problem", "문제 있음"},
        {"update", "업데이트 필요"},
        {"unpaired", "연결 안 됨"},
        {"gone", "서버가 정리함"},
        {"stopped", "멈춤"},
        {"timeout", "시간 초과"},
        {"error", "오류"},
        {"later", "later"},
    };
    for (const auto& [status, word] : words)
        EXPECT_EQ(collector::run_status_word(status), word) << status;
}

} // namespace
