#pragma once

// The operator's state of the installed build: the resumable checkpoint of a collection run and
// the queue of operator reports.
//
// A Checkpoint belongs to the thread that runs the collection; the run lock keeps any other run,
// in this process or another, away from its file. A Monitor may be used from any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/collection_run.hpp"
#include "collector/json.hpp"
#include "collector/packing.hpp"

namespace operator_state {

// The checkpoint's file in settings().state_dir.
inline constexpr std::string_view CHECKPOINT_FILE = "pending-collection.json";

// The pages read since the last save of the checkpoint, beside it in settings().state_dir: one
// line of compact JSON per page after a line that ties the journal to the record it goes on from.
inline constexpr std::string_view JOURNAL_FILE = "pending-collection.journal";

// A stored body longer than this (decoded) is not resumed.
inline constexpr std::size_t RESUME_CAP = collector::UPLOAD_CAP + 2000000;

// A record whose escaped JSON text (JsonForm::escaped_flat) is longer than this is not saved.
inline constexpr std::size_t RECORD_CAP = 67108864;

// The file-system error of a record over RECORD_CAP; what() is exactly "CHECKPOINT_TOO_LARGE", which
// is also the short reason that the run shows for it.
class CheckpointTooLarge final : public std::filesystem::filesystem_error
{
public:
    explicit CheckpointTooLarge(const std::filesystem::path& path);
    const char* what() const noexcept override;
};

// The checkpoint of one run for one device record: a record in CHECKPOINT_FILE, saved before each
// request, and the journal JOURNAL_FILE of the pages read since, one flushed line per page, so
// that each page is written once until the next save folds it into the record. A program that
// knows only the record resumes from it alone and reads the journal's pages again.
class Checkpoint final : public collector::RunCheckpoint
{
public:
    // Reads the record and takes it when it belongs to the record's deviceId; a missing, unreadable,
    // malformed or foreign file gives a fresh checkpoint (new run id, start time now, empty cache)
    // and is left in place. Then the journal, when it goes on from exactly that record: its pages
    // join the cache and its last state replaces the stored one; a torn or bad line ends it. Never
    // fails.
    explicit Checkpoint(const collector::Json& device_record);

    // The stored runId, or a random UUID v4 as 32 lower-case hex digits.
    const std::string& run_id() const override { return run_id_; }
    // The stored startedAt, or the UTC time of creation ("2025-03-04T00:00:05.123+00:00").
    const std::string& started() const override { return started_; }
    // The restored cache (entries with a naver_ok address and an object value), the journal's pages
    // with it. A save does not keep a copy of the cache it writes: the run holds it.
    collector::Json cache() const override { return cache_; }

    // The stored body (strict base64, at most RESUME_CAP bytes) with the stored state as it is (the
    // journal's last one when it has pages); nullopt without a stored record, or when either is
    // missing or the body is unusable.
    std::optional<Resumed> resume() override;

    // Writes {device, runId, startedAt, body, state, seen} in one durable replace, then drops the
    // journal. Raises CheckpointTooLarge (the file untouched, the temporary one removed) or the
    // std::filesystem::filesystem_error of the write.
    void save(const std::string& body, const collector::Json& state, const collector::Json& cache) override;

    // Appends the page to the journal and flushes it to the disk. Raises CheckpointTooLarge when
    // the record with the journal's pages would pass RECORD_CAP (nothing written), or the
    // std::filesystem::filesystem_error of the write.
    void record(const std::string& url, const collector::Json& result, const collector::Json& state) override;

    // Deletes the journal and the record; a missing file is fine. Raises
    // std::filesystem::filesystem_error otherwise.
    void clear() override;

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::filesystem::path& journal_path() const noexcept { return journal_path_; }

private:
    void read_journal();
    std::string journal_tie() const;

    std::filesystem::path path_;
    std::filesystem::path journal_path_;
    std::string device_;
    std::optional<collector::Json> stored_; // without its "seen"
    std::optional<collector::Json> journal_state_;
    collector::Json cache_;
    std::string run_id_;
    std::string started_;
    bool journal_started_ = false;        // this object has written the journal's first line
    std::optional<std::size_t> measured_; // escaped_flat size of the record with the journal's pages
    std::size_t state_size_ = 0;          // escaped_flat size of the state in that measure
    bool seen_empty_ = true;              // the measured record's "seen" is {}
};

// ---- Report queue ------------------------------------------------------------------------------

inline constexpr std::string_view REPORT_PATH = "/agent/v1/report";
inline constexpr std::chrono::seconds REPORT_TIMEOUT{8};
// Least time between the end of one send of a Monitor and the start of its next.
inline constexpr std::chrono::milliseconds SEND_SPACING{1600};
// Least time between two running reports of a Monitor ("start" always passes).
inline constexpr std::chrono::seconds PHASE_SPACING{10};
// How long the destructor gives a background flush still running before it lets it go.
inline constexpr std::chrono::seconds BACKGROUND_GRACE{1};
// The flush guard's file in the monitor folder, locked on byte 0.
inline constexpr std::string_view FLUSH_GUARD_FILE = "flush.lock";

// States of MonitorStatus: "not_configured", "pending", "sending", "received", "network_error",
// "auth_error", "format_error", "receipt_error", "storage_error". True for the three that hold the
// queue until a forced flush: "auth_error", "format_error", "receipt_error".
bool is_hold_state(std::string_view state) noexcept;

// The queue folder's name for a device record: SHA-256 (64 lower-case hex digits) of its deviceId's
// text, or of "unpaired" without a record.
std::string queue_identity(const std::optional<collector::Json>& device_record);

// How a Monitor sends one report: the shape of Api::post (path, body, time limit; the reply object).
// It raises what Api::post raises; any other failure counts as a network failure.
using SendOperation =
    std::function<collector::Json(std::string_view path, const collector::Json& body, std::chrono::milliseconds limit)>;

// The queue of operator reports under settings().home / "monitor": one file per report in the
// current device's queue folder, the stored status, and the local run history (runs.jsonl).
//
// Every operation may be called from any thread and none raises: failures become states. Flushes
// of all Monitors, in this process and others, exclude each other through FLUSH_GUARD_FILE, which
// is only tried, never waited for. Status writes of one process are serialised; between processes
// the last writer wins (each write is one atomic replace).
class Monitor
{
public:
    // Touches no file. Without `send`, each flush posts through api_for of the stored device.
    explicit Monitor(SendOperation send = {});

    // Waits up to BACKGROUND_GRACE (real time) for background flushes still running, then lets them
    // go. Each runs on a detached thread that shares this object's state, so it may outlive the
    // Monitor without dangling and never keeps the process alive; a send cut short by the end of the
    // process leaves its report queued, since a report is deleted only once confirmed. The grace
    // lets the usual loopback or LAN send finish before the process (or a test) moves on. Never raises.
    ~Monitor();

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // The current device's queue folder, looked up anew on every call.
    std::filesystem::path queue() const;
    const std::filesystem::path& status_path() const noexcept;
    const std::filesystem::path& runs_path() const noexcept;

    // MonitorStatus: every key of status.json when it holds an object, else {"state": "not_configured"};
    // then "pending", counted live in queue(). Reads only.
    collector::Json status() const;

    // Queues {reportId, reportedAt, receipt | run} for the stored device; sets "pending" unless a hold
    // state is in force. False, with "not_configured" without a device or "storage_error" when the
    // file cannot be written.
    bool enqueue(const std::optional<collector::Json>& run = std::nullopt,
                 const std::optional<collector::Json>& receipt = std::nullopt) noexcept;

    // A running report of the run ("start" -> "prepare", "round" -> "upload", any other -> "collect"),
    // at most one per PHASE_SPACING but "start", each followed by a flush of one report on a thread of
    // its own. Returns without waiting for that flush.
    void phase(const std::string& run_id, const std::string& started, std::string_view kind,
               long long completed = 0) noexcept;

    // Queues the run's receipt, or else its final run object, and appends its line to runs.jsonl.
    void finished(const std::string& run_id, const std::string& started, const collector::Json& result) noexcept;

    // Sends up to `limit` queued reports, receipts first, then oldest first, spaced by SEND_SPACING and
    // each limited to REPORT_TIMEOUT; a report is deleted once the reply confirms its id. Returns the
    // status at once when a hold state is in force (unless forced) or another flush holds the guard.
    // Blocks for the sends.
    collector::Json flush(int limit = 3, bool force = false) noexcept;

    // Waits (real time) until every background flush started by this object has ended; false when
    // `limit` passed first.
    bool wait_background(std::chrono::milliseconds limit) const;

private:
    struct Core; // shared with the background flushes, which may outlive the Monitor
    std::shared_ptr<Core> core_;
};

// A Monitor as the collection run sees it, made per run of the installed build.
class RunMonitor final : public collector::RunReports
{
public:
    explicit RunMonitor(SendOperation send = {}) : monitor_(std::move(send)) {}

    void phase(const std::string& run_id, const std::string& started, std::string_view kind) noexcept override;
    void finished(const std::string& run_id, const std::string& started,
                  const collector::Json& result) noexcept override;
    void flush(int limit) noexcept override;

    Monitor& monitor() noexcept { return monitor_; }

private:
    Monitor monitor_;
};

} // namespace operator_state
