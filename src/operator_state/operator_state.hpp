#pragma once

// The operator's state of the installed build: the resumable checkpoint of a collection run.
//
// A Checkpoint belongs to the thread that runs the collection; the run lock keeps any other run,
// in this process or another, away from its file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "collector/collector.hpp"

namespace operator_state {

// The checkpoint's file in settings().state_dir.
inline constexpr std::string_view CHECKPOINT_FILE = "pending-collection.json";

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

// The checkpoint of one run for one device record, kept in CHECKPOINT_FILE.
class Checkpoint final : public collector::RunCheckpoint
{
public:
    // Reads the file and takes it when it belongs to the record's deviceId; a missing, unreadable,
    // malformed or foreign file gives a fresh checkpoint (new run id, start time now, empty cache)
    // and is left in place. Never fails.
    explicit Checkpoint(const collector::Json& device_record);

    // The stored runId, or a random UUID v4 as 32 lower-case hex digits.
    const std::string& run_id() const override { return run_id_; }
    // The stored startedAt, or the UTC time of creation ("2025-03-04T00:00:05.123+00:00").
    const std::string& started() const override { return started_; }
    // The restored cache (entries with a naver_ok address and an object value), later the cache
    // last given to save.
    collector::Json cache() const override { return cache_; }

    // The stored body (strict base64, at most RESUME_CAP bytes) with the stored state as it is;
    // nullopt without a stored record, or when either is missing or the body is unusable.
    std::optional<Resumed> resume() override;

    // Writes {device, runId, startedAt, body, state, seen} in one atomic replace. Raises
    // CheckpointTooLarge (nothing written) or the std::filesystem::filesystem_error of the write.
    void save(const std::string& body, const collector::Json& state, const collector::Json& cache) override;

    // Deletes the file; a missing file is fine. Raises std::filesystem::filesystem_error otherwise.
    void clear() override;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::string device_;
    std::optional<collector::Json> stored_; // without its "seen": that lives in cache_
    collector::Json cache_;
    std::string run_id_;
    std::string started_;
};

} // namespace operator_state
