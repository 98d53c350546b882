#pragma once

// The POSIX stand-in for Windows PowerShell's task cmdlets: it runs exactly the four scripts the
// schedule code composes (register, owner, state, unregister) against a per-user task store, and
// refuses every other script without running any of it.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace standin {

using collector::Json;

// A failed command: its text goes to standard error, as PowerShell prints an error record, and
// the process ends with exit code 1.
class CommandFailed : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// ---- Scripts ------------------------------------------------------------------------------------

enum class Shape {
    register_task,
    owner,
    state,
    unregister,
};

struct Script
{
    Shape shape;
    // The single-quoted values of the script, unquoted, by placeholder name.
    std::map<std::string, std::string> values;
};

// The shape of a script text (as -EncodedCommand carried it) and its values; nullopt for any text
// that is not exactly one of the four shapes.
std::optional<Script> recognise(std::string_view text);

// PowerShell's -eq on two texts: equal but for letter case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The text of a Windows command line's arguments, split as CommandLineToArgvW splits them.
std::vector<std::string> split_windows_arguments(std::string_view text);

// ---- Task store ---------------------------------------------------------------------------------

// ZELVANE_TASK_STORE when set and not empty, else "zelvane-powershell-standin/tasks.json" under
// $XDG_STATE_HOME or ~/.local/state. Raises CommandFailed when there is no home folder.
std::filesystem::path store_path();

// True when the store is the user's own (ZELVANE_TASK_STORE not set): only that one may drive
// the user's systemd manager, so a test's store never leaves a timer behind.
bool store_is_the_users();

// Holds the store's lock file for a read-modify-write; waits (bounded) for another holder.
class StoreLock
{
public:
    explicit StoreLock(const std::filesystem::path& store);

private:
    platform::ByteLock lock_;
};

// {"tasks": {}} for a missing store; raises CommandFailed for one that cannot be read or parsed.
Json load_store(const std::filesystem::path& store);
void save_store(const std::filesystem::path& store, const Json& content);

// The key of the task of that name (task names ignore letter case), or nullopt.
std::optional<std::string> find_task(const Json& store, std::string_view name);

// ---- Times --------------------------------------------------------------------------------------

// True for "H:mm" and "HH:mm" within a day.
bool valid_time_of_day(std::string_view at);

// The next daily start at `at` after `now`, "yyyy-MM-dd HH:mm" (a start due this very minute is
// the next day's).
std::string next_start(std::string_view at, const platform::CivilTime& now);

// "yyyy-MM-dd HH:mm:ss" of a calendar time, as the store keeps times.
std::string stored_time(const platform::CivilTime& time);

platform::CivilTime local_now();

// ---- systemd user timer -------------------------------------------------------------------------

// True when a systemd user manager answers `systemctl --user is-system-running`.
bool systemd_available();

// Writes and starts a user timer and its service for the task: daily at its time, the task's
// program with its argument in its working folder, start and exit status recorded in the store
// by this program. Gives the units' base name. Raises CommandFailed.
std::string install_timer(const Json& task, const std::filesystem::path& store);

// Stops and removes the units of that base name; failures are ignored.
void remove_timer(const std::string& unit) noexcept;

// ---- Commands -----------------------------------------------------------------------------------

// Runs a recognised script: its output goes to standard output; gives the exit code. Raises
// CommandFailed.
int run_script(const Script& script);

// What the timer's service calls around the task's run: the start time, then the exit status.
int record_start(const std::filesystem::path& store, std::string_view name);
int record_end(const std::filesystem::path& store, std::string_view name);

// The scheduler's result codes for a task that never ran, one that runs, one that was ended.
inline constexpr long long SCHED_S_TASK_HAS_NOT_RUN = 267011;
inline constexpr long long SCHED_S_TASK_RUNNING = 267009;
inline constexpr long long SCHED_S_TASK_TERMINATED = 267014;

} // namespace standin
