#pragma once

// A desktop notification from a process that has no window of its own (the daily run): Windows
// shows it through the notification area (an icon with a balloon, which Windows 10 and 11 turn into
// a toast), POSIX through the desktop's notification service on the session bus
// (org.freedesktop.Notifications). No OS types.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace platform {

struct Notification
{
    std::string title;          // the program's name
    std::string text;           // one line
    std::filesystem::path icon; // an .ico file; none when empty or unreadable
    std::chrono::milliseconds shown_for{30000};
};

struct NotificationOutcome
{
    bool shown = false;
    bool clicked = false;
    // Why it was not shown, in Korean with the system's own words; empty when shown.
    std::string reason;
};

// Shows the notification and waits on the calling thread, at most shown_for (and a little), until
// it ends: clicked, closed by the user or the service, or timed out. On a click, calls `on_click`
// once before returning. When this returns, the notification is gone (Windows: its icon is
// removed). Never raises; what `on_click` raises is swallowed.
NotificationOutcome show_notification(const Notification& notification,
                                      const std::function<void()>& on_click = {}) noexcept;

} // namespace platform
