/*
 * Checks the named mutexes that tell whether a window of the program is open. A child process
 * holds the window's mutex where the answer must follow another process.
 */
#include <gtest/gtest.h>

#include "app_main/app_main.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

int hold_window_mutex(const std::vector<std::string>&)
{
    platform::write_stdout(app_main::hold_mutex(collector::WINDOW_MUTEX) ? "window\n" : "second window\n");
    test_support::park_forever();
    return 0;
}
ZELVANE_CHILD_ROLE("hold-window-mutex", hold_window_mutex);

TEST(HoldMutex, TwiceInOneProcessGivesTrueThenFalse)
{
    // A unique name keeps a parallel run from holding it first.
    auto name = "Local\\" + test_support::unique_name("ZelvaneEntryTest");
    EXPECT_TRUE(app_main::hold_mutex(name));
    EXPECT_FALSE(app_main::hold_mutex(name));
    EXPECT_TRUE(platform::named_mutex_exists(name)) << "held until the process ends";
}

TEST(ViewerIsOpen, FollowsTheProcessThatHoldsTheWindowMutex)
{
    ASSERT_FALSE(app_main::viewer_is_open()) << "a window of the program is open on this machine";
    auto window = test_support::start_self("hold-window-mutex");
    // The child prints after taking the mutex, so the check cannot come too early.
    ASSERT_TRUE(test_support::wait_for_output(window, "window"));
    EXPECT_TRUE(app_main::viewer_is_open());
    window.kill();
    // The mutex goes with the process, so its end must be awaited.
    window.wait();
    EXPECT_FALSE(app_main::viewer_is_open());
}

} // namespace
