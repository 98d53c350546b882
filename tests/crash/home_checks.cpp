/*
 * Inspects what a run of the collector left in its home folder, lists in words what is not whole,
 * and counts temporary files left behind by replacements. The checks append to one shared list, so
 * a single call can report several findings. Paths come from collector::settings(), which must
 * already point at the home to inspect. Many files may be absent without being a finding, but the
 * paired device must be there. The lock check takes the locks itself, so no collector may be
 * running on that home meanwhile.
 */
#include "crash/home_checks.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "collector/device.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/run_lock.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"
#include "support/temp_home.hpp"

namespace crash_test {

namespace {

using collector::Json;
namespace fs = std::filesystem;

// The size must match the list. A larger number would fill up with empty texts, and a status of ""
// would then be accepted.
constexpr std::array<std::string_view, 10> FINAL_STATUSES = {"ok",   "problem",  "skipped", "update",  "busy",
                                                             "gone", "unpaired", "stopped", "timeout", "error"};

// With "/" between the parts on every system, as the findings are written and compared.
std::string shown(const fs::path& path)
{
    // lexically_relative works on the text of the paths without touching the disk: the lock in the
    // state folder becomes "state/run.lock".
    std::string text = platform::path_to_utf8(path.lexically_relative(collector::settings().home));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool is_lower_hex(std::string_view text, std::size_t size)
{
    return text.size() == size && std::all_of(text.begin(), text.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool whole_not_negative(const Json& object, const char* name)
{
    // A missing member, a negative number and a fraction fail, and 0 passes. Unsigned values are
    // accepted before the signed reading, which could turn a very large one negative.
    auto member = object.find(name);
    return member != object.end() &&
           (member->is_number_unsigned() || (member->is_number_integer() && member->get<std::int64_t>() >= 0));
}

// A folder that cannot be opened gives an empty list instead of an exception, and an error in
// moving on ends the walk with the files found so far. Their order is unspecified.
std::vector<fs::path> files_under(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error))
            files.push_back(it->path());
    return files;
}

void check_json_files(std::vector<std::string>& problems)
{
    // A leftover such as "device.json.123.tmp" does not end in ".json", so a half-written
    // temporary file is no finding here; interrupted_writes counts it.
    for (const auto& file : files_under(collector::settings().home))
        if (platform::path_to_utf8(file.filename()).ends_with(".json") &&
            !collector::parse_json(test_support::read_file(file)))
            problems.push_back(shown(file) + ": not one JSON document");
}

void check_last_run(std::vector<std::string>& problems)
{
    const auto& path = collector::settings().last_path;
    if (!fs::exists(path))
        return;
    Json result = collector::read_json(path);
    // For a value that is no object, status is set to end(). The condition below tests for that
    // before it looks into status, so the order of its parts matters.
    auto status = result.is_object() ? result.find("status") : result.end();
    if (!result.is_object() || status == result.end() || !status->is_string() ||
        std::find(FINAL_STATUSES.begin(), FINAL_STATUSES.end(), status->get<std::string>()) == FINAL_STATUSES.end() ||
        !result.contains("ok") || !result.contains("when"))
        problems.push_back("last-run.json: not a run result: " +
                           collector::json_text(result, collector::JsonForm::compact));
}

void check_locks(std::vector<std::string>& problems)
{
    collector::RunLock run_lock;
    // A lock whose holder has died must be free again, so this process has to be able to take it.
    if (!run_lock.acquire())
        problems.push_back("state/run.lock: still held");
    run_lock.release();

    auto guard = collector::settings().home / "monitor" / std::string(operator_state::FLUSH_GUARD_FILE);
    // The lock object is a temporary that ends with the condition, so it is not kept while the
    // finding is written.
    if (fs::exists(guard) && !platform::ByteLock::try_acquire(guard).held())
        problems.push_back(shown(guard) + ": still held");
}

void check_checkpoint(const Json& device, std::vector<std::string>& problems)
{
    auto path = collector::settings().state_dir / std::string(operator_state::CHECKPOINT_FILE);
    if (!fs::exists(path))
        return;
    // Read before the Checkpoint object is made, so the file is judged as the run left it.
    Json stored = collector::read_json(path);
    operator_state::Checkpoint checkpoint(device);
    // A missing runId is read as null, and so is reported like one that belongs to another device.
    // The checks after this need a checkpoint that fits, hence the early return.
    if (!stored.is_object() || stored.value("runId", Json()) != checkpoint.run_id()) {
        problems.push_back("checkpoint: not taken for the stored device");
        return;
    }
    auto resumed = checkpoint.resume();
    if (!resumed) {
        problems.push_back("checkpoint: does not resume");
        return;
    }
    auto body = collector::parse_json(resumed->body);
    if (!body || !body->is_object() || !(body->contains("startId") || body->contains("results")))
        problems.push_back("checkpoint: the saved body is no start or upload body");
    const Json& state = resumed->state;
    if (!state.is_object() || !whole_not_negative(state, "round") || !whole_not_negative(state, "fetched"))
        problems.push_back("checkpoint: unusable run state " +
                           collector::json_text(state, collector::JsonForm::compact));
}

bool whole_run_object(const Json& run)
{
    for (const char* key : {"id", "startedAt", "updatedAt", "status", "phase"})
        if (!run.contains(key) || !run[key].is_string())
            return false;
    return run.contains("counts") && run["counts"].is_object() && whole_not_negative(run["counts"], "completed");
}

void check_queue(std::vector<std::string>& problems)
{
    operator_state::Monitor monitor;
    std::error_code error;
    // Looks at the queue folder itself and not below it. If the folder cannot be opened, no report
    // is checked, but the status further down still is.
    for (fs::directory_iterator it(monitor.queue(), error), end; !error && it != end; it.increment(error)) {
        std::string name = platform::path_to_utf8(it->path().filename());
        if (!name.ends_with(".json"))
            continue;
        Json report = collector::read_json(it->path());
        // Takes off the five characters of ".json". The rest must be 32 lowercase hex digits and
        // equal the reportId inside, so a report stored under another's name is found.
        std::string id = name.substr(0, name.size() - 5);
        // The parts are tested from left to right, so the members are read only once the report is
        // known to be an object. A report with a receipt needs no run; without one the run must be
        // whole.
        bool whole = report.is_object() && report.value("reportId", Json()) == id && is_lower_hex(id, 32) &&
                     report.contains("reportedAt") && report["reportedAt"].is_string() &&
                     (report.contains("receipt") || (report.contains("run") && whole_run_object(report["run"])));
        if (!whole)
            problems.push_back(shown(it->path()) + ": not a whole report");
    }
    Json status = monitor.status();
    if (!status.contains("state") || !status["state"].is_string())
        problems.push_back("monitor/status.json: no state");
}

void check_history(std::vector<std::string>& problems)
{
    auto path = collector::settings().home / "monitor" / "runs.jsonl";
    if (!fs::exists(path))
        return;
    std::string text = test_support::read_file(path);
    std::string_view line_break = platform::line_break();
    // A line counts as finished once its line break is written, so text without one at the end was
    // cut off. An empty file is accepted.
    if (!text.empty() && !text.ends_with(line_break))
        problems.push_back("monitor/runs.jsonl: the last line is cut");
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find(line_break);
        // For "A", break, "B", break this yields A and then B, and the final break leaves nothing
        // over. Without a final break end is npos, and substr takes all that remains. An empty
        // line in between does not parse and is reported.
        std::string_view line = rest.substr(0, end);
        auto value = collector::parse_json(line);
        if (!value || !value->is_object() || !value->contains("id") || !value->contains("status"))
            problems.push_back("monitor/runs.jsonl: a broken line: " + std::string(line.substr(0, 200)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + line_break.size());
    }
}

} // namespace

std::vector<std::string> home_problems()
{
    std::vector<std::string> problems;
    check_json_files(problems);
    // The JSON check has already run, so its findings are returned even without a device. The rest
    // is then left out, as check_checkpoint needs the device.
    auto device = collector::load_device();
    if (!device) {
        problems.push_back("device.json: the paired device is gone");
        return problems;
    }
    check_last_run(problems);
    check_locks(problems);
    check_checkpoint(*device, problems);
    check_queue(problems);
    check_history(problems);
    return problems;
}

// Counts are kept by the name of the file being replaced. In "device.json.123.tmp", 19 characters
// long, the search for the dot starts at index 14, just before ".tmp", finds it at 11 and leaves
// "device.json".
std::map<std::string, int> interrupted_writes()
{
    std::map<std::string, int> writes;
    for (const auto& file : files_under(collector::settings().home)) {
        std::string name = platform::path_to_utf8(file.filename());
        if (!name.ends_with(".tmp"))
            continue;
        // "<name>.<pid>.tmp": the name of the file that was being replaced.
        std::string target = name.substr(0, name.rfind('.', name.size() - 5));
        // Files in a folder inside the queue are counted together under one name, as each report
        // has an id of its own and would otherwise get its own entry.
        if (file.parent_path().parent_path().filename() == "queue")
            target = "<report>.json";
        ++writes[target];
    }
    return writes;
}

} // namespace crash_test
