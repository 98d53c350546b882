#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/collector.hpp"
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
        options.round_tasks = {
            Json::array({Json{{"url", "https://rss.blog.naver.com/demo.xml"}}}),
            Json::array({Json{{"url", "https://blog.naver.com/PostView.naver?blogId=a&logNo=1"}}}),
        };
        server = std::make_unique<sandbox_server::SandboxServer>(options);
    }

    platform::ChildResult run(const std::vector<std::string>& args)
    {
        test_support::ProgramOptions options{home};
        options.env = pages.environment();
        options.env.emplace_back("ZELVANE_PROMO_SERVER", server->origin());
        return test_support::run_program(test_support::installed_program(), args, options);
    }

    std::vector<std::filesystem::path> queued() const
    {
        std::vector<std::filesystem::path> files;
        if (!std::filesystem::exists(home / "monitor"))
            return files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "monitor"))
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "monitor" &&
                entry.path().extension() == ".json")
                files.push_back(entry.path());
        return files;
    }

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

    test_support::SecretScan scan(server->devices().at(0).token, "12345678");
    scan.text("output", result.out + result.err);
    scan.home(home);
    scan.requests(server->requests());
    EXPECT_THAT(scan.findings(), testing::IsEmpty());
}

TEST_F(InstalledBuild, ReportsWaitOnDiskWhileTheReportEndpointIsDownAndGoWithTheNextRun)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    sandbox_server::Rule unreachable;
    unreachable.path = "/agent/v1/report";
    unreachable.reply.kind = sandbox_server::ReplyKind::drop;
    server->script(unreachable);
    auto first = run({"--run"});
    EXPECT_EQ(first.exit_code, 0) << "reporting never decides a run's result";
    auto waiting = queued().size();
    EXPECT_GT(waiting, 0u) << "the reports wait in the queue";
    EXPECT_TRUE(server->reports().empty());

    server->clear_rules();
    auto second = run({"--run"});
    EXPECT_EQ(second.exit_code, 0) << second.out;
    // Receipts go first; a run sends a few reports at its end, the rest follow with later runs.
    EXPECT_LT(queued().size(), waiting + 3);
    auto kinds = report_kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "receipt"), 2) << testing::PrintToString(kinds);
}

} // namespace
