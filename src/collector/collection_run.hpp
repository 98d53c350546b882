#pragma once

// One collection run over the server's queue, its stop request and the context of an installed build.
//
// Unless an operation says otherwise it may be called from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/json.hpp"

namespace collector {

inline constexpr std::chrono::seconds RUN_LIMIT{2400};
inline constexpr std::chrono::seconds NEXT_TIMEOUT{150};
inline constexpr std::chrono::seconds BACKOFF[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(20), std::chrono::seconds(40),
                                                   std::chrono::seconds(60)};

// The checkpoint of a run, attached in the installed build (operator_state implements it). Used
// only by the thread that runs the collection.
class RunCheckpoint
{
public:
    struct Resumed
    {
        std::string body; // the exact bytes to send
        Json state;       // as stored; the run validates it
    };

    virtual ~RunCheckpoint() = default;
    // Local run id (32 lower-case hex digits) and start time (UTC ISO 8601 with milliseconds).
    virtual const std::string& run_id() const = 0;
    virtual const std::string& started() const = 0;
    // The cache of results restored at creation: address -> task result.
    virtual Json cache() const = 0;
    virtual std::optional<Resumed> resume() = 0;
    // The snapshot, before each request: raises std::filesystem::filesystem_error
    // ("CHECKPOINT_TOO_LARGE" among others).
    virtual void save(const std::string& body, const Json& state, const Json& cache) = 0;
    // One page read since the last save, with the state after it; raises as save().
    virtual void record(const std::string& url, const Json& result, const Json& state) = 0;
    virtual void clear() = 0;
};

// The report queue of a run, attached in the installed build. Never raises.
class RunReports
{
public:
    virtual ~RunReports() = default;
    virtual void phase(const std::string& run_id, const std::string& started, std::string_view kind) noexcept = 0;
    virtual void finished(const std::string& run_id, const std::string& started, const Json& result) noexcept = 0;
    virtual void flush(int limit) noexcept = 0;
};

// What a run of the installed build gets for a device record.
struct RunContext
{
    std::unique_ptr<RunCheckpoint> checkpoint;
    std::unique_ptr<RunReports> reports;
};

// Attached at start by the program entry: how a run of the installed build makes its context.
// Without it a run has no checkpoint and no reports.
using RunContextFactory = std::function<RunContext(const Json& device_record)>;
void attach_run_context(RunContextFactory factory);

// A thread-safe stop request that another thread may set at any time.
class StopRequest
{
public:
    // The window's stop: the run tells the server that it ends here.
    void request() noexcept { requested_.store(true); }
    // The process is being ended (Ctrl+C, SIGTERM): the run ends as stopped all the same, but a run
    // with a checkpoint leaves the server's run open and keeps the checkpoint, so that the next run
    // goes on with it.
    void request_resumable() noexcept
    {
        resumable_.store(true);
        requested_.store(true);
    }
    bool requested() const noexcept { return requested_.load(); }
    bool resumable() const noexcept { return resumable_.load(); }

private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> resumable_{false};
};

// Kinds: "start", "round", "fetch", "info", "warn", "done", "fail".
using ProgressCallback = std::function<void(std::string_view kind, const std::string& text)>;

// One collection run over /agent/v1/next on the calling thread; gives the RunResult and writes it to
// last-run.json. Raises only for failures before the first request that are not the network's
// (the run lock file cannot be made, say).
Json run_collect(const ProgressCallback& progress = {}, const StopRequest* stop = nullptr,
                 std::chrono::seconds limit = RUN_LIMIT);

// A run status of the status vocabulary ("ok", "problem", ...) in the operator's words; an unknown
// status as it came.
std::string run_status_word(std::string_view status);

} // namespace collector
