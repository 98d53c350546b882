/*
 * Keeps a queue of run reports on disk, sends them to an API and notes the outcome in a status
 * file. A report is written to the current device's queue first and deleted only once the reply
 * confirms it, so a failed send leaves it for a later flush. A phase report also starts a detached
 * thread that flushes one report; a finished run is queued, added to a history file and left for a
 * flush. The threads share one Core, where a try-lock and a lock file keep flushes apart and a
 * process-wide mutex covers status changes.
 */
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "collector/activity_log.hpp"
#include "collector/api.hpp"
#include "collector/clock.hpp"
#include "collector/device.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"
#include "operator_state/report_files_p.hpp"
#include "platform/platform.hpp"

namespace operator_state {

namespace {

// The report state is a handful of members.
constexpr std::uintmax_t STATUS_FILE_CAP = 1048576;

using collector::Json;
using Ticks = std::chrono::steady_clock::duration::rep;

// Marks a time that hasn't been set. Test for it before any subtraction, since taking the smallest
// value from a positive reading overflows.
constexpr Ticks NEVER = std::numeric_limits<Ticks>::min();

// write_json's temporary file is named by the process, so two threads writing status.json at once
// would share it; one lock per process keeps each read-change-write whole. Never destroyed, so that
// a background flush still running while the process ends finds it intact.
std::mutex& status_mutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

Ticks ticks_now()
{
    return collector::clock().monotonic_now().time_since_epoch().count();
}

std::string utc_now()
{
    return collector::utc_iso(collector::clock().utc_now());
}

// Gives a pointer into the object, good only until that object changes or goes. Null stands for a
// missing key or a value that isn't an object, while a stored JSON null gives a real pointer.
const Json* member(const Json& object, const char* name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Reduces a run's own status word to the ones a report uses: "busy" becomes "cancelled" and
// "problem" becomes "partial". A missing, non-text or other word counts as "failed". The views
// point at literals, so they outlive the status.
std::string_view final_status(const Json* status)
{
    std::string_view word;
    if (status && status->is_string())
        word = status->get_ref<const std::string&>();
    if (word == "stopped" || word == "skipped" || word == "busy" || word == "locked")
        return "cancelled";
    if (word == "problem")
        return "partial";
    return "failed";
}

std::string_view state_for(const collector::ApiError& error)
{
    if (error.status() == 401 || error.status() == 403)
        return "auth_error";
    if (error.status() == 400)
        return "format_error";
    return "network_error";
}

} // namespace

// Lives in a shared_ptr held by the Monitor and by each background thread. The paths and the send
// operation are set in the Monitor's constructor, before a thread can exist, and are only read
// afterwards, so they need no lock.
struct Monitor::Core
{
    SendOperation send;
    std::filesystem::path folder;
    std::filesystem::path queues;
    std::filesystem::path status_path;
    std::filesystem::path runs_path;
    std::filesystem::path guard_path;

    std::mutex guard; // only tried: one flush of this object at a time
    // Written without a lock by whichever thread gets there; a lost update only changes a wait.
    std::atomic<Ticks> last_phase_at{NEVER};
    std::atomic<Ticks> last_sent{NEVER};

    mutable std::mutex background_mutex;
    mutable std::condition_variable background_ended;
    int background = 0;

    std::filesystem::path queue_for(const std::optional<Json>& device) const { return queues / queue_identity(device); }

    // Takes no lock itself because set_state calls it with status_mutex held, and one thread can't
    // lock a std::mutex twice. The pending count comes from the queue at each call and replaces
    // the stored one.
    Json status() const
    {
        Json stored = collector::read_json(status_path, nullptr, STATUS_FILE_CAP);
        Json result = stored.is_object() ? std::move(stored) : Json{{"state", "not_configured"}};
        result["pending"] = report_files(queue_for(collector::load_device())).size();
        return result;
    }

    Json status_or_default() const noexcept
    {
        try {
            return status();
        } catch (...) {
            return Json{{"state", "not_configured"}, {"pending", 0}};
        }
    }

    // Replaces the state and the given keys, with the live count along; `keep_hold` leaves a hold
    // state in force. A failed write is ignored: the previous state stays on disk.
    void set_state(std::string_view state, const Json& extras = Json::object(), bool keep_hold = false) noexcept
    {
        try {
            std::lock_guard lock(status_mutex());
            Json current = status();
            const Json* old = member(current, "state");
            if (keep_hold && old && old->is_string() && is_hold_state(old->get_ref<const std::string&>()))
                return;
            current["state"] = state;
            // Keys not named here survive, so "lastReceived" stays through later "sending" and
            // "pending" states.
            for (const auto& [key, value] : extras.items())
                current[key] = value;
            collector::write_json(status_path, current);
        } catch (...) {
        }
    }

    // True means that the report is on disk, not that it was sent. A receipt wins over a run when
    // both are given.
    bool enqueue(const std::optional<Json>& run, const std::optional<Json>& receipt, const std::string& at) noexcept
    {
        try {
            auto device = collector::load_device();
            if (!device) {
                set_state("not_configured");
                return false;
            }
            std::string id = collector::random_uuid_hex();
            Json report = {{"reportId", id}, {"reportedAt", at}};
            if (receipt)
                report["receipt"] = *receipt;
            else if (run)
                report["run"] = *run;
            auto queue = queue_for(device);
            std::filesystem::create_directories(queue);
            collector::write_json(queue / platform::path_from_utf8(id + ".json"), report);
            // A new report mustn't lift a hold state, or the next unforced flush would send in
            // spite of it.
            set_state("pending", Json::object(), true);
            return true;
        } catch (...) {
            collector::logline("보고 저장 실패 — " + collector::console_failure(std::current_exception()));
            set_state("storage_error");
            return false;
        }
    }

    void space_sends()
    {
        Ticks sent = last_sent.load();
        if (sent == NEVER)
            return;
        const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(SEND_SPACING).count();
        // The wait is worked out anew after each sleep, so one that returns early is followed by
        // another. With a spacing of 1000 ticks and 300 passed, it sleeps 700.
        for (Ticks passed = ticks_now() - sent; passed < spacing; passed = ticks_now() - sent)
            collector::clock().sleep(std::chrono::steady_clock::duration(spacing - passed));
    }

    // One report: true when it was confirmed and deleted; otherwise the state says why it stays.
    bool send_one(const SendOperation& post, const QueuedReport& queued)
    {
        space_sends();
        set_state("sending", {{"lastAttempt", utc_now()}});
        Json reply;
        try {
            reply = post(REPORT_PATH, *queued.report, REPORT_TIMEOUT);
            // The time is noted on every way out of the post, so a failed attempt is followed by
            // the same pause as a good one.
            last_sent = ticks_now();
        } catch (const collector::Unpaired&) {
            last_sent = ticks_now();
            set_state("auth_error");
            return false;
        } catch (const collector::ApiError& error) {
            last_sent = ticks_now();
            set_state(state_for(error));
            return false;
        } catch (...) {
            last_sent = ticks_now();
            set_state("network_error");
            return false;
        }
        if (!reply.is_object()) {
            set_state("network_error");
            return false;
        }
        const Json* accepted = member(reply, "accepted");
        const Json* confirmed = member(reply, "reportId");
        const Json* sent = member(*queued.report, "reportId");
        // An accepted reply must also name this very report: an answer with another reportId, or
        // none, leaves the file in place as "receipt_error".
        if (!accepted || !collector::is_set(*accepted) || !confirmed || !sent || *confirmed != *sent) {
            set_state("receipt_error");
            return false;
        }
        try {
            // Another Monitor may have sent and deleted the same report: a missing file is fine.
            std::filesystem::remove(queued.path);
        } catch (...) {
            set_state("network_error");
            return false;
        }
        set_state("received", {{"lastReceived", utc_now()}});
        return true;
    }

    // Sends up to limit queued reports and returns the status afterwards; zero or less sends none.
    // The order is hold check, this object's guard, lock file, device, API, queue. A flush that
    // finds either lock taken returns the status at once instead of waiting.
    Json flush(int limit, bool force) noexcept
    {
        try {
            if (!force) {
                Json current = status();
                const Json* state = member(current, "state");
                if (state && state->is_string() && is_hold_state(state->get_ref<const std::string&>()))
                    return current;
            }
            std::unique_lock own(guard, std::try_to_lock);
            if (!own)
                return status();
            // Declared outside the try block so that the lock lasts until flush returns, not just
            // until the block ends.
            platform::ByteLock shared;
            try {
                std::filesystem::create_directories(folder);
                shared = platform::ByteLock::try_acquire(guard_path);
                if (!shared.held())
                    return status();
            } catch (const std::filesystem::filesystem_error&) {
                // No guard file (a folder we cannot write): this object's own guard still holds,
                // and a report sent twice is harmless.
            }

            auto device = collector::load_device();
            if (!device) {
                set_state("not_configured");
                return status();
            }
            // A local copy, because the function built below refers to the local api; stored in
            // Core, it would be left pointing at a destroyed object.
            SendOperation post = send;
            std::optional<collector::Api> api;
            if (!post) {
                try {
                    api.emplace(collector::api_for(*device));
                } catch (...) {
                    set_state("auth_error");
                    return status();
                }
                post = [&api](std::string_view path, const Json& body, std::chrono::milliseconds wait) {
                    return api->post(path, body, wait);
                };
            }

            auto reports = sending_order(report_files(queue_for(device)));
            // The index is made signed before the comparison; otherwise a negative limit would
            // turn into a huge unsigned number and send the whole queue.
            for (std::size_t i = 0; i < reports.size() && static_cast<long long>(i) < limit; ++i) {
                if (!reports[i].report) {
                    set_state("format_error");
                    break;
                }
                if (!send_one(post, reports[i]))
                    break;
            }
            return status();
        } catch (...) {
            return status_or_default();
        }
    }

    // The thread is detached: it owns its share of this Core, so it may outlive the Monitor, and the
    // process never waits for it at exit; a report in flight then simply stays queued.
    static void start_background(const std::shared_ptr<Core>& self) noexcept
    {
        {
            // Counted before the thread starts: if the thread did it, a wait_background in between
            // would see zero and return too soon.
            std::lock_guard lock(self->background_mutex);
            ++self->background;
        }
        try {
            std::thread([self] {
                self->flush(1, false);
                std::lock_guard lock(self->background_mutex);
                --self->background;
                self->background_ended.notify_all();
            }).detach();
        } catch (...) {
            // No thread to be had: the report waits for the next flush.
            std::lock_guard lock(self->background_mutex);
            --self->background;
        }
    }
};

// Only works out the paths; the folders are made by the first enqueue or flush that needs them.
// With an empty send, flush builds an Api for the loaded device.
Monitor::Monitor(SendOperation send) : core_(std::make_shared<Core>())
{
    const auto& home = collector::settings().home;
    core_->send = std::move(send);
    core_->folder = home / "monitor";
    core_->queues = core_->folder / "queue";
    core_->status_path = core_->folder / "status.json";
    core_->runs_path = core_->folder / "runs.jsonl";
    core_->guard_path = core_->folder / std::string(FLUSH_GUARD_FILE);
}

// Gives a background flush a limited time to end. A timeout does no harm, since the thread has its
// own share of the Core, and an exception must not leave a destructor.
Monitor::~Monitor()
{
    try {
        wait_background(BACKGROUND_GRACE);
    } catch (...) {
    }
}

std::filesystem::path Monitor::queue() const
{
    return core_->queue_for(collector::load_device());
}

const std::filesystem::path& Monitor::status_path() const noexcept
{
    return core_->status_path;
}

const std::filesystem::path& Monitor::runs_path() const noexcept
{
    return core_->runs_path;
}

collector::Json Monitor::status() const
{
    return core_->status_or_default();
}

bool Monitor::enqueue(const std::optional<Json>& run, const std::optional<Json>& receipt) noexcept
{
    // Core::enqueue has its own handler, but utc_now runs before it, and an exception leaving a
    // noexcept function ends the process.
    try {
        return core_->enqueue(run, receipt, utc_now());
    } catch (...) {
        return false;
    }
}

void Monitor::phase(const std::string& run_id, const std::string& started, std::string_view kind,
                    long long completed) noexcept
{
    try {
        Ticks now = ticks_now();
        Ticks last = core_->last_phase_at.load();
        const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(PHASE_SPACING).count();
        // A "start" is never held back, and neither is the first call. A call that comes too soon
        // returns before start_background too, so it neither queues nor sends.
        if (kind != "start" && last != NEVER && now - last < spacing)
            return;
        core_->last_phase_at = now;
        std::string_view name = kind == "start" ? "prepare" : kind == "round" ? "upload" : "collect";
        std::string at = utc_now();
        Json run = {{"id", run_id},        {"startedAt", started}, {"updatedAt", at},
                    {"status", "running"}, {"phase", name},        {"counts", {{"completed", completed}}}};
        core_->enqueue(run, std::nullopt, at);
    } catch (...) {
    }
    // Runs even when nothing was queued, which gives older reports another chance to go.
    Core::start_background(core_);
}

void Monitor::finished(const std::string& run_id, const std::string& started, const Json& result) noexcept
{
    try {
        std::string at = utc_now();
        const Json* receipt = member(result, "receipt");
        const Json* fetched = member(result, "fetched");
        if (receipt && collector::is_set(*receipt)) {
            core_->enqueue(std::nullopt, *receipt, at);
        } else {
            Json completed = fetched && fetched->is_number_integer() ? *fetched : Json(0);
            Json run = {{"id", run_id},
                        {"startedAt", started},
                        {"updatedAt", at},
                        {"finishedAt", at},
                        {"status", final_status(member(result, "status"))},
                        {"phase", "complete"},
                        {"counts", {{"completed", completed}}}};
            core_->enqueue(run, std::nullopt, at);
        }

        const Json* status = member(result, "status");
        const Json* seconds = member(result, "seconds");
        const Json* summary = member(result, "summary");
        const Json* new_posts = summary ? member(*summary, "newPosts") : nullptr;
        // The history keeps the run's own status word where the report has the reduced one, so
        // "busy" is stored here but reported as "cancelled".
        Json line = {{"id", run_id},
                     {"startedAt", started},
                     {"finishedAt", at},
                     {"status", status ? *status : Json(nullptr)},
                     {"fetched", fetched ? *fetched : Json(0)},
                     {"seconds", seconds ? *seconds : Json(0)},
                     {"newPosts", new_posts ? *new_posts : Json(0)}};
        try {
            // Needed because enqueue returns before it makes any folder when there is no device.
            std::filesystem::create_directories(core_->folder);
            platform::append_to_file(core_->runs_path, history_line(line) + std::string(platform::line_break()));
        } catch (...) {
            core_->set_state("storage_error");
        }
    } catch (...) {
    }
}

collector::Json Monitor::flush(int limit, bool force) noexcept
{
    return core_->flush(limit, force);
}

bool Monitor::wait_background(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(core_->background_mutex);
    // The predicate is tested under the lock before the first wait, so a thread that has already
    // ended isn't missed. The result is false when the limit passes with a thread still running.
    return core_->background_ended.wait_for(lock, limit, [this] { return core_->background == 0; });
}

void RunMonitor::phase(const std::string& run_id, const std::string& started, std::string_view kind) noexcept
{
    monitor_.phase(run_id, started, kind);
}

void RunMonitor::finished(const std::string& run_id, const std::string& started, const Json& result) noexcept
{
    monitor_.finished(run_id, started, result);
}

void RunMonitor::flush(int limit) noexcept
{
    monitor_.flush(limit);
}

} // namespace operator_state
