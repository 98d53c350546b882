/*
 * Runs the installed program as a child process against a sandbox server and a page server that
 * live in the test, then compares what reached the server with what stayed in the home folder.
 * Launches within a test share only that folder and the server, so they act as successive starts
 * of one installation. Each test pairs first, and with --no-run, so that the runs and requests it
 * counts come from its own --run launches. Tests that must act in the middle of a run start the
 * child without waiting and poll its output and the server's request list.
 */
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;

// The installed layout against the sandbox server: checkpoint, report queue and daily task in use.
class InstalledBuild : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    std::filesystem::path home = dir / "home";
    test_support::PageServer pages;
    std::unique_ptr<sandbox_server::SandboxServer> server;

    void SetUp() override
    {
        pages.page("/demo.xml", "<rss>데모</rss>", "application/rss+xml");
        pages.page("/PostView.naver", "<main>본문</main>");
        start_server();
    }

    void start_server()
    {
        sandbox_server::Options options;
        options.code = "12345678";
        options.reusable_code = true;
        // Two rounds of one page each: a run interrupted at the upload of round 1 still has work
        // left for the next run to finish.
        options.round_tasks = {
            Json::array({Json{{"url", "https://rss.blog.naver.com/demo.xml"}}}),
            Json::array({Json{{"url", "https://blog.naver.com/PostView.naver?blogId=a&logNo=1"}}}),
        };
        server = std::make_unique<sandbox_server::SandboxServer>(options);
    }

    // Needs a started server, because the child learns its origin from the environment.
    test_support::ProgramOptions program_options() const
    {
        test_support::ProgramOptions options{home};
        options.env = pages.environment();
        options.env.emplace_back("ZELVANE_PROMO_SERVER", server->origin());
        return options;
    }

    platform::ChildResult run(const std::vector<std::string>& args)
    {
        return test_support::run_program(test_support::installed_program(), args, program_options());
    }

    // Counts over the server's whole life and not per run, so callers compare against an earlier
    // count.
    std::size_t next_requests() const
    {
        auto requests = server->requests();
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/agent/v1/next"; }));
    }

    // Polls in short steps until the condition holds, for at most 30 s.
    template <class Condition> static bool eventually(Condition condition)
    {
        // 600 steps of 50 ms make the 30 s; time spent in the condition itself comes on top.
        for (int i = 0; i < 600; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A last look, for a condition that came true during the final sleep.
        return condition();
    }

    std::vector<std::filesystem::path> queued() const
    {
        std::vector<std::filesystem::path> files;
        // A missing folder counts as an empty queue; iterating over it would throw.
        if (!std::filesystem::exists(home / "monitor"))
            return files;
        // Only files in subfolders count: monitor/x/1.json is a queued report, while a .json file
        // directly in monitor is not.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "monitor"))
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "monitor" &&
                entry.path().extension() == ".json")
                files.push_back(entry.path());
        return files;
    }

    // Reduces each report to a short word in the order the server lists them: "receipt" if it has
    // that member, otherwise status and phase, such as "running/prepare".
    std::vector<std::string> report_kinds() const
    {
        std::vector<std::string> kinds;
        for (const auto& report : server->reports()) {
            if (report.contains("receipt"))
                kinds.push_back("receipt");
            else
                kinds.push_back(report["run"]["status"].get<std::string>() + "/" +
                                report["run"]["phase"].get<std::string>());
        }
        return kinds;
    }
};

TEST_F(InstalledBuild, ARunReportsItsPhasesAndTheReceiptAndKeepsNothingQueued)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    // Registered before the run, because the run is expected to tell the server that the daily
    // task is ready.
    ASSERT_EQ(run({"--register"}).exit_code, 0);
    auto result = run({"--run"});
    EXPECT_EQ(result.exit_code, 0) << result.out;

    auto kinds = report_kinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "running/prepare"), kinds.end()) << testing::PrintToString(kinds);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "receipt"), kinds.end()) << testing::PrintToString(kinds);
    EXPECT_TRUE(queued().empty()) << "every acknowledged report was deleted";
    EXPECT_FALSE(std::filesystem::exists(home / "state" / "pending-collection.json")) << "the checkpoint is cleared";

    auto runs = server->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].schedule_ready) << "the task of this copy is ready";
    EXPECT_EQ(runs[0].start_id.size(), 32u) << "the checkpoint's run id is the start id";

    // One scan looks for both the device token and the pairing code in the output, the home folder
    // and the recorded requests; its findings add up and are checked once at the end.
    test_support::SecretScan scan(server->devices().at(0).token, "12345678");
    scan.text("output", result.out + result.err);
    scan.home(home);
    scan.requests(server->requests());
    EXPECT_THAT(scan.findings(), testing::IsEmpty());
}

TEST_F(InstalledBuild, ReportsWaitOnDiskWhileTheReportEndpointIsDownAndGoWithTheNextRun)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    // Only the report path is dropped, so the run itself can still talk to the server and succeed.
    sandbox_server::Rule unreachable;
    unreachable.path = "/agent/v1/report";
    unreachable.reply.kind = sandbox_server::ReplyKind::drop;
    server->script(unreachable);
    auto first = run({"--run"});
    EXPECT_EQ(first.exit_code, 0) << "reporting never decides a run's result";
    // Kept for the comparison after the second run: with 5 waiting now, at most 7 may be left
    // then.
    auto waiting = queued().size();
    EXPECT_GT(waiting, 0u) << "the reports wait in the queue";
    EXPECT_TRUE(server->reports().empty());

    server->clear_rules();
    auto second = run({"--run"});
    EXPECT_EQ(second.exit_code, 0) << second.out;
    // Receipts go first; a run sends a few reports at its end, the rest follow with later runs.
    EXPECT_LT(queued().size(), waiting + 3);
    // One receipt from each run, so the first run's receipt must have come out of the queue.
    auto kinds = report_kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "receipt"), 2) << testing::PrintToString(kinds);
}

TEST_F(InstalledBuild, AnInterruptEndsTheRunAsStoppedAndTheNextRunGoesOn)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    for (bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "SIGTERM" : "Ctrl+C");
        // The upload of round 1 is answered with a long wait, during which the signal comes.
        sandbox_server::Rule wait;
        wait.path = "/agent/v1/next";
        // Positions go on across runs. With no request so far this is 0 + 2 = 2: request 1 starts
        // the run and request 2 uploads round 1. The second pass adds the requests of the earlier
        // runs.
        int upload_at = static_cast<int>(next_requests()) + 2;
        wait.at = {upload_at};
        wait.reply.kind = sandbox_server::ReplyKind::wait;
        wait.reply.seconds = 30;
        server->clear_rules();
        // The rule stays in place for the follow-up run, but that run's requests have higher
        // positions and no longer match it.
        server->script(wait);
        // Taken before the interrupted run, so that run and its continuation together may add just
        // one; a fresh start would add two.
        auto runs_before = server->runs().size();

        auto child = test_support::start_program(test_support::installed_program(), {"--run"}, program_options());
        ASSERT_TRUE(eventually([&] { return child.output_so_far().find("1회차") != std::string::npos; }));
        // The signal must not come before the server has the upload, or the stop would not be
        // tested during the long wait.
        ASSERT_TRUE(eventually([&] { return next_requests() >= static_cast<std::size_t>(upload_at); }));
        // The skip leaves the whole test, so the other signal is not tried either.
        if (!(terminate ? child.terminate() : child.interrupt()))
            GTEST_SKIP() << "no interrupts to send on this platform";
        // Shorter than the 30 s wait, so a child that merely sat the wait out would fail here.
        auto ended = child.wait_for(std::chrono::seconds(20));
        ASSERT_TRUE(ended) << "the stop is noticed within half a second of the wait";
        EXPECT_EQ(ended->exit_code, 1);
        EXPECT_NE(ended->out.find("멈추는 중입니다"), std::string::npos) << ended->out;
        EXPECT_NE(ended->out.find("수집을 멈췄습니다."), std::string::npos) << "the closing line: " << ended->out;
        EXPECT_EQ(collector::read_json(home / "last-run.json")["status"], "stopped");
        EXPECT_TRUE(std::filesystem::exists(home / "state" / "pending-collection.json")) << "the checkpoint stays";
        EXPECT_EQ(next_requests(), static_cast<std::size_t>(upload_at)) << "no abort: the server keeps the run";

        // Must come before the next run, which replaces the stopped result in last-run.json.
        auto status = run({"--status"});
        EXPECT_NE(status.out.find(" · 멈춤 · 수집을 멈췄습니다."), std::string::npos) << status.out;

        auto next = run({"--run"});
        EXPECT_EQ(next.exit_code, 0) << next.out;
        EXPECT_EQ(server->runs().size(), runs_before + 1) << "the same run goes on";
        EXPECT_EQ(server->runs().back().outcome, "done");
        EXPECT_EQ(collector::read_json(home / "last-run.json")["status"], "ok");
        EXPECT_FALSE(std::filesystem::exists(home / "state" / "pending-collection.json"));
    }
}

TEST_F(InstalledBuild, ASecondInterruptEndsTheProcessAtOnce)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    // The first request is still unanswered, so the first interrupt cannot take effect yet.
    sandbox_server::Rule slow;
    slow.path = "/agent/v1/next";
    slow.at = {1};
    // Far longer than the limits below, so the process cannot end in time just because the reply
    // came.
    slow.reply.delay = std::chrono::minutes(2);
    server->script(slow);

    auto child = test_support::start_program(test_support::installed_program(), {"--run"}, program_options());
    ASSERT_TRUE(eventually([&] { return next_requests() >= 1; }));
    if (!child.interrupt())
        GTEST_SKIP() << "no interrupts to send on this platform";
    // The second interrupt is sent only once the first has visibly been handled; sent together,
    // the two could count as one.
    ASSERT_TRUE(eventually([&] { return child.output_so_far().find("멈추는 중입니다") != std::string::npos; }));
    ASSERT_TRUE(child.interrupt());
    auto ended = child.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << "the process does not wait for the request";
    EXPECT_EQ(ended->exit_code, 1);
    // Even this abrupt end has to leave its line in the log.
    EXPECT_NE(test_support::read_file(home / "logs" / "collector.log").find("프로그램 오류 Interrupt: 사용자가 중단함"),
              std::string::npos);
}

} // namespace
