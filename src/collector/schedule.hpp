#pragma once

// The daily task in the Task Scheduler, through PowerShell.
//
// Unless an operation says otherwise it may be called from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "collector/failure.hpp"
#include "collector/json_fwd.hpp"
#include "platform/platform.hpp"

namespace collector {

// A schedule failure with one Korean sentence for the user.
class TaskError : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "TaskError"; }
};

// The value's text with every "'" doubled, for a single-quoted PowerShell string.
std::string ps_q(const Json& value);

struct TaskAction
{
    std::filesystem::path program;
    std::string argument;
    std::filesystem::path folder;
};
TaskAction task_action();

// PowerShell's output bytes as text: a leading UTF-8 BOM dropped, UTF-8, else code page 949.
std::string dec(std::string_view bytes);

struct PsResult
{
    int exit_code = 0;
    std::string out; // decoded and stripped
    std::string err; // decoded and stripped
};

// PowerShell is not on the search path or cannot be started. what() is a Korean sentence that says
// what to do; code() is the system's error number.
class PowerShellUnavailable : public platform::OsError
{
public:
    PowerShellUnavailable(std::string message, int code);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Runs a script through "powershell" from the search path (-NoProfile -NonInteractive
// -EncodedCommand, no window). Raises PowerShellUnavailable when PowerShell cannot be started.
PsResult run_ps(const std::string& script);

std::string task_ps();
// "none", "mine", "other:<path>" or "unknown".
std::string task_owner();
// The next start "yyyy-MM-dd HH:mm" or empty; raises TaskError.
std::string register_task();

// register_task, and whether anything on this machine will start the task: false when the POSIX
// stand-in stored it without a timer (no user service manager, or a store of its own).
struct TaskRegistration
{
    std::string next;
    bool starter = true;
};
TaskRegistration register_daily_task();

// The task's state as task_info reads it ("Ready", "Disabled", ...) in Korean words.
std::string task_state_text(std::string_view state);

// The task's last result (a decimal number, as task_info reads it) as what it means: "성공" for 0,
// "아직 실행 안 됨" for 267011 (0x41303), else the hexadecimal code with a short meaning.
std::string task_result_text(std::string_view result);
// A Korean message; never raises TaskError.
std::string unregister_task();
// Whether a message of unregister_task says that this copy's task may still be registered: its
// owner could not be read, or removing it failed.
bool unregister_left_task(std::string_view message);
// {error} | {exists: false} | {exists: true, state, next, last, result, mine, ...}
Json task_info();

// What task_owner and task_info make of PowerShell's result, apart from running it. Never raise.
std::string owner_verdict(const PsResult& result);
Json task_record(const PsResult& result);

} // namespace collector
