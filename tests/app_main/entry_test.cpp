/*
 * Checks how the program's entry chooses between its hooks and what exit code and log line come
 * out. In the in-process tests a Recorder supplies the hooks, notes which were reached and in what
 * order, and returns codes that tell them apart. The process tests start this test program again
 * in a named role, because an exit code and an interrupt can be seen properly just from outside.
 * Settings belong to a process, so a child must point itself at the folder it is given before it
 * calls the entry.
 */
#include <gtest/gtest.h>

#include "app_main/app_main.hpp"
#include "collector/failure.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using Args = std::vector<std::string>;

// Hooks that record which one the entry reached and with what.
struct Recorder
{
    // Holds the hooks in the order they were reached, so a test can check sequence as well as
    // choice. It keeps growing until a test clears it.
    std::vector<std::string> calls;
    Args given;
    int self_check_result = 0;
    bool hand_off = false;

    // The hooks capture this object, so it must outlive them. They read the result fields when
    // called, so a field changed after hooks() still counts.
    app_main::Hooks hooks()
    {
        app_main::Hooks h;
        h.self_check = [this] {
            calls.push_back("self_check");
            return self_check_result;
        };
        h.scheduled_update_step = [this] {
            calls.push_back("update_step");
            return hand_off;
        };
        h.window = [this](const Args& args) {
            calls.push_back("window");
            given = args;
            // The window gives 5 and the dispatcher 3, so the exit code alone shows whose result
            // the entry passed on.
            return 5;
        };
        h.command_dispatcher = [this](const Args& args) {
            calls.push_back("dispatcher");
            given = args;
            return 3;
        };
        return h;
    }
};

// The temporary home keeps the log apart from real data, and the virtual time holds the clock at
// 2025-03-04 09:00:00, which the log test compares to the letter.
class Entry : public ::testing::Test
{
protected:
    test_support::TempHome home;
    test_support::VirtualTime time;
    Recorder recorder;

    // Replaces the settings as a whole with a copy that differs in one flag, so the temporary
    // home's paths stay in force.
    void installed(bool value)
    {
        auto s = collector::settings();
        s.installed_build = value;
        collector::replace_settings_for_tests(s);
    }
};

TEST_F(Entry, UpdateHealthRunsTheSelfCheckOnlyForExactlyThisVersion)
{
    // Taken from the running build, so the accepting case stays right when the version is raised.
    // The variant with a trailing space shows that the text is compared without trimming.
    const std::string version(release_info::VERSION);
    struct Case
    {
        Args args;
        int code;
        bool checked;
    } cases[] = {
        {{"--update-health", version}, 0, true},           {{"--update-health", version + " "}, 1, false},
        {{"--update-health", "1.0.9"}, 1, false},          {{"--update-health"}, 1, false},
        {{"--update-health", version, "extra"}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        recorder.calls.clear();
        EXPECT_EQ(app_main::main(c.args, recorder.hooks()), c.code);
        EXPECT_EQ(recorder.calls, c.checked ? Args{"self_check"} : Args{});
    }
    // A failed self-check must reach the caller as its own code. This 1 comes from the hook, while
    // the refusals above give 1 without running it.
    recorder.self_check_result = 1;
    EXPECT_EQ(app_main::main({"--update-health", version}, recorder.hooks()), 1);
    EXPECT_FALSE(std::filesystem::exists(home.settings().log_path)) << "the health path writes no log line";
}

TEST_F(Entry, DispatchesToTheWindowOrTheCommandDispatcher)
{
    // The first argument decides. --shot opens the window when it leads, but after --status it is
    // just an argument for the dispatcher, and an unknown option goes to the dispatcher too.
    struct Case
    {
        Args args;
        std::string reached;
        int code;
    } cases[] = {
        {{}, "window", 5},
        {{"--shot"}, "window", 5},
        {{"--shot", "out.png", "--run"}, "window", 5},
        {{"--run"}, "dispatcher", 3},
        {{"--status", "--shot"}, "dispatcher", 3},
        {{"--no-such-thing"}, "dispatcher", 3},
        {{"--scheduled"}, "dispatcher", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        recorder.calls.clear();
        EXPECT_EQ(app_main::main(c.args, recorder.hooks()), c.code);
        EXPECT_EQ(recorder.calls, Args{c.reached});
        // The hook gets the arguments whole, with the deciding one still in front.
        EXPECT_EQ(recorder.given, c.args);
    }
}

TEST_F(Entry, TheScheduledUpdateStepRunsOnlyForAScheduledRunOfTheInstalledBuild)
{
    EXPECT_EQ(app_main::main({"--scheduled"}, recorder.hooks()), 3);
    EXPECT_EQ(recorder.calls, Args{"dispatcher"}) << "development run";

    installed(true);
    recorder.calls.clear();
    EXPECT_EQ(app_main::main({"--scheduled"}, recorder.hooks()), 3);
    // The update step comes first, and when it answers false the collection goes on in the same
    // run.
    EXPECT_EQ(recorder.calls, (Args{"update_step", "dispatcher"}));

    recorder.calls.clear();
    recorder.hand_off = true;
    // No hook here returns 20, so the code is the entry's own sign that the run was handed off.
    EXPECT_EQ(app_main::main({"--scheduled"}, recorder.hooks()), 20);
    EXPECT_EQ(recorder.calls, Args{"update_step"}) << "a hand-off collects nothing";

    recorder.calls.clear();
    // The build still counts as installed and hand_off is still true, so the missing update step
    // can be due to the argument alone.
    EXPECT_EQ(app_main::main({"--run"}, recorder.hooks()), 3);
    EXPECT_EQ(recorder.calls, Args{"dispatcher"});
}

TEST_F(Entry, ExitRequestsGiveTheirCode)
{
    auto hooks = recorder.hooks();
    // A request with a number ends with that number; one with a text, as below, ends with 1.
    hooks.command_dispatcher = [](const Args&) -> int { throw collector::ExitRequest(2); };
    EXPECT_EQ(app_main::main({"--run"}, hooks), 2);
    hooks.command_dispatcher = [](const Args&) -> int { throw collector::ExitRequest(std::string("그만")); };
    EXPECT_EQ(app_main::main({"--run"}, hooks), 1);
    EXPECT_FALSE(std::filesystem::exists(home.settings().log_path)) << "an exit request is not a failure";
}

TEST_F(Entry, AnEscapedFailureEndsWith1AndOneFlattenedLogLine)
{
    auto hooks = recorder.hooks();
    hooks.command_dispatcher = [](const Args&) -> int {
        // The message has a line break to flatten and far more than 2000 characters, so one
        // failure tests both the joining and the cut.
        throw collector::Error("첫째 줄\n둘째 줄" + std::string(3000, 'x'));
    };
    EXPECT_EQ(app_main::main({"--run"}, hooks), 1);

    std::string log = test_support::read_file(home.settings().log_path);
    const std::string prefix = "2025-03-04 09:00:00 프로그램 오류 ";
    ASSERT_TRUE(log.starts_with(prefix)) << log.substr(0, 200);
    std::string text = log.substr(prefix.size());
    ASSERT_TRUE(text.ends_with(platform::line_break()));
    text.resize(text.size() - platform::line_break().size());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(text.starts_with("Error: 첫째 줄 | 둘째 줄xxx")) << text.substr(0, 100);
    // Together these two lines pin the length. Taking 2000 characters changes nothing, so there
    // are no more than that; taking 1999 loses one byte, the last x, so there are no fewer. The
    // limit is in characters: the Korean ones take three bytes each in UTF-8, which makes the text
    // longer than 2000 bytes.
    EXPECT_EQ(collector::first_chars(text, 2000), text);
    EXPECT_EQ(collector::first_chars(text, 1999).size(), text.size() - 1) << "cut at exactly 2000 characters";
}

// A hook left out is a fault of the program: it ends as an escaped failure does, never as a crash.
TEST_F(Entry, AnAbsentHookEndsWith1)
{
    app_main::Hooks none;
    EXPECT_EQ(app_main::main({"--run"}, none), 1);
    EXPECT_EQ(app_main::main({}, none), 1);
    EXPECT_EQ(app_main::main({"--update-health", std::string(release_info::VERSION)}, none), 1);
    // In an installed build --scheduled meets the update step before the dispatcher, so this
    // reaches a hook that the calls above do not.
    installed(true);
    EXPECT_EQ(app_main::main({"--scheduled"}, none), 1);
}

} // namespace

namespace {

// The real entry in a process of its own, with a dispatcher that fails.
int entry_with_failing_dispatcher(const std::vector<std::string>& args)
{
    // The parent passes its temporary folder as the first argument. Without this the child would
    // log under its default settings, where the parent does not look.
    collector::replace_settings_for_tests(collector::settings_for_home(platform::path_from_utf8(args.at(0))));
    app_main::Hooks hooks;
    hooks.command_dispatcher = [](const Args&) -> int { throw std::runtime_error("깨짐\r\n다음 줄"); };
    return app_main::main({"--run"}, hooks);
}
// Ties the function to the name that start_self is given below; the two strings must stay equal.
ZELVANE_CHILD_ROLE("entry-with-failing-dispatcher", entry_with_failing_dispatcher);

TEST(EntryProcess, AnEscapedFailureEndsTheProcessWith1AndLogsOneLine)
{
    test_support::TempDir dir;
    auto result =
        test_support::start_self("entry-with-failing-dispatcher", {platform::path_to_utf8(dir.path())}).wait();
    EXPECT_EQ(result.exit_code, 1);
    std::string log = test_support::read_file(dir / "logs" / "collector.log");
    // The clock is not replaced in the child, so the stamp's value is unknown. The sample just
    // gives its width, 20 characters, to skip.
    auto stamp_end = std::string("2025-03-04 09:00:00 ").size();
    ASSERT_GT(log.size(), stamp_end);
    // An ordinary standard exception gets the same label as the collector's own, and the two
    // characters of the break become a single separator.
    EXPECT_EQ(log.substr(stamp_end), "프로그램 오류 Error: 깨짐 | 다음 줄" + std::string(platform::line_break()));
}

} // namespace

namespace {

int entry_waiting_for_interrupt(const std::vector<std::string>& args)
{
    collector::replace_settings_for_tests(collector::settings_for_home(platform::path_from_utf8(args.at(0))));
    app_main::Hooks hooks;
    hooks.command_dispatcher = [](const Args&) -> int {
        // Printed from inside the hook, so the parent sends its interrupt when the entry is
        // already running and not while the child is still starting.
        platform::write_stdout("running\n");
        test_support::park_forever();
        return 0;
    };
    return app_main::main({"--run"}, hooks);
}
ZELVANE_CHILD_ROLE("entry-waiting-for-interrupt", entry_waiting_for_interrupt);

TEST(EntryProcess, AnInterruptEndsWith1AndOneLogLine)
{
    test_support::TempDir dir;
    auto child = test_support::start_self("entry-waiting-for-interrupt", {platform::path_to_utf8(dir.path())});
    // Ends the test if the child did not get that far; an interrupt sent then would prove nothing
    // about the entry.
    ASSERT_TRUE(test_support::wait_for_output(child, "running"));
    if (!child.interrupt())
        GTEST_SKIP() << "no interrupts to send on this platform";
    auto result = child.wait();
    EXPECT_EQ(result.exit_code, 1);
    std::string log = test_support::read_file(dir / "logs" / "collector.log");
    auto stamp_end = std::string("2025-03-04 09:00:00 ").size();
    ASSERT_GT(log.size(), stamp_end);
    // The interrupt takes the same path as an escaped failure, code 1 and one line, but under a
    // label of its own.
    EXPECT_EQ(log.substr(stamp_end), "프로그램 오류 Interrupt: 사용자가 중단함" + std::string(platform::line_break()));
}

} // namespace
