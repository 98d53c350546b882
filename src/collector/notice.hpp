#pragma once

// What the operator is told when the daily run fails: the words of a failed outcome, the state that
// keeps the same trouble from being notified twice, and the desktop notification itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collector/json_fwd.hpp"
#include "platform/platform.hpp"

namespace collector {

// What the window's last-run line and the notification say of a daily run that failed.
inline constexpr std::string_view DAILY_RUN_FAILED = "매일 수집 실패";

// Whether a scheduled run that ended so needs the operator: unpaired, gone, error, timeout, problem.
bool needs_operator(std::string_view status);

// The one line that tells of a failed daily run, from its RunResult:
// "<DAILY_RUN_FAILED>(<when>) · <status word> — <message>" (the message cut to 300 characters; without
// a message, what to do instead).
std::string daily_failure_line(const Json& result);

// notice.json in the home folder: {status, when, seen} of the last failed daily run, until a
// successful run (any run) or until the operator starts a run in the window.
std::filesystem::path notice_path();

// The recorded failed daily run, or null. Never raises.
Json read_notice();

// Called at the end of every run with its result: an ok or skipped run clears the notice. Never raises.
void clear_notice_after(const Json& result);

// The window's "지금 수집": the failure has been seen. Never raises.
void mark_notice_seen();

struct NoticeSeams
{
    // What a click starts: the program itself without arguments (its window) when not given.
    std::optional<platform::Command> window;
    std::chrono::milliseconds shown_for{30000};
};

// After a scheduled run has written last-run.json and its log line: when the outcome needs the
// operator, records it in notice.json and, unless the last recorded failure had the same status,
// shows the desktop notification (blocking up to shown_for) and writes one log line about it. A
// click opens the window. Never raises and changes nothing else.
void notice_scheduled_outcome(const Json& result, const NoticeSeams& seams = {});

} // namespace collector
