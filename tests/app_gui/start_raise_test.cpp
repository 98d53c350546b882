#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include "app_gui/start.hpp"
#include "collector/settings.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"

namespace {

// Runs the event loop until `done` or the (real-time) bound passes.
template <typename Done> bool pump_until(Done done, int limit_ms = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// This test process is the first window (the window mutex, the main window and its listener, as the
// start-up makes them); the built program is the second start.
TEST(SecondStart, RaisesTheFirstWindowAndEndsWithoutOne)
{
    if (!platform::raise_channel(app_gui::window_title()) && QGuiApplication::platformName() != "windows")
        GTEST_SKIP() << "the window is found by its title here: needs the system's own windows (a display)";
    test_support::TempHome home;
    auto mutex = platform::NamedMutex::create(collector::WINDOW_MUTEX);
    ASSERT_TRUE(mutex.handle.valid());
    ASSERT_FALSE(mutex.already_existed) << "a window of the program is open in this session";
    std::unique_ptr<QWidget> root(app_gui::make_root(false));
    auto listener = app_gui::listen_for_raise(root.get());
    root->showMinimized();
    ASSERT_TRUE(pump_until([&] { return root->isMinimized(); }));

    test_support::ProgramOptions options(home.path());
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    auto second = test_support::start_program(test_support::built_program(), {}, options);
    std::optional<platform::ChildResult> ended;
    ASSERT_TRUE(pump_until([&] { return (ended = second.wait_for(std::chrono::milliseconds(0))).has_value(); }));
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_EQ(ended->out, "");
    EXPECT_FALSE(std::filesystem::exists(home / "window.png"));

    EXPECT_TRUE(pump_until([&] { return !root->isMinimized() && root->isActiveWindow(); }))
        << "the first window is restored and active";
}

} // namespace

namespace {

std::string activity_log(const test_support::TempHome& home)
{
    std::ifstream file(home.settings().log_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A start that cannot take the window mutex, with nobody holding it, or whose holder does not
// answer the raise, says why and ends with 1 rather than 0 in silence.
TEST(SecondStart, AStartThatCannotGoOnSaysWhyAndEndsWithOne)
{
    test_support::TempHome home;
    auto refused = [](std::string_view) { return false; };
    EXPECT_EQ(app_gui::main({}, refused), 1);
    EXPECT_NE(activity_log(home).find("창 시작 실패 — 창을 열지 못했습니다: "), std::string::npos)
        << activity_log(home);

    if (QGuiApplication::platformName() == "windows")
        GTEST_SKIP() << "the raise goes by the window's title there";
    // Held here, with no window to answer.
    auto mutex = platform::NamedMutex::create(collector::WINDOW_MUTEX);
    ASSERT_TRUE(mutex.handle.valid());
    EXPECT_EQ(app_gui::main({}, refused), 1);
    EXPECT_NE(activity_log(home).find("창 시작 실패 — 이미 열린 창이 답하지 않아"), std::string::npos)
        << activity_log(home);
}

// A logout's SIGTERM closes the window as its close box does: status 0, no failure in the log.
TEST(SecondStart, ATerminateSignalClosesTheWindowLikeItsCloseBox)
{
    // Where the window listens on a local socket, the system has SIGTERM; on Windows it has neither.
    auto channel = platform::raise_channel(app_gui::window_title());
    if (!channel)
        GTEST_SKIP() << "no SIGTERM here";
    test_support::TempHome home;
    test_support::ProgramOptions options(home.path());
    // No PowerShell: the start-up's schedule query ends at once instead of leaving a child that
    // outlives the window and this test's folder.
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"ZELVANE_TEST_MODE", "1"}, {"PATH", "/nonexistent"}};
    auto window = test_support::start_program(test_support::built_program(), {}, options);
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(*channel); })) << "the window listens";
    ASSERT_TRUE(window.terminate());
    std::optional<platform::ChildResult> ended;
    ASSERT_TRUE(pump_until([&] { return (ended = window.wait_for(std::chrono::milliseconds(0))).has_value(); }));
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_FALSE(ended->killed);
    EXPECT_EQ(activity_log(home).find("Interrupt"), std::string::npos) << activity_log(home);
    EXPECT_FALSE(std::filesystem::exists(*channel)) << "the window took its socket with it";
}

} // namespace
