#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "release_info/release_info.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using test_support::read_file;

std::string lines(std::initializer_list<std::string> each)
{
    std::string text;
    for (const auto& line : each)
        text += line + std::string(platform::line_break());
    return text;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.pop_back();
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

// The built program against the in-process sandbox server and the loopback blog service.
class CommandLine : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    std::filesystem::path home = dir / "home";
    test_support::PageServer pages;
    std::unique_ptr<sandbox_server::SandboxServer> server;

    void SetUp() override
    {
        pages.page("/demo.xml", "<rss>데모 피드</rss>", "application/rss+xml");
        start_server({});
    }

    void start_server(sandbox_server::Options options)
    {
        server.reset();
        options.code = "12345678";
        options.reusable_code = true;
        options.round_tasks = {Json::array({Json{{"url", "https://rss.blog.naver.com/demo.xml"}}})};
        server = std::make_unique<sandbox_server::SandboxServer>(options);
    }

    platform::ChildResult run(const std::vector<std::string>& args,
                              std::vector<std::pair<std::string, std::optional<std::string>>> extra = {})
    {
        test_support::ProgramOptions options{home};
        options.env = pages.environment();
        options.env.emplace_back("ZELVANE_PROMO_SERVER", server ? server->origin() : "http://127.0.0.1:9");
        options.env.insert(options.env.end(), extra.begin(), extra.end());
        return test_support::run_program(test_support::built_program(), args, options);
    }

    std::size_t requests_to(std::string_view path) const
    {
        std::size_t count = 0;
        for (const auto& request : server->requests())
            count += request.path == path;
        return count;
    }

    Json device() const { return collector::read_json(home / "device.json"); }
};

TEST_F(CommandLine, HelpAndUnknownCommandsPrintTheUsageInFourBlocks)
{
    auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    auto blocks = 1;
    for (const auto& line : split_lines(help.out))
        blocks += line.empty();
    EXPECT_EQ(blocks, 4) << help.out;
    EXPECT_NE(help.out.find("--pair"), std::string::npos);
    EXPECT_NE(help.out.find("--probe"), std::string::npos);

    auto unknown = run({"--frobnicate"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, help.out);
    EXPECT_EQ(run({"-h"}).out, help.out);
}

TEST_F(CommandLine, ACodeThatIsNotEightDigitsFailsBeforeAnyRequest)
{
    const std::vector<std::vector<std::string>> attempts = {
        {"--pair"},
        {"--pair", "1234567"},
        {"--pair", "123456789"},
        {"--pair", "1234a678"},
        {"--pair", "--label", "사무실", "12345678"},
        {"--pair", std::string(5000, '1')},
        {"--pair", "1234\x01"
                   "5678"},
    };
    for (const auto& args : attempts) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto result = run(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, lines({"[X] 연결 코드는 숫자 8자리입니다."}));
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(CommandLine, PairingSendsTheEightDigitsAndStoresTheRecord)
{
    auto result = run({"--pair", " 1234-5678 ", "--label", "사무실 PC", "--register-after-pair", "--no-run"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, lines({"✓ 연결됨: 사무실 PC → " + server->origin() + " (수집 주체: 크롤링 PC)"}))
        << "a development run registers no schedule";
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"code":"12345678","label":"사무실 PC"})");
    EXPECT_EQ(device()["label"], "사무실 PC");
    EXPECT_EQ(device()["server"], server->origin());
}

TEST_F(CommandLine, ALabelAsTheLastArgumentGivesTheDefaultLabel)
{
    auto result = run({"--pair", "1234 5678", "--no-run", "--label"}, {{"COMPUTERNAME", "  OFFICE-7  "}});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(server->requests().at(0).body, R"({"code":"12345678","label":"OFFICE-7"})");
    auto nameless = run({"--pair", "12345678", "--no-run"});
    EXPECT_EQ(server->requests().at(1).body, R"({"code":"12345678","label":"크롤링 PC"})");
}

TEST_F(CommandLine, PairingWithoutNoRunCollectsAtOnce)
{
    auto result = run({"--pair", "12345678"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    auto printed = split_lines(result.out);
    ASSERT_GE(printed.size(), 4u) << result.out;
    EXPECT_TRUE(printed[1].starts_with("수집 시작 — ")) << printed[1];
    EXPECT_EQ(printed[2], "1회차 — 주소 1곳");
    EXPECT_TRUE(printed[3].starts_with("  RSS ")) << "fetch lines are indented";
    EXPECT_TRUE(collector::read_json(home / "last-run.json").is_object());
}

TEST_F(CommandLine, PairingAgainAsAnotherDeviceForgetsTheOldOne)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    std::string old_token = server->devices().at(0).token;
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    ASSERT_EQ(requests_to("/agent/v1/forget"), 1u);
    for (const auto& request : server->requests())
        if (request.path == "/agent/v1/forget") {
            EXPECT_EQ(request.header("Authorization"), "Bearer " + old_token);
        }
}

TEST_F(CommandLine, AnOddPairingReplyLeavesThePreviousRecord)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    std::string before = read_file(home / "device.json");
    sandbox_server::Rule short_token;
    short_token.path = "/agent/v1/pair";
    short_token.reply.kind = sandbox_server::ReplyKind::json;
    short_token.reply.json = {{"token", std::string(39, 'a')}, {"device", {{"id", 99}}}};
    server->script(short_token);
    auto result = run({"--pair", "12345678", "--no-run"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, lines({"[X] 서버 응답이 이상합니다. 잠시 뒤 다시 연결해 주세요."}));
    EXPECT_EQ(read_file(home / "device.json"), before);
}

TEST_F(CommandLine, ScheduledRunsPrintNothingAndExitByStatus)
{
    auto unpaired = run({"--scheduled"});
    EXPECT_EQ(unpaired.exit_code, 2);
    EXPECT_EQ(unpaired.out, "");

    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    auto ok = run({"--scheduled"});
    EXPECT_EQ(ok.exit_code, 0) << collector::read_json(home / "last-run.json").dump();
    EXPECT_EQ(ok.out, "");

    struct Case
    {
        Json done;
        int code;
    } cases[] = {{{{"update", true}}, 3}, {{{"ok", false}}, 1}, {{{"skipped", true}}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done.dump());
        server->clear_rules();
        sandbox_server::Rule done;
        done.path = "/agent/v1/next";
        done.reply.kind = sandbox_server::ReplyKind::done;
        done.reply.json = c.done;
        server->script(done);
        auto result = run({"--scheduled"});
        EXPECT_EQ(result.exit_code, c.code);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(CommandLine, StatusTellsConnectionServerViewLastRunAndSchedule)
{
    std::string first = "Zelvane 프로모션 수집기 v" + std::string(release_info::VERSION) + " · 기록 폴더 " +
                        platform::path_to_utf8(home);
    auto alone = run({"--status"});
    EXPECT_EQ(alone.exit_code, 0);
    EXPECT_EQ(alone.out,
              lines({first, "연결: 안 됨 — 사이트에서 연결 코드를 만들어 --pair 로 연결하세요", "예약: 없음"}));

    ASSERT_EQ(run({"--pair", "12345678", "--label", "사무실", "--no-run"}).exit_code, 0);
    auto paired = split_lines(run({"--status"}).out);
    ASSERT_GE(paired.size(), 4u);
    EXPECT_TRUE(paired[1].starts_with("연결: 사무실 → " + server->origin() + " (연결 ")) << paired[1];
    EXPECT_EQ(paired[2], "수집 주체: 크롤링 PC");

    auto origin = server->origin();
    server.reset();
    test_support::ProgramOptions options{home};
    options.env = {{"ZELVANE_PROMO_SERVER", origin}};
    auto unreachable = split_lines(test_support::run_program(test_support::built_program(), {"--status"}, options).out);
    ASSERT_GE(unreachable.size(), 3u);
    EXPECT_EQ(unreachable[2], "서버 확인: 서버에 연결하지 못했습니다(연결 거부)");
}

TEST_F(CommandLine, UnpairDeletesTheRecordEvenWhenTheServerIsDown)
{
    auto nothing = run({"--unpair"});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(nothing.out, lines({"✓ 연결을 끊었습니다."}));
    EXPECT_TRUE(server->requests().empty());

    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    auto origin = server->origin();
    server.reset();
    test_support::ProgramOptions options{home};
    options.env = {{"ZELVANE_PROMO_SERVER", origin}};
    auto down = test_support::run_program(test_support::built_program(), {"--unpair"}, options);
    EXPECT_EQ(down.exit_code, 0);
    EXPECT_EQ(down.out,
              lines({"✓ 연결을 끊었습니다. 서버 목록에서는 못 지웠습니다(서버에 연결하지 못했습니다(연결 거부)) — "
                     "사이트에서 지워 주세요."}));
    EXPECT_FALSE(std::filesystem::exists(home / "device.json"));
}

TEST_F(CommandLine, NoOutputOrFileHoldsTheTokenOrTheCode)
{
    std::string code = "12345678";
    std::vector<std::string> printed;
    printed.push_back(run({"--pair", code}).out);
    printed.push_back(run({"--status"}).out);
    printed.push_back(run({"--run"}).out);
    test_support::SecretScan scan(server->devices().at(0).token, code);
    for (const auto& out : printed)
        scan.text("output", out);
    scan.home(home);
    scan.requests(server->requests());
    EXPECT_THAT(scan.findings(), testing::IsEmpty());
}

} // namespace
