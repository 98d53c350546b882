/*
 * Hands a verified pending update to a PowerShell helper and, when progress is to be shown, waits
 * until that helper reports its window. launch_install holds the update lock throughout while it
 * copies the script, writes a job file and starts the helper on it. The job's path links the two
 * processes: the helper's ready marker and the cancel file are that path with a suffix added. A
 * good marker leads to a handoff.json record, and a failed wait leaves the cancel file and passes
 * the error on. Started helpers stay in a process-wide list guarded by a mutex.
 */
#include <fstream>
#include <list>
#include <mutex>

#include "auto_update/auto_update.hpp"
#include "collector/clock.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"

namespace auto_update {

namespace {

// With HELPER_READY_LIMIT at 15 seconds this gives about 150 looks at the marker.
constexpr std::chrono::milliseconds READY_POLL{100};
constexpr std::size_t MARKER_CAP = 65536;

// The helper must outlive this process, but a platform::Child ends its process when destroyed:
// started helpers are kept here, never destroyed, and the OS lets them run on after our exit.
platform::Child& keep_running(platform::Child helper)
{
    static std::mutex mutex;
    // A list keeps earlier references valid when another helper is added, as a vector would not.
    // The pointer is never deleted, so no Child destructor runs at exit.
    static auto* kept = new std::list<platform::Child>();
    std::lock_guard lock(mutex);
    return kept->emplace_back(std::move(helper));
}

// A full path rather than a bare name, so that no PATH search decides which powershell.exe starts.
std::filesystem::path powershell_program()
{
    auto root = platform::env("SystemRoot");
    // An empty value would make the path relative to the current folder.
    std::filesystem::path system_root = root && !root->empty() ? platform::path_from_utf8(*root) : "C:\\Windows";
    return system_root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

// weakly_canonical accepts a path whose last parts do not exist yet; when it fails, the path is at
// least made absolute, so the job does not depend on a current folder.
std::filesystem::path resolved(const std::filesystem::path& path)
{
    std::error_code error;
    auto result = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::absolute(path) : result;
}

// Adds to the whole name instead of replacing the extension: job-x.json becomes
// job-x.json.ready.json.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix)
{
    auto result = path;
    result += platform::path_from_utf8(suffix);
    return result;
}

// The program that the helper starts again after installing: only the installed build's executable.
std::filesystem::path installed_program(const std::filesystem::path& executable)
{
    auto program = resolved(executable);
    std::error_code error;
    if (platform::path_to_utf8(program.filename()) != INSTALLED_EXE ||
        !std::filesystem::is_regular_file(program, error))
        throw UpdateError(code::INSTALLED_EXE_REQUIRED);
    return program;
}

[[noreturn]] void ready_invalid()
{
    throw UpdateError(code::HELPER_READY_INVALID);
}

// A missing key, the text "true" and the number 1 all count as false.
bool exactly_true(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The marker, when the helper has written it; raises HELPER_READY_INVALID for one that is not
// whole JSON or does not match this hand-off.
std::optional<Json> read_marker(const std::filesystem::path& marker, long helper_pid, const std::string& version)
{
    std::error_code error;
    // Only a definite "not there" means keep waiting. If the test itself fails, the read below
    // decides.
    if (!std::filesystem::exists(marker, error) && !error)
        return std::nullopt;
    auto text = collector::read_file_capped(marker, MARKER_CAP);
    if (!text)
        ready_invalid();
    std::string_view body(*text);
    if (body.starts_with(collector::UTF8_BOM))
        body.remove_prefix(collector::UTF8_BOM.size());
    // A half-written marker is refused at once, not read again, so the helper must make the file
    // appear complete.
    auto parsed = collector::parse_json(body);
    if (!parsed || !parsed->is_object())
        ready_invalid();
    const Json& ready = *parsed;
    auto pid = ready.find("pid");
    // Compared as doubles, so 4242 and 4242.0 both match; a 32-bit process id fits a double
    // exactly.
    bool pid_matches = pid != ready.end() && pid->is_number() && pid->get<double>() == static_cast<double>(helper_pid);
    auto marker_version = ready.find("version");
    bool version_matches = marker_version != ready.end() && marker_version->is_string() &&
                           marker_version->get_ref<const std::string&>() == version;
    auto status = ready.find("status");
    bool status_ready =
        status != ready.end() && status->is_string() && status->get_ref<const std::string&>() == "ready";
    // All five facts must hold. "topmost" is not among them; it is merely recorded afterwards.
    if (!status_ready || !pid_matches || !version_matches || !exactly_true(ready, "window_shown") ||
        !exactly_true(ready, "parent_running"))
        ready_invalid();
    return std::move(*parsed);
}

} // namespace

Json UpdateService::_wait_until_ready(platform::Child& helper, const std::filesystem::path& job,
                                      const std::string& version)
{
    auto marker = with_suffix(job, ".ready.json");
    auto start = collector::clock().monotonic_now();
    while (true) {
        // The marker comes first: a helper that wrote it and then ended still counts as ready.
        if (auto ready = read_marker(marker, helper.pid(), version))
            return std::move(*ready);
        // A zero wait only asks whether the helper has ended; it does not block.
        if (helper.wait_for(std::chrono::milliseconds(0)))
            throw UpdateError(code::HELPER_START_FAILED);
        // Tested after the marker, so at least one look happens however slow the start was. The
        // monotonic clock keeps changes of the wall clock out of the limit.
        if (collector::clock().monotonic_now() - start > HELPER_READY_LIMIT)
            throw UpdateError(code::HELPER_NOT_VISIBLE);
        collector::clock().sleep(READY_POLL);
    }
}

std::string UpdateService::launch_install(const std::filesystem::path& executable, const LaunchOptions& options)
{
    // Held until return, the wait for the window included. The pending update is read under it, so
    // no check can swap the update before the job is written.
    auto lock = update_lock(lock_path_);
    auto update = pending();
    if (!update)
        throw UpdateError(code::NO_PENDING_UPDATE);
    // Checked before the script is copied or a job written, so a refused executable leaves neither
    // behind.
    auto program = installed_program(executable);
    auto script = updates_ / platform::path_from_utf8(HELPER_SCRIPT);
    // Copied afresh at each hand-off, so a script left by an earlier version is not the one that
    // runs.
    platform::copy_over(bundle_ / platform::path_from_utf8(HELPER_SCRIPT), script);

    auto version = update->manifest.at("version").get<std::string>();
    // Without an explicit choice, a hand-off that does not restart the viewer is silent: it
    // returns as soon as the helper has started.
    bool show_progress = options.show_progress.value_or(options.restart_viewer);
    auto job = _write_job(*update, program, options, show_progress);
    platform::Child& helper = _start_helper(script, job);
    // Told before the wait, so the caller knows the process id and job even when the window never
    // appears.
    if (options.started)
        options.started(helper.pid(), job);
    if (show_progress)
        _await_helper_window(helper, job, version);
    return version;
}

std::filesystem::path UpdateService::_write_job(const PendingUpdate& update, const std::filesystem::path& program,
                                                const LaunchOptions& options, bool show_progress)
{
    const Json& manifest = update.manifest;
    // A random name for each hand-off keeps the marker or cancel file of an earlier one from being
    // taken for this one's.
    auto job = updates_ / platform::path_from_utf8("job-" + collector::random_uuid_hex() + ".json");
    Json job_data{
        {"parent_pid", platform::process_id()},
        {"executable", platform::path_to_utf8(program)},
        {"installer", platform::path_to_utf8(resolved(update.installer))},
        {"sha256", manifest.at("sha256")},
        {"size", manifest.at("size")},
        {"version", manifest.at("version").get<std::string>()},
        {"home", platform::path_to_utf8(resolved(home_))},
        {"restart_viewer", options.restart_viewer},
        {"show_progress", show_progress},
        {"owner_window", options.owner_window},
        {"scheduled_after", options.scheduled_after},
        {"scheduled_day", options.scheduled_day},
    };
    // The way back after a failed health check: only the running version's installer, verified now.
    if (auto previous = rollback_candidate())
        job_data["rollback"] = Json{
            {"installer", platform::path_to_utf8(resolved(previous->installer))},
            {"sha256", previous->manifest.at("sha256")},
            {"size", previous->manifest.at("size")},
            {"version", previous->manifest.at("version")},
        };
    // Written last and renamed into place whole, so the helper, started after this, cannot read a
    // partial job.
    atomic_json(job, job_data);
    return job;
}

platform::Child& UpdateService::_start_helper(const std::filesystem::path& script, const std::filesystem::path& job)
{
    platform::ChildOptions child_options;
    child_options.stdout_mode = platform::StreamMode::null_device;
    child_options.stderr_mode = platform::StreamMode::null_device;
    child_options.no_window = true;
    child_options.new_process_group = true;
    // PowerShell passes everything after the script's path to the script, so -Job must follow
    // -File and its path. The execution policy given here applies to this one process.
    std::vector<std::string> arguments{"-NoProfile",
                                       "-NonInteractive",
                                       "-STA",
                                       "-ExecutionPolicy",
                                       "Bypass",
                                       "-File",
                                       platform::path_to_utf8(script),
                                       "-Job",
                                       platform::path_to_utf8(job)};
    platform::Child started;
    try {
        started = seams_.start_helper ? seams_.start_helper(powershell_program(), arguments, child_options)
                                      : platform::Child::start(powershell_program(), arguments, child_options);
    } catch (const platform::OsError&) {
        // No helper will read this job now. The error_code form keeps a failed removal from hiding
        // HELPER_START_FAILED.
        std::error_code error;
        std::filesystem::remove(job, error);
        throw UpdateError(code::HELPER_START_FAILED);
    }
    return keep_running(std::move(started));
}

void UpdateService::_await_helper_window(platform::Child& helper, const std::filesystem::path& job,
                                         const std::string& version)
{
    try {
        Json ready = _wait_until_ready(helper, job, version);
        // Reached only with an accepted marker, which had to report the window shown and the
        // parent running; that is why the third field is a constant true.
        atomic_json(
            updates_ / "handoff.json",
            Json{{"version", version},
                 {"helper_pid", helper.pid()},
                 {"window_shown_before_parent_exit", true},
                 {"topmost", exactly_true(ready, "topmost")},
                 {"at", std::chrono::duration<double>(collector::clock().utc_now().time_since_epoch()).count()}});
    } catch (...) {
        // Any failure here, the record of a good marker included, leaves the program running: the
        // helper reads this and gives up, so nothing is installed behind a program that goes on.
        std::ofstream(with_suffix(job, ".cancel"), std::ios::binary) << "cancelled";
        // The temporary stream has already closed, so the cancel file is written before the caller
        // learns of the failure. A bare throw keeps the error's type and code.
        throw;
    }
}

} // namespace auto_update
