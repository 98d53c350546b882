/*
 * Starts the program as a child process, one command line at a time, and compares its exit code,
 * its console text and the files it leaves with what a user should get. The fixture supplies a
 * folder with a home inside, a loopback page server for the blog service and a sandbox server in
 * the test process that records its requests. Its run method ties these together through
 * environment variables, so one command hands state to the next through files and the server, not
 * through memory. The server takes the same pairing code repeatedly, which lets a test pair as
 * often as it needs.
 */
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_main/app_main.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/test_hooks.hpp"
#include "release_info/release_info.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using test_support::read_file;

// The expected console text: each line gets the platform's line break, the last one too, so
// lines({"a", "b"}) is a, break, b, break. Comparing for equality therefore also shows that
// nothing was printed after the last line.
std::string lines(std::initializer_list<std::string> each)
{
    std::string text;
    for (const auto& line : each)
        text += line + std::string(platform::line_break());
    return text;
}

// Expected texts hold paths in UTF-8, as the program prints them, whatever the native encoding of
// a path is.
std::string utf8(const std::filesystem::path& path)
{
    return platform::path_to_utf8(path);
}

// The program's entry with every trial file in the home folder failing with the errno of the first
// argument: a read-only folder or disk, which root could still write to.
int unwritable_home(const std::vector<std::string>& args)
{
    // The decimal number that run_unwritable wrote. Both ends are the same executable, so the
    // number turns back into the same error.
    auto error = static_cast<std::errc>(std::stoi(args.at(0)));
    // Must be set before the entry runs, and in this process: the replacement does not reach a
    // program started separately.
    collector::set_home_trial_for_tests([error](const std::filesystem::path&) { return std::make_error_code(error); });
    // The number is dropped, so the entry sees the arguments a user would have typed.
    return app_main::main({args.begin() + 1, args.end()}, app_main::attached_hooks());
}
// run_unwritable picks this function by the role name; the two strings must stay equal.
ZELVANE_CHILD_ROLE("unwritable-home", unwritable_home);

// The execute permission matters on POSIX: without it the file would not count as a program that
// can be started, and a test would meet a different failure from the one its contents are to
// cause.
void write_program(const std::filesystem::path& path, std::string_view text)
{
    test_support::write_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The built program against the in-process sandbox server and the loopback blog service.
class CommandLine : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    // Just a path: nothing is created here, so the first command of a test meets a home that does
    // not exist. Tests may assign another folder; run and device read the value at each call.
    std::filesystem::path home = dir / "home";
    test_support::PageServer pages;
    std::unique_ptr<sandbox_server::SandboxServer> server;

    void SetUp() override
    {
        pages.page("/demo.xml", "<rss>데모 피드</rss>", "application/rss+xml");
        start_server({});
    }

    // Replaces the server together with its recorded requests and devices, so counts and origins
    // taken before are no longer valid. The code, its reuse and the tasks are overwritten whatever
    // the caller set; other options, such as rules, are kept.
    void start_server(sandbox_server::Options options)
    {
        // The old server ends before the new one is made, so the two never run side by side.
        server.reset();
        options.code = "12345678";
        options.reusable_code = true;
        // One round with one address. The environment from the page server leads the child to the
        // loopback page of the same path, /demo.xml, so path and page must change together.
        options.round_tasks = {Json::array({Json{{"url", "https://rss.blog.naver.com/demo.xml"}}})};
        server = std::make_unique<sandbox_server::SandboxServer>(options);
    }

    // The entries of extra go in last because they are meant to win over the ones before: a test
    // can replace ZELVANE_PROMO_SERVER that way, or unset it with nullopt. The default program is
    // the development build; tests of the real schedule pass installed_program().
    platform::ChildResult run(const std::vector<std::string>& args,
                              std::vector<std::pair<std::string, std::optional<std::string>>> extra = {},
                              const std::filesystem::path& program = test_support::built_program())
    {
        test_support::ProgramOptions options{home};
        options.env = pages.environment();
        // After server.reset() the child still gets a loopback address, one on which the tests
        // expect the connection to be refused. A test that needs the old origin instead has to
        // build its own ProgramOptions.
        options.env.emplace_back("ZELVANE_PROMO_SERVER", server ? server->origin() : "http://127.0.0.1:9");
        options.env.insert(options.env.end(), extra.begin(), extra.end());
        return test_support::run_program(program, args, options);
    }

    // The program's entry in this test executable, every trial file in the home failing with `error`.
    platform::ChildResult run_unwritable(std::errc error, std::vector<std::string> args)
    {
        // Gives, for permission_denied and "--run" on Linux: --zelvane-child unwritable-home 13
        // --run. The order is fixed: the role comes directly after the switch, and the function
        // takes the first argument after it as the number.
        args.insert(args.begin(), {"--zelvane-child", "unwritable-home", std::to_string(static_cast<int>(error))});
        return run(args, {}, platform::executable_path());
    }

    // A search path on which no "powershell" can be found.
    std::pair<std::string, std::optional<std::string>> path_without_powershell()
    {
        // An empty folder becomes the whole search path. It is not put in front of the old one,
        // since a "powershell" further along would then still be found.
        std::filesystem::create_directories(dir / "no-powershell");
        return {"PATH", platform::path_to_utf8(dir / "no-powershell")};
    }

    // Counts exact paths among the requests of the current server. It needs a running server, so
    // it cannot be called after server.reset().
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
    // Empty lines separate the blocks, so the count starts at one: three empty lines make four
    // blocks.
    auto blocks = 1;
    for (const auto& line : test_support::output_lines(help.out))
        blocks += line.empty();
    EXPECT_EQ(blocks, 4) << help.out;
    EXPECT_NE(help.out.find("--pair"), std::string::npos);
    EXPECT_NE(help.out.find("--probe"), std::string::npos);

    // The first word that is not known is the one named, although a valid --pair follows it.
    auto unknown = run({"--frobnicate", "--pair"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, lines({"[X] 모르는 옵션: --frobnicate"}) + help.out);
    // The line break inside the option comes out as " | ", so the text after it cannot pass for a
    // message of the program.
    EXPECT_EQ(run({"--x\n[X] 가짜 줄"}).out, lines({"[X] 모르는 옵션: --x | [X] 가짜 줄"}) + help.out)
        << "the option stays on its one line";
    EXPECT_EQ(run({"-h"}).out, help.out);
}

// Every file under a folder with its bytes: what a refused command line must leave as it was.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    // A missing folder gives an empty map, so its later creation with anything inside shows up as
    // a difference.
    if (!std::filesystem::exists(folder))
        return files;
    // Folders are entered too, under a fixed text, so even a new empty folder makes two snapshots
    // differ. Times and permissions are not part of the comparison.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        files[utf8(entry.path())] = entry.is_regular_file() ? read_file(entry.path()) : std::string("(folder)");
    return files;
}

TEST_F(CommandLine, EveryArgumentIsCheckedBeforeAnythingIsDone)
{
    // A paired PC with its daily task: each of these would have unpaired, unregistered, run or paired.
    ASSERT_EQ(run({"--pair", "12345678", "--label", "사무실", "--no-run"}).exit_code, 0);
    ASSERT_EQ(run({"--register"}).exit_code, 0);
    // Taken after the setup, so the pairing's own requests are already counted.
    auto requests = server->requests().size();
    // Covers the whole test folder and not just the home. It is taken before --help runs, so a
    // file written by --help would fail the comparison as well.
    auto before = files_under(dir.path());
    std::string usage = run({"--help"}).out;

    const std::string unknown = "[X] 모르는 옵션: ";
    struct Refused
    {
        std::vector<std::string> args;
        std::string first; // the line before the usage text
    };
    // Words are judged exactly as written: --Label is not --label. A word that is itself an option
    // is not taken as a value, so "--label --no-run" is a missing value, just like an empty one.
    // In the last case 8765-4321 has the form of a pairing code and is replaced in the message,
    // since console text may end up in front of others.
    const Refused cases[] = {
        // An unknown option or a stray word after each command.
        {{"--unregister", "--all"}, unknown + "--all"},
        {{"--unpair", "--force"}, unknown + "--force"},
        {{"--run", "--bogus"}, unknown + "--bogus"},
        {{"--scheduled", "--now"}, unknown + "--now"},
        {{"--status", "extra"}, unknown + "extra"},
        {{"--register", "09:00"}, unknown + "09:00"},
        {{"--probe", "--all"}, unknown + "--all"},
        {{"--help", "--pair"}, unknown + "--pair"},
        {{"--pair", "12345678", "사무실"}, unknown + "사무실"},
        {{"--pair", "12345678", "--no-run", "--no-register"}, unknown + "--no-register"},
        // A typo of each real option, and of command words.
        {{"--pair", "12345678", "--no-rn"}, unknown + "--no-rn"},
        {{"--pair", "12345678", "--lable", "x"}, unknown + "--lable"},
        {{"--pair", "12345678", "--register-after-par"}, unknown + "--register-after-par"},
        {{"--pair", "12345678", "--Label", "x"}, unknown + "--Label"},
        {{"--unpiar"}, unknown + "--unpiar"},
        {{"--stauts"}, unknown + "--stauts"},
        {{"--regster"}, unknown + "--regster"},
        {{"--unregistr"}, unknown + "--unregistr"},
        {{"--rn"}, unknown + "--rn"},
        {{"--sheduled"}, unknown + "--sheduled"},
        {{"--prob"}, unknown + "--prob"},
        {{"-help"}, unknown + "-help"},
        // A value that is missing, or an option given twice.
        {{"--pair", "12345678", "--label"}, "[X] 값이 없는 옵션: --label 뒤에 값을 넣어 주세요"},
        {{"--pair", "12345678", "--label", "--no-run"}, "[X] 값이 없는 옵션: --label 뒤에 값을 넣어 주세요"},
        {{"--pair", "12345678", "--label", ""}, "[X] 값이 없는 옵션: --label 뒤에 값을 넣어 주세요"},
        {{"--pair", "12345678", "--no-run", "--no-run"}, "[X] 두 번 준 옵션: --no-run"},
        {{"--pair", "12345678", "--label", "a", "--label", "b"}, "[X] 두 번 준 옵션: --label"},
        // A word that looks like a pairing code is never shown.
        {{"--run", "8765-4321"}, unknown + "(연결 코드로 보이는 값)"},
    };
    // The cases share one paired home, because a refused command may change nothing. If one of
    // them does act, the cases after it fail as well, so the first failure is the one to look at.
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::PrintToString(each.args));
        auto result = run(each.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, lines({each.first}) + usage);
        EXPECT_EQ(server->requests().size(), requests) << "the server was contacted";
        EXPECT_EQ(files_under(dir.path()), before) << "a file changed";
    }
}

// Each syllable is one character but three bytes in UTF-8, so 40 of them take 120 bytes. A limit
// counted in bytes would refuse that label.
std::string hangul(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "가";
    return text;
}

TEST_F(CommandLine, ALabelTooLongOrWithControlCharactersIsRefusedWithTheRule)
{
    const std::string long_rule = "[X] 이름은 40자까지 쓸 수 있습니다.";
    const std::string control_rule = "[X] 이름에는 줄바꿈이나 제어 문자를 넣을 수 없습니다.";
    // 41 is the first length beyond the limit. U+2028 and U+0085 take several bytes in UTF-8, none
    // of them below 0x20, so looking for small byte values alone would miss them.
    const std::pair<std::string, std::string> refused[] = {
        {std::string(41, 'a'), long_rule}, {std::string(100, 'a'), long_rule},
        {hangul(41), long_rule}, // characters are counted, not bytes
        {"1층\n2층", control_rule},        {"사무실\r", control_rule},
        {"탭\t이름", control_rule},        {"\x1b]0;제목\x07", control_rule},
        {"줄\u2028나눔", control_rule},    {"C1\u0085", control_rule},
    };
    for (const auto& [label, line] : refused) {
        SCOPED_TRACE(label);
        auto result = run({"--pair", "12345678", "--label", label, "--no-run"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, lines({line}));
    }
    // Checked once for the whole loop: a single request from any of the refused labels would show
    // here.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(home / "device.json"));

    // Exactly at the limit, so together with the 41 above it pins the rule to "up to and including
    // 40".
    std::string forty = hangul(40);
    auto result = run({"--pair", "12345678", "--label", forty, "--no-run"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(device()["label"], forty);
}

TEST_F(CommandLine, FullWidthDigitsPairAsTheirAsciiDigits)
{
    auto result = run({"--pair", "１２３４５６７８", "--no-run"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    // The whole body is compared, so the digits must arrive in ASCII and no further field may be
    // sent.
    EXPECT_EQ(server->requests().at(0).body, R"({"code":"12345678","label":"크롤링 PC"})");
}

TEST_F(CommandLine, PairingAgainSaysWhichPairingWasReplaced)
{
    ASSERT_EQ(run({"--pair", "12345678", "--label", "옛 PC", "--no-run"}).exit_code, 0);
    // The second pairing finds a stored record, so its output has one line more, which carries the
    // label saved by the first.
    auto again = run({"--pair", "12345678", "--label", "새 PC", "--no-run"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, lines({"✓ 연결됨: 새 PC → " + server->origin() + " (수집 주체: 크롤링 PC)",
                                "이전 연결(옛 PC)은 이 연결로 바뀌었습니다."}));
}

TEST_F(CommandLine, AFailedConnectionNamesTheServerItTried)
{
    server.reset();
    auto configured = run({"--pair", "12345678", "--no-run"}, {{"ZELVANE_PROMO_SERVER", "http://127.0.0.1:9"}});
    EXPECT_EQ(configured.exit_code, 1);
    EXPECT_EQ(configured.out, lines({"[X] 서버에 연결하지 못했습니다(연결 거부) — 시도한 주소: http://127.0.0.1:9"}));

    // A misspelt variable leaves the built-in placeholder, which no server answers: say so.
    auto built_in = run({"--pair", "12345678", "--no-run"},
                        {{"ZELVANE_PROMO_SERVER", std::nullopt},
                         {"ZELVANE_PROMO_SERVR", "http://127.0.0.1:9"},
                         // Through a closed loopback proxy: nothing leaves this machine, not even a name lookup.
                         {"https_proxy", "http://127.0.0.1:9"}});
    EXPECT_EQ(built_in.exit_code, 1);
    // Just the end of the message is compared, because the reason in front of it depends on how
    // the failure through the proxy is reported.
    EXPECT_NE(built_in.out.find(" — 시도한 주소: " + std::string(collector::DEFAULT_SERVER) +
                                " (기본 주소: ZELVANE_PROMO_SERVER가 없습니다)"),
              std::string::npos)
        << built_in.out;

    // Breaks both halves of the rule in the message: it is not https under norvell.example, and
    // its host is not a loopback one.
    auto refused = run({"--pair", "12345678", "--no-run"}, {{"ZELVANE_PROMO_SERVER", "http://evil.example"}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, lines({"[X] 쓸 수 없는 서버 주소입니다: http://evil.example (norvell.example 아래의 https "
                                  "주소나 127.0.0.1·localhost의 http 주소만 씁니다)"}));
}

TEST_F(CommandLine, ServerTextReachesTheConsoleOneLineAtATime)
{
    // Escape sequences that would set the terminal's title and colours, and a forged second line.
    const std::string hostile = "\x1b]0;title\x07\x1b[31m빨강\r\n[X] 가짜 줄\r덮어쓰기\u2028끝\xc2\x9b";
    // Each control character becomes one space, so BEL followed by ESC gives two, and the bytes C2
    // 9B, which are the single character U+009B, give one. Line breaks become " | ": CR LF
    // together make one, and a lone CR and U+2028 make one each. The printable rest of an escape
    // sequence stays, harmless without its ESC.
    const std::string shown = " ]0;title  [31m빨강 | [X] 가짜 줄 | 덮어쓰기 | 끝 ";
    sandbox_server::Options options;
    // The first request for work is answered with "done", so the run ends with the scripted
    // message and reads no page.
    options.rules = {sandbox_server::Rule{"/agent/v1/next", {}, {}}};
    options.rules[0].reply.kind = sandbox_server::ReplyKind::done;
    options.rules[0].reply.message = hostile;
    options.rules[0].reply.json = Json{{"ok", true}};
    start_server(options);
    ASSERT_EQ(run({"--pair", "12345678", "--label", "사무실", "--no-run"}).exit_code, 0);

    auto ran = run({"--run"});
    auto printed = test_support::output_lines(ran.out);
    ASSERT_FALSE(printed.empty()) << ran.out;
    // The whole message stands on the last line; had a break inside it survived, the last line
    // would hold only a part.
    EXPECT_EQ(printed.back(), shown);
    EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);

    // Here the message takes a second way to the console, through the stored last run. Index 3 is
    // that line, after the version, the connection and the 수집 주체 line.
    auto status = test_support::output_lines(run({"--status"}).out);
    ASSERT_GE(status.size(), 4u);
    EXPECT_TRUE(status[3].starts_with("이 PC의 마지막 수집: ")) << status[3];
    EXPECT_TRUE(status[3].ends_with(" · 정상 · " + shown)) << status[3];
}

TEST_F(CommandLine, ACodeThatIsNotEightDigitsFailsBeforeAnyRequest)
{
    // The code has to follow --pair directly, so a correct one after --label does not count.
    // Spaces and hyphens may stand in a code, but a control character is not dropped. That literal
    // is split because \x takes all hex digits that follow, and "5678" would become part of the
    // escape.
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
    // The surrounding spaces and the hyphen are removed before sending, so the request below
    // carries 12345678.
    auto result = run({"--pair", " 1234-5678 ", "--label", "사무실 PC", "--register-after-pair", "--no-run"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, lines({"✓ 연결됨: 사무실 PC → " + server->origin() + " (수집 주체: 크롤링 PC)"}))
        << "a development run registers no schedule";
    auto requests = server->requests();
    // Exactly one: --no-run keeps the collection from following, and a first pairing has no older
    // device to forget.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"code":"12345678","label":"사무실 PC"})");
    EXPECT_EQ(device()["label"], "사무실 PC");
    EXPECT_EQ(device()["server"], server->origin());
}

TEST_F(CommandLine, ARelativeHomeIsRefusedBeforeAnythingIsWritten)
{
    // This entry overrides the absolute home that run passes.
    auto result = run({"--pair", "12345678", "--no-run"}, {{"ZELVANE_PROMO_HOME", "relative-home"}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              lines({"[X] 기록 폴더가 절대 경로가 아닙니다: ZELVANE_PROMO_HOME=relative-home — 드라이브나 / "
                     "부터 쓴 전체 경로로 정해 주세요."}))
        << result.err;
    EXPECT_TRUE(server->devices().empty());
    // A relative path would be resolved against the working folder, so that is where a stray
    // folder would appear.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "relative-home"));
}

TEST_F(CommandLine, WithoutALabelTheComputerNameIsTheLabel)
{
    // The name is trimmed: the two spaces on either side do not reach the server.
    auto result = run({"--pair", "1234 5678", "--no-run"}, {{"COMPUTERNAME", "  OFFICE-7  "}});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(server->requests().at(0).body, R"({"code":"12345678","label":"OFFICE-7"})");
    auto nameless = run({"--pair", "12345678", "--no-run"});
    // Request 1 is the second pairing, since the device it replaces is forgotten only after the
    // new pairing has been made. With neither a label nor a computer name the built-in label is
    // sent.
    EXPECT_EQ(server->requests().at(1).body, R"({"code":"12345678","label":"크롤링 PC"})");
}

TEST_F(CommandLine, PairingWithoutNoRunCollectsAtOnce)
{
    auto result = run({"--pair", "12345678"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    auto printed = test_support::output_lines(result.out);
    ASSERT_GE(printed.size(), 4u) << result.out;
    EXPECT_TRUE(printed[1].starts_with("수집 시작 — ")) << printed[1];
    EXPECT_EQ(printed[2], "1회차 — 주소 1곳");
    EXPECT_TRUE(printed[3].starts_with("  RSS ")) << "fetch lines are indented";
    EXPECT_TRUE(collector::read_json(home / "last-run.json").is_object());

    // POSIX: the home and all in it are the user's alone; Windows leaves that to the profile's folders.
    if (std::filesystem::path::preferred_separator == '/') {
        using std::filesystem::perms;
        // Does not follow a link, so the entry itself is judged, and keeps just the read, write
        // and execute bits of owner, group and others. The expected values are 0700 for folders
        // and 0600 for files.
        auto mode = [](const std::filesystem::path& path) {
            return std::filesystem::symlink_status(path).permissions() & perms::all;
        };
        EXPECT_EQ(mode(home), perms::owner_all);
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
            SCOPED_TRACE(entry.path());
            EXPECT_EQ(mode(entry.path()),
                      entry.is_directory() ? perms::owner_all : perms::owner_read | perms::owner_write);
            // Counted because the loop above would also pass over a home with nothing in it.
            files += entry.is_regular_file();
        }
        EXPECT_GE(files, 3u) << "device.json, last-run.json and the log at least";
    }
}

TEST_F(CommandLine, PairingAgainAsAnotherDeviceForgetsTheOldOne)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    // Must be read before the second pairing: afterwards the old device is gone and at(0) is the
    // new one.
    std::string old_token = server->devices().at(0).token;
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    // Stops the test unless there is exactly one such request, as the loop below would check
    // nothing without it.
    ASSERT_EQ(requests_to("/agent/v1/forget"), 1u);
    for (const auto& request : server->requests())
        if (request.path == "/agent/v1/forget") {
            // The token tells the server which device is meant. With the new token the device just
            // paired would be forgotten and the old one would stay.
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
    // Valid JSON that arrives as a normal answer, so the content is what has to be refused: a
    // token of 39 characters and a device with an id but no label.
    short_token.reply.json = {{"token", std::string(39, 'a')}, {"device", {{"id", 99}}}};
    server->script(short_token);
    auto result = run({"--pair", "12345678", "--no-run"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, lines({"[X] 서버 응답이 이상합니다. 잠시 뒤 다시 연결해 주세요."}));
    // Compared byte by byte: a refused reply must not cost the user the pairing that still works.
    EXPECT_EQ(read_file(home / "device.json"), before);
}

TEST_F(CommandLine, ScheduledRunsPrintNothingAndExitByStatus)
{
    auto unpaired = run({"--scheduled"});
    // A missing pairing has its own exit code, 2, which is all a caller learns, as nothing is
    // printed.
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
    // The server's last word decides the exit code: an update wanted gives 3, a refusal gives 1,
    // and a skipped run counts as success with 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.done.dump());
        // Without this the rule of the case before would still be in place when the next one is
        // added.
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

    // A last-run record is read only up to 1 MiB: a larger file is no record, however valid.
    for (std::size_t size : {std::size_t(1048576), std::size_t(1048577)}) {
        std::string record = R"({"status": "ok", "message": "큰 기록", "when": "2025-03-04 09:00"})";
        // Pads with spaces, which JSON allows after the document, so both files are equally valid
        // and differ only in size. At 1048576 bytes the last run adds a fourth line; one byte more
        // and the output has three lines, as with no record.
        record.resize(size, ' ');
        test_support::write_file(home / "last-run.json", record);
        auto out = test_support::output_lines(run({"--status"}).out);
        EXPECT_EQ(out.size(), size == 1048576 ? 4u : 3u) << size;
    }
    // Otherwise this record would be shown in the paired status below and shift its lines.
    std::filesystem::remove(home / "last-run.json");

    ASSERT_EQ(run({"--pair", "12345678", "--label", "사무실", "--no-run"}).exit_code, 0);
    auto paired = test_support::output_lines(run({"--status"}).out);
    ASSERT_GE(paired.size(), 4u);
    EXPECT_TRUE(paired[1].starts_with("연결: 사무실 → " + server->origin() + " (연결 ")) << paired[1];
    EXPECT_EQ(paired[2], "수집 주체: 크롤링 PC");

    // The origin is kept before the server goes. The program is then started without run, which
    // would pass the port 9 address instead of the one the device was paired with.
    auto origin = server->origin();
    server.reset();
    test_support::ProgramOptions options{home};
    options.env = {{"ZELVANE_PROMO_SERVER", origin}};
    auto unreachable =
        test_support::output_lines(test_support::run_program(test_support::built_program(), {"--status"}, options).out);
    ASSERT_GE(unreachable.size(), 3u);
    EXPECT_EQ(unreachable[2], "서버 확인: 서버에 연결하지 못했습니다(연결 거부)");
}

TEST_F(CommandLine, StatusSaysOutcomesAndTheScheduleInWords)
{
    ASSERT_EQ(run({"--pair", "12345678", "--label", "사무실", "--no-run"}).exit_code, 0);
    // The stand-in keeps the task where nothing starts it, and says so.
    auto registered = run({"--register"});
    EXPECT_EQ(registered.exit_code, 0);
    EXPECT_EQ(registered.out, lines({"[!] 매일 오전 9시 예약을 저장했지만, 이 PC에서는 그 예약을 시작해 줄 것이 "
                                     "없습니다(사용자 서비스 관리자 없음). 수집은 --run 으로 직접 하세요."}));

    auto paired_at = device()["pairedAt"].get<std::string>();
    // Takes the date and the hour and minute and skips the separator between them:
    // 2025-03-04T09:00:05 becomes 2025-03-04 09:00. A last run in the same minute as the pairing
    // must still count as belonging to it.
    std::string when = paired_at.substr(0, 10) + " " + paired_at.substr(11, 5);
    struct LastRun
    {
        std::string when;
        std::string status;
        std::string line;
    };
    // A status without a wording of its own, here "novel", is shown as it stands.
    const LastRun cases[] = {
        {when, "problem", "이 PC의 마지막 수집: " + when + " · 문제 있음 · 메시지"},
        {when, "stopped", "이 PC의 마지막 수집: " + when + " · 멈춤 · 메시지"},
        {when, "unpaired", "이 PC의 마지막 수집: " + when + " · 연결 안 됨 · 메시지"},
        {when, "novel", "이 PC의 마지막 수집: " + when + " · novel · 메시지"},
        // Left by the pairing before this one.
        {"2020-01-01 09:00", "ok", "이 PC의 마지막 수집(이전 연결 때): 2020-01-01 09:00 · 정상 · 메시지"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.status);
        collector::write_json(home / "last-run.json",
                              Json{{"status", each.status}, {"ok", false}, {"message", "메시지"}, {"when", each.when}});
        auto printed = test_support::output_lines(run({"--status"}).out);
        // Version, connection, 수집 주체, last run and schedule; the indexes below rely on this order.
        ASSERT_EQ(printed.size(), 5u);
        EXPECT_EQ(printed[3], each.line);
        EXPECT_TRUE(printed[4].starts_with("예약: 켜짐 · 다음 ")) << printed[4];
        EXPECT_TRUE(printed[4].ends_with(" · 지난 - (결과 아직 실행 안 됨)")) << printed[4];
    }
}

TEST_F(CommandLine, UnpairDeletesTheRecordEvenWhenTheServerIsDown)
{
    auto nothing = run({"--unpair"});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(nothing.out, lines({"이 PC는 연결되어 있지 않습니다."}));
    // With no record there is no token to present, so nothing is sent.
    EXPECT_TRUE(server->requests().empty());

    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    auto origin = server->origin();
    server.reset();
    // Started without run for the sake of the address: the message must name the origin the device
    // was paired with.
    test_support::ProgramOptions options{home};
    options.env = {{"ZELVANE_PROMO_SERVER", origin}};
    auto down = test_support::run_program(test_support::built_program(), {"--unpair"}, options);
    // Success, since the record on this PC is gone; the rest is left to the user, and the message
    // says so.
    EXPECT_EQ(down.exit_code, 0);
    EXPECT_EQ(down.out,
              lines({"✓ 연결을 끊었습니다. 서버 목록에서는 못 지웠습니다(서버에 연결하지 못했습니다(연결 거부), 서버 " +
                     origin + ") — 사이트에서 지워 주세요."}));
    EXPECT_FALSE(std::filesystem::exists(home / "device.json"));
}

TEST_F(CommandLine, ABrokenHomeIsSaidOnTheConsoleAndNoRequestIsMade)
{
    ASSERT_EQ(run({"--pair", "12345678", "--no-run"}).exit_code, 0);
    std::string device_before = read_file(home / "device.json");
    auto requests_before = server->requests().size();
    // A copy, because the cases below assign home again.
    auto paired_home = home;

    auto as_file = [this] {
        home = dir / "file-home";
        test_support::write_file(home, "not a folder");
    };
    auto state_file = [this] {
        home = dir / "state-home";
        test_support::write_file(home / "state", "not a folder");
    };
    auto paired = [this, paired_home] { home = paired_home; };
    const std::vector<std::string> pair = {"--pair", "12345678", "--no-run"};
    const std::vector<std::string> pair_and_run = {"--pair", "12345678"};
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> args;
        std::optional<std::errc> trial; // the trial file fails so, as in a read-only folder or disk
        std::string reason;
    };
    // Each make points home at the folder its case needs. Note that --scheduled prints here,
    // although its other outcomes are silent, and exits with 1 like the rest.
    const Case cases[] = {
        {"file: pair", as_file, pair, std::nullopt, "폴더가 아니라 파일입니다"},
        {"file: run", as_file, {"--run"}, std::nullopt, "폴더가 아니라 파일입니다"},
        {"file: scheduled", as_file, {"--scheduled"}, std::nullopt, "폴더가 아니라 파일입니다"},
        {"state: pair and run", state_file, pair_and_run, std::nullopt, "그 안의 state: 폴더가 아니라 파일입니다"},
        {"state: run", state_file, {"--run"}, std::nullopt, "그 안의 state: 폴더가 아니라 파일입니다"},
        {"read-only: pair", paired, pair, std::errc::permission_denied, "권한이 없습니다"},
        {"read-only: run", paired, {"--run"}, std::errc::permission_denied, "권한이 없습니다"},
        {"read-only: unpair", paired, {"--unpair"}, std::errc::permission_denied, "권한이 없습니다"},
        {"read-only disk: pair", paired, pair, std::errc::read_only_file_system, "읽기 전용입니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // A failing trial needs the test executable, because the replacement for the trial file
        // has to be set inside the child process. The other cases break the folder for real and
        // can use the built program.
        auto result = c.trial ? run_unwritable(*c.trial, c.args) : run(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out,
                  lines({"[X] 기록 폴더에 쓸 수 없습니다: " + platform::path_to_utf8(home) + " (" + c.reason + ")"}));
        // The read-only cases use a home with a valid pairing, so nothing but the failed folder
        // check keeps them from contacting the server.
        EXPECT_EQ(server->requests().size(), requests_before);
    }
    EXPECT_EQ(read_file(paired_home / "device.json"), device_before);

    // A folder without write permission, where the file system itself refuses.
    home = dir / "read-only";
    std::filesystem::create_directories(home);
    // Read and enter but not write: the home can be listed, but no file can be created in it.
    std::filesystem::permissions(home, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Finds out by writing instead of asking who the user is, since a privileged user is not held
    // back by the permission bits and the program would succeed there.
    bool privileged = std::ofstream(home / "probe").good();
    if (privileged) {
        std::printf("note: a privileged user writes into read-only folders; the failing trial above stands in\n");
    } else {
        auto result = run(pair);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out,
                  lines({"[X] 기록 폴더에 쓸 수 없습니다: " + platform::path_to_utf8(home) + " (권한이 없습니다)"}));
        EXPECT_EQ(server->requests().size(), requests_before);
    }
    // Deleting what lies in a folder needs write permission on it, so the permission is given back
    // before the test's folder is cleaned up.
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
}

TEST_F(CommandLine, AFailedStoreAfterPairingIsUndoneOnTheServer)
{
    if (platform::test_hooks::under_wine())
        GTEST_SKIP() << "DPAPI keeps no key where the environment points, so sealing cannot be made to fail";
    // The sealing key cannot be made, so the record cannot be stored once the server has paired.
    test_support::write_file(dir / "config-file", "not a folder");
    // The variable names a file, so no folder for the key can be made below it. The pairing
    // request is not affected, so the failure comes only after the server has accepted the device.
    auto result = run({"--pair", "12345678", "--no-run"}, {{"XDG_CONFIG_HOME", utf8(dir / "config-file")}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.out.starts_with("[X] 연결 정보를 저장하지 못해 연결을 되돌렸습니다: ")) << result.out;
    EXPECT_TRUE(result.out.ends_with(lines({" 서버에는 이 연결을 지우라고 알렸습니다."}))) << result.out;
    EXPECT_EQ(requests_to("/agent/v1/pair"), 1u);
    EXPECT_EQ(requests_to("/agent/v1/forget"), 1u);
    EXPECT_TRUE(server->devices().empty()) << "the server forgot the device it had just paired";
    EXPECT_FALSE(std::filesystem::exists(home / "device.json"));
    EXPECT_NE(read_file(home / "logs" / "collector.log").find("연결 되돌림 — 서버에서 지움"), std::string::npos);

    // A server that cannot forget: the user is told to remove the PC on the site.
    sandbox_server::Rule refuse;
    // Only this path fails; pairing itself still works, so the program reaches the undo and cannot
    // finish it.
    refuse.path = "/agent/v1/forget";
    refuse.reply.kind = sandbox_server::ReplyKind::status;
    refuse.reply.status = 500;
    server->script(refuse);
    auto unforgotten = run({"--pair", "12345678", "--no-run"}, {{"XDG_CONFIG_HOME", utf8(dir / "config-file")}});
    EXPECT_EQ(unforgotten.exit_code, 1);
    // The end and the middle of the message are checked separately, as the reason in parentheses
    // between them is not fixed here.
    EXPECT_TRUE(unforgotten.out.ends_with(" — 사이트에서 이 PC를 지워 주세요." + std::string(platform::line_break())))
        << unforgotten.out;
    EXPECT_NE(unforgotten.out.find(" 서버에 알리지 못했습니다("), std::string::npos) << unforgotten.out;
    EXPECT_FALSE(std::filesystem::exists(home / "device.json"));
}

TEST_F(CommandLine, ADamagedDeviceFileIsShownNeverDeletedAndKeptBesideANewPairing)
{
    std::string record = R"({"server": "http://127.0.0.1:9", "deviceId": "7", "label": "x", "token": "abc"})";
    struct Case
    {
        const char* name;
        std::optional<std::string> bytes; // nullopt: a folder
        std::string problem;
    };
    // The first 30 bytes of the record end right after the 9 of the address, inside the string.
    // The too large file is a whole record followed by DEVICE_FILE_CAP line breaks, so it would
    // parse, and its size alone is what is wrong.
    const Case cases[] = {
        {"not JSON", "garbage", "JSON이 아닙니다(잘렸거나 깨졌습니다)"},
        {"truncated", record.substr(0, 30), "JSON이 아닙니다(잘렸거나 깨졌습니다)"},
        {"a folder", std::nullopt, "파일이 아니라 폴더입니다"},
        {"too large", record + std::string(collector::DEVICE_FILE_CAP, '\n'), "너무 큽니다"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home of its own for each case, damaged-1 and so on, so the search below finds what
        // this case set aside and nothing older.
        home = dir / ("damaged-" + std::to_string(++number));
        auto device_file = home / "device.json";
        if (c.bytes)
            test_support::write_file(device_file, *c.bytes);
        else
            std::filesystem::create_directories(device_file / "inner");
        // For the folder case the inner folder must still be there. It also keeps the folder from
        // being empty, so a plain remove would not get rid of it.
        auto unchanged = [&] {
            return c.bytes ? read_file(device_file) == *c.bytes : std::filesystem::is_directory(device_file / "inner");
        };

        auto status = test_support::output_lines(run({"--status"}).out);
        ASSERT_GE(status.size(), 2u);
        EXPECT_EQ(status[1], "연결: 연결 정보가 손상됨 — " + utf8(device_file) + " (" + c.problem +
                                 "). --pair 로 다시 연결하면 손상된 파일은 옆에 남겨 둡니다");
        // The same exit code as for a PC that was never paired.
        EXPECT_EQ(run({"--run"}).exit_code, 2);
        EXPECT_TRUE(unchanged()) << "reading never deletes or changes it";

        auto paired = run({"--pair", "12345678", "--no-run"});
        EXPECT_EQ(paired.exit_code, 0) << paired.out;
        // The name has a part the test does not know, so the entry is found by its prefix.
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(home))
            if (entry.path().filename().string().starts_with("device-damaged-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test_support::output_lines(paired.out).at(1),
                  "손상된 이전 연결 정보는 " + utf8(aside[0]) + " 로 옮겨 두었습니다.");
        if (c.bytes)
            EXPECT_EQ(read_file(aside[0]), *c.bytes);
        else
            EXPECT_TRUE(std::filesystem::is_directory(aside[0] / "inner"));
        EXPECT_EQ(collector::read_json(device_file)["server"], server->origin());
    }

    // Unpairing cannot tell the server about a damaged record; it keeps it aside too.
    home = dir / "damaged-unpair";
    test_support::write_file(home / "device.json", "garbage");
    auto before = server->requests().size();
    auto unpaired = run({"--unpair"});
    EXPECT_EQ(unpaired.exit_code, 0);
    ASSERT_EQ(test_support::output_lines(unpaired.out).size(), 2u) << unpaired.out;
    EXPECT_EQ(test_support::output_lines(unpaired.out)[0], "✓ 연결을 끊었습니다.");
    EXPECT_TRUE(test_support::output_lines(unpaired.out)[1].starts_with("손상된 연결 정보는 " +
                                                                        utf8(home / "device-damaged-")));
    // A damaged record yields no token, so there is nothing to tell the server.
    EXPECT_EQ(server->requests().size(), before);
    // With the file moved aside, the status says "not connected" and no longer "damaged".
    EXPECT_NE(run({"--status"}).out.find("연결: 안 됨 — "), std::string::npos);
}

TEST_F(CommandLine, WithoutPowerShellStatusGoesOnAndTheScheduleCommandsSaySo)
{
    const std::string missing =
        "PowerShell을 찾지 못했습니다(검색 경로에 powershell이 없음). Windows PowerShell이 설치돼 "
        "있고 그 폴더가 PATH에 있는지 확인해 주세요.";
    auto no_powershell = path_without_powershell();
    auto status = run({"--status"}, {no_powershell});
    // An unreadable schedule is one line of the status and no failure of the command.
    EXPECT_EQ(status.exit_code, 0);
    auto printed = test_support::output_lines(status.out);
    ASSERT_EQ(printed.size(), 3u) << status.out;
    EXPECT_EQ(printed[2], "예약: 읽지 못함 — " + missing);

    for (const char* command : {"--register", "--unregister"}) {
        SCOPED_TRACE(command);
        auto result = run({command}, {no_powershell});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, lines({"[X] " + missing}));
    }

    // A "powershell" that cannot be started at all.
    // Named as the search finds it: powershell.exe on Windows.
    auto broken_program = dir / "broken-powershell" / test_support::standin_program().filename();
    // Found and executable, but neither a binary nor a script, so the failure comes from starting
    // it and not from the search.
    write_program(broken_program, "not a program\n");
    auto broken = run({"--status"}, {{"PATH", utf8(dir / "broken-powershell")}});
    EXPECT_EQ(broken.exit_code, 0);
    EXPECT_EQ(test_support::output_lines(broken.out).back(),
              "예약: 읽지 못함 — PowerShell을 시작하지 못했습니다: " + utf8(broken_program) +
                  " (실행할 수 없는 파일입니다). Windows PowerShell이 제대로 설치돼 "
                  "있는지 확인해 주세요.");

    // The installed build pairs without its schedule, and unpairs, saying that the schedule is left.
    auto installed = test_support::installed_program();
    // Unlike the development build, this one does try to register. The failure is a "[!]" line
    // after a successful pairing, so the exit code stays 0.
    auto paired = run({"--pair", "12345678", "--register-after-pair", "--no-run"}, {no_powershell}, installed);
    EXPECT_EQ(paired.exit_code, 0);
    EXPECT_EQ(paired.out,
              lines({"✓ 연결됨: 크롤링 PC → " + server->origin() + " (수집 주체: 크롤링 PC)", "[!] " + missing}));
    auto unpaired = run({"--unpair"}, {no_powershell}, installed);
    EXPECT_EQ(unpaired.exit_code, 0);
    EXPECT_EQ(unpaired.out, lines({"✓ 연결을 끊었습니다.", "[!] 예약을 풀지 못했습니다: " + missing}));
    // The device is forgotten on the server even though the schedule could not be removed.
    EXPECT_EQ(requests_to("/agent/v1/forget"), 1u);
    EXPECT_FALSE(std::filesystem::exists(home / "device.json"));
}

TEST_F(CommandLine, APowerShellThatAnswersNothingIsAFailedReadNeverATaskOfAnotherCopy)
{
    auto folder = dir / "silent-powershell";
    if (platform::find_on_path("sh")) {
        // Ends with success and prints nothing, so the exit code alone looks fine. The script
        // names its shell by full path, as the search path given to the child holds only this
        // folder.
        write_program(folder / "powershell", "#!/bin/sh\nexit 0\n");
    } else if (platform::test_hooks::under_wine()) {
        // Wine's own PowerShell is such a stub.
        folder = platform::path_from_utf8(platform::env("SystemRoot").value_or("C:\\windows")) / "System32" /
                 "WindowsPowerShell" / "v1.0";
    } else {
        GTEST_SKIP() << "no PowerShell that answers nothing: a shell script stands in on POSIX, Wine has its stub";
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> silent{{"PATH", platform::path_to_utf8(folder)}};
    const std::string unread = "PowerShell이 예약 상태를 알려 주지 않았습니다(출력 없음).";
    auto installed = test_support::installed_program();

    // The installed build is used because its schedule commands act on the task. Empty output must
    // be told apart from the answer that no task exists, which would read as "예약: 없음".
    auto status = run({"--status"}, silent, installed);
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(test_support::output_lines(status.out).back(), "예약: 읽지 못함 — " + unread) << status.out;

    auto registered = run({"--register"}, silent, installed);
    EXPECT_EQ(registered.exit_code, 1);
    EXPECT_EQ(registered.out, lines({"[X] 예약을 등록했는지 확인하지 못했습니다: " + unread}));

    // The uninstaller learns from the exit code that the task may still be there.
    auto removed = run({"--unregister"}, silent, installed);
    // The counterpart is the last line of the test: with a PowerShell that answers and no task
    // registered, the same command exits with 0.
    EXPECT_EQ(removed.exit_code, 1);
    EXPECT_EQ(removed.out, lines({"예약(ZelvanePromoCollector-Daily)의 주인을 확인하지 못해 그대로 둡니다. 작업 "
                                  "스케줄러에서 확인해 주세요."}));
    EXPECT_EQ(run({"--unregister"}, {}, installed).exit_code, 0) << "no task to remove";
}

TEST_F(CommandLine, NoOutputOrFileHoldsTheTokenOrTheCode)
{
    std::string code = "12345678";
    std::vector<std::string> printed;
    // Without --no-run, so that a collection with its log and its last-run record is part of what
    // gets scanned.
    printed.push_back(run({"--pair", code}).out);
    printed.push_back(run({"--status"}).out);
    printed.push_back(run({"--run"}).out);
    // The token exists only once the device is paired, so the outputs are collected first and
    // scanned afterwards. The home is scanned last, when all three commands have written to it.
    test_support::SecretScan scan(server->devices().at(0).token, code);
    for (const auto& out : printed)
        scan.text("output", out);
    scan.home(home);
    scan.requests(server->requests());
    EXPECT_THAT(scan.findings(), testing::IsEmpty());
}

} // namespace
