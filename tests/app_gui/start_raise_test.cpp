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
