// The notification area under Windows (Wine's on a private X display in CI): a notification is
// shown and gone again within its time, and never raises.

#include <chrono>

#include <gtest/gtest.h>

#include "platform/notification.hpp"
#include "platform/platform.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Notification, IsShownAndGoneWithinItsTimeAndNeverRaises)
{
    platform::Notification notification;
    notification.title = "Zelvane 프로모션 수집기";
    notification.text = "매일 수집 실패(2027-01-04 09:01) · 오류 — " + std::string(300, 'x');
    notification.icon = "no-such-icon.ico";
    notification.shown_for = 1500ms;
    bool clicked = false;
    auto started = std::chrono::steady_clock::now();
    auto outcome = platform::show_notification(notification, [&] { clicked = true; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(outcome.clicked);
    EXPECT_FALSE(clicked);
    // Where a notification area is promised (a display), it must take the icon.
    if (platform::env("ZELVANE_TEST_NOTIFICATION_AREA").value_or("") == "1") {
        EXPECT_TRUE(outcome.shown) << outcome.reason;
    }
    EXPECT_EQ(outcome.reason.empty(), outcome.shown) << outcome.reason;
}

} // namespace
