// The stand-in update helper. Started as the program starts Windows PowerShell with
// apply-update.ps1, it keeps the script's contract: the ready marker in one step when the job asks
// for progress, the cancel marker honoured, installing only after the parent has ended and no
// collection holds state/run.lock, the update gate held while the installer runs, the installer's
// size and SHA-256 checked against the job right before it runs, the new executable checked with
// --update-health, after a failed health check the job's rollback installer (checked the same way)
// run again, the outcome in updates/apply-result.json, then the window again (restart_viewer) or the
// skipped collection (scheduled_after).
//
// The installer runs silently as platform::silent_installer_command says (NSIS's "/S"). ZELVANE_HELPER_STANDIN picks a
// misbehaviour for tests: "exit" (ends at once), "never" (no marker, waits for the cancel marker),
// "other-pid" (a marker naming another process), "bom" (a marker with a byte-order mark),
// "broken" (a marker that is not JSON).

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <iostream>

#include "auto_update/auto_update.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"

namespace {

using collector::Json;
using namespace std::chrono_literals;

constexpr auto POLL = 100ms;
// Long enough for any parent in a test; a parent that never ends leaves the install undone.
constexpr auto PARENT_LIMIT = 10min;
constexpr auto CANCEL_LIMIT = 2min;

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix)
{
    auto result = path;
    result += suffix;
    return result;
}

bool parent_running(long pid)
{
    return platform::process_running(pid);
}

// A job whose file is gone (its home removed, say) is as good as cancelled: nobody is left to
// take its result.
bool cancelled(const std::filesystem::path& job)
{
    std::error_code error;
    return std::filesystem::exists(with_suffix(job, ".cancel"), error) || !std::filesystem::exists(job, error);
}

// Written beside the target and renamed over it, so the program never reads half a marker.
void write_in_one_step(const std::filesystem::path& path, const std::string& text)
{
    auto temporary = with_suffix(path, ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    platform::replace_file(temporary, path);
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args)
{
    platform::ChildOptions options;
    options.stdout_mode = platform::StreamMode::null_device;
    options.stderr_mode = platform::StreamMode::null_device;
    try {
        return platform::Child::start(program, args, options).wait().exit_code;
    } catch (const std::exception&) {
        return -1;
    }
}

int run_installer(const std::filesystem::path& installer)
{
    const platform::Command command = platform::silent_installer_command(installer);
    return run_quietly(command.program, command.args);
}

// The code of an installer that is no longer the one the program verified, or nullopt when it
// still is: only that file is ever run.
std::optional<std::string> installer_changed(const std::filesystem::path& installer, const Json& job)
{
    try {
        auto_update::verify_file(installer, Json{{"size", job.at("size")}, {"sha256", job.at("sha256")}});
        return std::nullopt;
    } catch (const auto_update::UpdateError& error) {
        return error.code();
    } catch (const std::exception&) {
        return std::string(auto_update::code::PACKAGE_UNAVAILABLE);
    }
}

std::string text_of(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// After a failed health check: the installer of the version that ran before, which the program
// verified under the channel key for this job. Without one in the job nothing else runs.
void roll_back(const Json& job, Json& result)
{
    auto member = job.find("rollback");
    result["rollback_ran"] = false;
    if (member == job.end() || !member->is_object())
        return;
    const Json& previous = *member;
    result["rollback_version"] = text_of(previous, "version");
    auto installer = platform::path_from_utf8(text_of(previous, "installer"));
    if (auto changed = installer_changed(installer, previous)) {
        result["rollback_status"] = "failed";
        result["rollback_code"] = *changed;
        return;
    }
    result["rollback_ran"] = true;
    if (run_installer(installer) == 0) {
        result["rollback_status"] = "installed";
    } else {
        result["rollback_status"] = "failed";
        result["rollback_code"] = "INSTALLER_FAILED";
    }
}

int helper(const std::filesystem::path& job_path)
{
    Json job = collector::read_json(job_path);
    if (!job.is_object())
        return 2;
    std::string mode = platform::env("ZELVANE_HELPER_STANDIN").value_or("");
    if (mode == "exit")
        return 3;

    long parent = job.value("parent_pid", 0L);
    std::string version = job.value("version", "");
    auto home = platform::path_from_utf8(job.value("home", ""));
    auto updates = home / "updates";
    auto marker = with_suffix(job_path, ".ready.json");

    if (job.value("show_progress", false) && mode != "never") {
        Json ready{{"status", "ready"},
                   {"pid", mode == "other-pid" ? platform::process_id() + 1 : platform::process_id()},
                   {"version", version},
                   {"window_shown", true},
                   {"parent_running", parent_running(parent)},
                   {"topmost", true}};
        std::string text = collector::json_text(ready, collector::JsonForm::compact);
        if (mode == "bom")
            text = "\xEF\xBB\xBF" + text;
        if (mode == "broken")
            text = "{\"status\": \"rea";
        write_in_one_step(marker, text);
    }

    auto waited = 0ms;
    if (mode == "never") {
        while (!cancelled(job_path) && waited < CANCEL_LIMIT) {
            std::this_thread::sleep_for(POLL);
            waited += POLL;
        }
        return 0;
    }
    while (parent_running(parent)) {
        if (cancelled(job_path))
            return 0;
        if (waited > PARENT_LIMIT)
            return 4;
        std::this_thread::sleep_for(POLL);
        waited += POLL;
    }
    if (cancelled(job_path))
        return 0;

    // A collection in progress holds the run lock for its whole length; the install waits for it.
    std::filesystem::create_directories(home / "state");
    platform::ByteLock run_lock;
    while (!(run_lock = platform::ByteLock::try_acquire(home / "state" / "run.lock")).held()) {
        if (cancelled(job_path))
            return 0;
        std::this_thread::sleep_for(POLL);
    }
    // The POSIX stand-in of the unshared open of update-gate.lock.
    auto gate = platform::ByteLock::try_acquire(home / "state" / "update-gate.lock");

    Json result{{"status", "installed"}, {"version", version}};
    auto executable = platform::path_from_utf8(job.value("executable", ""));
    auto installer = platform::path_from_utf8(job.value("installer", ""));
    if (auto changed = installer_changed(installer, job)) {
        result = Json{{"status", "failed"}, {"version", version}, {"code", *changed}};
    } else if (run_installer(installer) != 0) {
        result = Json{{"status", "failed"}, {"version", version}, {"code", "INSTALLER_FAILED"}};
    } else if (run_quietly(executable, {"--update-health", version}) != 0) {
        result = Json{{"status", "failed"}, {"version", version}, {"code", "HEALTH_CHECK_FAILED"}};
        roll_back(job, result);
    }
    result["at"] = now_seconds();
    gate = {};
    run_lock = {};
    auto_update::atomic_json(updates / "apply-result.json", result);

    // Follow-ups run on their own and outlive the helper: a Child would end them when destroyed,
    // so the helper ends without running destructors.
    platform::ChildOptions detached;
    detached.stdout_mode = platform::StreamMode::null_device;
    detached.stderr_mode = platform::StreamMode::null_device;
    std::vector<platform::Child> follow_ups;
    try {
        if (job.value("restart_viewer", false))
            follow_ups.push_back(platform::Child::start(executable, {}, detached));
        // The collection that the scheduled run skipped for the hand-off.
        if (job.value("scheduled_after", false))
            follow_ups.push_back(platform::Child::start(executable, {"--scheduled"}, detached));
    } catch (const std::exception&) {
    }
    if (!follow_ups.empty())
        std::_Exit(0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::filesystem::path> job;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "-Job")
            job = platform::path_from_utf8(argv[i + 1]);
    if (!job) {
        std::cerr << "usage: powershell.exe ... -File apply-update.ps1 -Job <job file>\n";
        return 2;
    }
    try {
        return helper(*job);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
