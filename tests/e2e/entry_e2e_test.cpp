/*
 * Starts the program as a child process and checks what a caller can see: exit code, printed text
 * and files left behind. The suite parameter supplies the executable's path, so the same tests run
 * for the development build and the installed one. The child's home folder is only named here and
 * not created, so its existence tells whether the program wrote anything.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "release_info/release_info.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using test_support::read_file;

// The parameter is a function and not a path, so the path is worked out when a test asks for it
// and not while the suites are registered.
class Program : public ::testing::TestWithParam<std::filesystem::path (*)()>
{
protected:
    test_support::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path program() const { return GetParam()(); }
    std::filesystem::path log() const { return home / "logs" / "collector.log"; }
};

TEST_P(Program, WithoutStandardOutputItsOutputLandsInTheOutFile)
{
    auto out = dir / "out.txt";
    test_support::ProgramOptions options{home};
    options.env = {{"ZLV_OUT", platform::path_to_utf8(out)}};
    // With both streams closed, the file named in ZLV_OUT is the one place left where the test can
    // read the output.
    options.stdout_mode = platform::StreamMode::closed;
    options.stderr_mode = platform::StreamMode::closed;
    auto result = test_support::run_program(program(), {"--no-such-command"}, options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(read_file(out).starts_with("[X] 모르는 옵션: --no-such-command" + std::string(platform::line_break()) +
                                           "Zelvane 프로모션 수집기 — "))
        << read_file(out);
}

TEST_P(Program, WithoutStandardOutputOrOutFileItStillRuns)
{
    test_support::ProgramOptions options{home};
    options.stdout_mode = platform::StreamMode::closed;
    options.stderr_mode = platform::StreamMode::closed;
    EXPECT_EQ(test_support::run_program(program(), {"--help"}, options).exit_code, 0);
}

TEST_P(Program, UpdateHealthWithAWrongArgumentEndsAtOnceWithoutALogLine)
{
    const std::string version(release_info::VERSION);
    const std::string eol(platform::line_break());
    // In the third case the version is right but a line break follows it: it is still refused, and
    // the message shows the break as " | " so that it stays one line.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--update-health"}, "[X] --update-health 다음에 이 실행 파일의 버전(" + version + ")을 넣어 주세요."},
        {{"--update-health", "0.0.1"},
         "[X] 이 실행 파일의 버전은 " + version + "입니다(받은 버전: 0.0.1). 점검하지 않았습니다."},
        {{"--update-health", version + "\n"},
         "[X] 이 실행 파일의 버전은 " + version + "입니다(받은 버전: " + version + " | ). 점검하지 않았습니다."},
        {{"--update-health", version, version}, "[X] --update-health 는 버전 하나만 받습니다: " + version},
    };
    for (const auto& [args, line] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto result = test_support::run_program(program(), args, {home});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, line + eol);
    }
    EXPECT_FALSE(std::filesystem::exists(home)) << "nothing was written into the home folder";
}

TEST_P(Program, TheWindowPathMakesASnapshot)
{
    test_support::ProgramOptions options(home);
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"SHOT_DELAY_MS", "100"}};
    auto result = test_support::run_program(program(), {"--shot"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // size open.
    EXPECT_EQ(result.out.rfind("shot ok=1 size=(", 0), 0u) << result.out;
    EXPECT_TRUE(std::filesystem::is_regular_file(home / "window.png"));
}

// Names go by position: index 0 is built_program, so the values and the lambda must change
// together.
INSTANTIATE_TEST_SUITE_P(BuiltAndInstalled, Program,
                         testing::Values(&test_support::built_program, &test_support::installed_program),
                         [](const auto& param) { return param.index == 0 ? "development" : "installed"; });

} // namespace
