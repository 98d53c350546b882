#pragma once

// The daily task in the Task Scheduler, through PowerShell.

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
// A Korean message; never raises TaskError.
std::string unregister_task();
// {error} | {exists: false} | {exists: true, state, next, last, result, mine, ...}
Json task_info();

// What task_owner and task_info make of PowerShell's result, apart from running it. Never raise.
std::string owner_verdict(const PsResult& result);
Json task_record(const PsResult& result);

} // namespace collector
