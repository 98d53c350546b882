#include <cstdio>

#include "auto_update/auto_update.hpp"
#include "collector/activity_log.hpp"
#include "collector/clock.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"

namespace auto_update {

namespace {

constexpr std::size_t RECORD_CAP = 65536;

std::string today()
{
    auto now = collector::clock().local_now();
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", now.year, now.month, now.day);
    return text;
}

double seconds_now()
{
    return std::chrono::duration<double>(collector::clock().utc_now().time_since_epoch()).count();
}

std::string text_of(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

double number_of(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

bool flag_of(const Json& object, std::string_view key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

int failures_of(const Json& record)
{
    auto found = record.find("failures");
    return found != record.end() && found->is_number_integer() ? static_cast<int>(found->get<long long>()) : 0;
}

std::filesystem::path beside_job(const std::filesystem::path& path, std::string_view suffix)
{
    auto result = path;
    result += platform::path_from_utf8(suffix);
    return result;
}

bool is_job_file(const std::filesystem::path& path);

void remove_job(const std::filesystem::path& job)
{
    if (!is_job_file(job))
        return;
    std::error_code ignored;
    for (std::string_view suffix : {"", ".ready.json", ".cancel"})
        std::filesystem::remove(beside_job(job, suffix), ignored);
}

bool is_job_file(const std::filesystem::path& path)
{
    auto name = platform::path_to_utf8(path.filename());
    return name.starts_with("job-") && name.ends_with(".json") && !name.ends_with(".ready.json");
}

// Job files that no helper can still be reading: each hand-off leaves one behind.
void remove_stale_jobs(const std::filesystem::path& updates, const std::filesystem::path& kept)
{
    std::error_code error;
    auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(updates, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (!is_job_file(path) || path == kept)
            continue;
        std::error_code ignored;
        auto written = std::filesystem::last_write_time(path, ignored);
        if (!ignored && now - written > STALE_JOB_AGE)
            remove_job(path);
    }
}

// What became of the recorded hand-off. Gives the record as it stands now (closed, with a failure
// counted, when the helper ended without a result) and whether the helper may still be at work.
Json settle(Json record, const std::filesystem::path& updates, bool& helper_at_work)
{
    helper_at_work = false;
    if (!flag_of(record, "open"))
        return record;
    auto version = text_of(record, "version");
    Json result = collector::read_json(updates / "apply-result.json", nullptr, RECORD_CAP);
    if (result.is_object() && text_of(result, "version") == version &&
        number_of(result, "at") >= number_of(record, "at")) {
        // The helper did its part; a failed install holds the update in the service itself.
        record["open"] = false;
        record["failures"] = 0;
        return record;
    }
    long pid = static_cast<long>(number_of(record, "helper_pid"));
    // A process id seen on a later day may well be another program's by now.
    if (pid > 0 && text_of(record, "day") == today() && platform::process_running(pid)) {
        helper_at_work = true;
        return record;
    }
    int failures = failures_of(record) + 1;
    record["open"] = false;
    record["failures"] = failures;
    remove_job(platform::path_from_utf8(text_of(record, "job")));
    std::string next = failures >= SCHEDULED_HANDOFF_TRIES
                           ? "세 번 실패해 새 버전이 나올 때까지 다시 시도하지 않습니다."
                           : "내일 다시 시도합니다.";
    collector::logline("업데이트(" + version + ")를 설치하지 못했습니다(업데이트 도우미가 결과 없이 끝남) — 현재 " +
                       "버전으로 수집합니다. " + next);
    return record;
}

// Whether the recorded failures of this version still hold it back today.
bool held_back(const Json& record, const std::string& version)
{
    if (text_of(record, "version") != version)
        return false;
    int failures = failures_of(record);
    return failures >= SCHEDULED_HANDOFF_TRIES || (failures > 0 && text_of(record, "day") == today());
}

bool hand_off(const std::function<bool()>& viewer_is_open, const StepSeams& seams)
{
    const auto& settings = collector::settings();
    // The last hand-off is looked at first: what it left behind goes even when no update is offered.
    auto updates = settings.home / "updates";
    auto record_path = updates / platform::path_from_utf8(SCHEDULED_HANDOFF_FILE);
    Json stored = collector::read_json(record_path, nullptr, RECORD_CAP);
    Json record = stored.is_object() ? stored : Json::object();
    bool helper_at_work = false;
    Json settled = settle(record, updates, helper_at_work);
    if (settled != record)
        atomic_json(record_path, settled);
    record = std::move(settled);
    remove_stale_jobs(updates,
                      helper_at_work ? platform::path_from_utf8(text_of(record, "job")) : std::filesystem::path());
    if (helper_at_work)
        return false;

    UpdateService service(settings.home, settings.bundle, std::string(release_info::VERSION), seams.service);
    Json status = service.check();
    bool ready = status.is_object() && status.contains("status") && status["status"] == "ready";
    if (!ready || (viewer_is_open && viewer_is_open()))
        return false;
    std::string version = text_of(status, "available");
    if (held_back(record, version))
        return false;

    LaunchOptions options;
    options.restart_viewer = false;
    options.scheduled_after = true;
    options.show_progress = false;
    int failures = text_of(record, "version") == version ? failures_of(record) : 0;
    options.started = [&](long helper_pid, const std::filesystem::path& job) {
        record = Json{{"version", version},  {"helper_pid", helper_pid}, {"job", platform::path_to_utf8(job)},
                      {"at", seconds_now()}, {"day", today()},           {"failures", failures},
                      {"open", true}};
    };
    service.launch_install(seams.executable ? seams.executable() : platform::executable_path(), options);
    try {
        atomic_json(record_path, record);
    } catch (const std::filesystem::filesystem_error&) {
        // The helper is on its way: the hand-off stands, only its later check is lost.
    }
    return true;
}

} // namespace

bool scheduled_update_step(const std::function<bool()>& viewer_is_open, const StepSeams& seams)
{
    // Exceptions of types not listed here go on to the caller.
    try {
        return hand_off(viewer_is_open, seams);
    } catch (const UpdateError&) {
    } catch (const std::system_error&) {
    } catch (const platform::OsError&) {
    } catch (const collector::Error&) {
        // A data failure outside the service's own handling: it costs the update, not the run.
    }
    collector::logline(STEP_FAILED_LINE);
    return false;
}

} // namespace auto_update
