/*
 * Checks that a home folder that can't be written is reported with a Korean reason, and that
 * failures ending a command get the right console text. The fixture owns a temporary home and can
 * point the settings at another one; each case then runs collector::check_home or home_problem
 * against whatever settings are current. Errors that are hard to provoke on a real disk come from
 * a trial hook that FailingTrial installs. Settings and hook are both process-wide state, so a
 * case has to set them before it checks.
 */
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "collector/api.hpp"
#include "collector/home_check.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/temp_home.hpp"

namespace {

using test_support::write_file;

std::string home_line(const std::filesystem::path& home, const std::string& reason)
{
    return "기록 폴더에 쓸 수 없습니다: " + platform::path_to_utf8(home) + " (" + reason + ")";
}

// A trial file that fails with the given error, as a read-only folder or disk does even for root.
struct FailingTrial
{
    explicit FailingTrial(std::errc error)
    {
        // The lambda keeps its own copy of error, because the hook is called after this
        // constructor has returned. The path it receives is ignored, so every trial fails alike
        // until the destructor installs an empty function.
        collector::set_home_trial_for_tests(
            [error](const std::filesystem::path&) { return std::make_error_code(error); });
    }
    ~FailingTrial() { collector::set_home_trial_for_tests({}); }
};

class HomeCheck : public ::testing::Test
{
protected:
    test_support::TempHome temp;

    // Points the settings at another home folder; TempHome restores them.
    std::filesystem::path use_home(const std::filesystem::path& home)
    {
        collector::replace_settings_for_tests(collector::settings_for_home(home));
        return home;
    }

    std::string problem_of(bool with_state)
    {
        // An empty string stands for no problem. Only HomeUnwritable is turned into text; another
        // exception leaves this function and fails the test, so it can't pass for a reason.
        try {
            collector::check_home(with_state);
            return "";
        } catch (const collector::HomeUnwritable& error) {
            return error.what();
        }
    }
};

TEST_F(HomeCheck, AWritableHomeIsMadeAndKeepsNoTrialFile)
{
    EXPECT_EQ(problem_of(true), "");
    EXPECT_TRUE(std::filesystem::is_directory(temp.path()));
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "state"));
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        left.push_back(entry.path().filename());
    // Comparing the whole list shows that state is the single entry, so a trial file left under
    // whatever name would be noticed.
    EXPECT_EQ(left, std::vector<std::filesystem::path>{"state"});
}

TEST_F(HomeCheck, EachBrokenHomeIsNamedWithAKoreanReason)
{
    auto base = temp.path().parent_path();
    struct Case
    {
        const char* name;
        std::function<std::filesystem::path()> make; // gives the home folder
        bool with_state;
        std::optional<std::errc> trial;
        // Holds the bare reason; the loop wraps it with home_line() where the full message is
        // expected.
        std::string reason; // empty: no problem
    };
    const Case cases[] = {
        {"home is a file",
         [&] {
             write_file(base / "file-home", "x");
             return base / "file-home";
         },
         false, std::nullopt, "폴더가 아니라 파일입니다"},
        {"a parent is a file",
         [&] {
             write_file(base / "plain", "x");
             return base / "plain" / "home";
         },
         false, std::nullopt, "경로 중간에 폴더가 아닌 파일이 있습니다"},
        {"state is a file",
         [&] {
             write_file(base / "with-state" / "state", "x");
             return base / "with-state";
         },
         true, std::nullopt, "그 안의 state: 폴더가 아니라 파일입니다"},
        {"state is a file, state not needed",
         [&] {
             write_file(base / "unpair-only" / "state", "x");
             return base / "unpair-only";
         },
         false, std::nullopt, ""},
        {"read-only folder", [&] { return base / "denied"; }, false, std::errc::permission_denied, "권한이 없습니다"},
        {"read-only disk", [&] { return base / "rofs"; }, true, std::errc::read_only_file_system, "읽기 전용입니다"},
        {"full disk", [&] { return base / "full"; }, false, std::errc::no_space_on_device, "디스크 공간이 모자랍니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make() runs here, in the case's own turn, so the files it writes exist before the
        // settings point at that home and before the check looks at it.
        auto home = use_home(c.make());
        // Lives for one pass of the loop: its destructor clears the hook, so a simulated error
        // can't leak into the next case. It stays empty for cases whose failure comes from real
        // files.
        std::optional<FailingTrial> failing;
        if (c.trial)
            failing.emplace(*c.trial);
        EXPECT_EQ(problem_of(c.with_state), c.reason.empty() ? "" : home_line(home, c.reason));
        // The same state is asked twice: check_home throws the full sentence with the path, while
        // home_problem gives the reason alone, or no value when the home is fine.
        EXPECT_EQ(collector::home_problem(c.with_state).value_or(""), c.reason);
    }
}

// The OS's own error number for a condition (errno here, a Win32 code on Windows).
int native_code(std::errc condition)
{
    // Comparing an error_code with an errc goes through the system category's mapping to portable
    // conditions, so the first number that maps to the condition is returned. For
    // permission_denied that is 13 (EACCES) on Linux and 5 (ERROR_ACCESS_DENIED) on Windows.
    for (int code = 1; code < 1000; ++code)
        if (std::error_code(code, std::system_category()) == condition)
            return code;
    throw std::logic_error("no OS error number for the condition");
}

TEST_F(HomeCheck, ConsoleTextsOfFailuresThatEndACommand)
{
    // A plain file takes the place of the state folder, which breaks the home for the first case
    // below.
    write_file(temp / "state", "x");
    auto run_lock = temp.settings().run_lock;
    auto text_of = [](auto&& raise) {
        try {
            raise();
        } catch (...) {
            return collector::console_failure(std::current_exception());
        }
        return std::string("nothing raised");
    };
    auto fs = [](const std::filesystem::path& path, std::errc error) {
        // Captures by value, since the returned lambda runs in the loop long after path and error
        // have gone out of scope.
        return [=] { throw std::filesystem::filesystem_error("create", path, std::make_error_code(error)); };
    };
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        std::string text;
    };
    const Case cases[] = {
        {"a file in a broken home names the home", fs(run_lock, std::errc::not_a_directory),
         home_line(temp.path(), "그 안의 state: 폴더가 아니라 파일입니다")},
        {"a file elsewhere", fs("/elsewhere/x.json", std::errc::permission_denied),
         "파일을 다루지 못했습니다: /elsewhere/x.json (권한이 없습니다)"},
        {"the program's own kinds say their message",
         [] { throw collector::ApiError("연결 코드는 숫자 8자리입니다.", 0, false); }, "연결 코드는 숫자 8자리입니다."},
        {"a system call", [] { throw platform::OsError("posix_spawn", native_code(std::errc::permission_denied)); },
         "운영체제 작업이 실패했습니다(권한이 없습니다)"},
        {"an unknown code", [] { throw platform::OsError("call", 987654); },
         "운영체제 작업이 실패했습니다(알 수 없는 오류(코드 987654))"},
        {"memory", [] { throw std::bad_alloc(); }, "메모리가 모자랍니다"},
        {"anything else", [] { throw 7; },
         "프로그램 오류가 났습니다(UnknownFailure). 자세한 내용은 기록 폴더의 logs/collector.log에 남습니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(c.raise), c.text);
    }
}

} // namespace
