#pragma once

// The auto_update unit: the signed release channel, the update service and the hand-off to the
// update helper. The program updates itself only to an installer that its maker signed: the channel
// file among the data files names the channel and holds an Ed25519 public key; the channel's
// /latest.json is an envelope of a signed manifest; the manifest names one installer by version,
// SHA-256 and size; the installer is fetched over HTTPS within hard limits and accepted only when
// its size and hash match.
//
// Every failure of the unit is an UpdateError whose text is one upper-case code. The unit never
// reads the device credential or the collection settings. Unless an operation says otherwise it
// may be called from any thread; every wait and "now" goes through collector::clock().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace auto_update {

using Json = collector::Json;

// ---- Constants ------------------------------------------------------------------------------------

inline constexpr std::string_view PRODUCT = "zelvane-promo-collector";
inline constexpr std::uint64_t MAX_INSTALLER = 209715200;
inline constexpr std::chrono::seconds CHECK_INTERVAL{900};
inline constexpr std::size_t PAYLOAD_LIMIT = 12000;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::chrono::seconds PER_WAIT_LIMIT{20};
inline constexpr std::chrono::seconds OVERALL_LIMIT{180};
inline constexpr std::size_t CHANNEL_DOCUMENT_CAP = 48000;
inline constexpr std::chrono::seconds CHANNEL_LIMIT{20};
inline constexpr std::chrono::seconds HELPER_READY_LIMIT{15};

inline constexpr std::string_view UA_UPDATER = "ZelvanePromoCollector-Updater/1";
inline constexpr std::string_view CHANNEL_FILE = "update-channel.json";
inline constexpr std::string_view HELPER_SCRIPT = "apply-update.ps1";
inline constexpr std::string_view INSTALLED_EXE = "ZelvanePromoCollector.exe";

// The log line of a scheduled run whose update step failed; the run then collects.
inline constexpr std::string_view STEP_FAILED_LINE = "업데이트 확인에 실패해 현재 버전으로 수집합니다.";

// A scheduled hand-off whose helper ended without a result is tried again on a later day only, and
// no more for that version after this many such failures.
inline constexpr int SCHEDULED_HANDOFF_TRIES = 3;
// A job file of an earlier hand-off that nobody holds any more is removed once it is this old.
inline constexpr std::chrono::hours STALE_JOB_AGE{24};
// The record of the last scheduled hand-off, in the updates folder.
inline constexpr std::string_view SCHEDULED_HANDOFF_FILE = "scheduled-handoff.json";

// ---- Failures ---------------------------------------------------------------------------------------

// The codes, by who raises them.
namespace code {
inline constexpr std::string_view INVALID_VERSION = "INVALID_VERSION";
inline constexpr std::string_view CHANNEL_NOT_READY = "CHANNEL_NOT_READY";
inline constexpr std::string_view INVALID_CHANNEL = "INVALID_CHANNEL";
inline constexpr std::string_view INVALID_SIGNATURE_OR_MANIFEST = "INVALID_SIGNATURE_OR_MANIFEST";
inline constexpr std::string_view REDIRECT_REJECTED = "REDIRECT_REJECTED";
inline constexpr std::string_view INVALID_URL = "INVALID_URL";
inline constexpr std::string_view DOWNLOAD_HTTP_ERROR = "DOWNLOAD_HTTP_ERROR";
inline constexpr std::string_view DOWNLOAD_TIMEOUT = "DOWNLOAD_TIMEOUT";
inline constexpr std::string_view DOWNLOAD_TOO_LARGE = "DOWNLOAD_TOO_LARGE";
inline constexpr std::string_view NETWORK_UNAVAILABLE = "NETWORK_UNAVAILABLE";
inline constexpr std::string_view PACKAGE_SIZE_MISMATCH = "PACKAGE_SIZE_MISMATCH";
inline constexpr std::string_view PACKAGE_HASH_MISMATCH = "PACKAGE_HASH_MISMATCH";
inline constexpr std::string_view PACKAGE_UNAVAILABLE = "PACKAGE_UNAVAILABLE";
inline constexpr std::string_view UPDATE_BUSY = "UPDATE_BUSY";
inline constexpr std::string_view INSTALL_IN_PROGRESS = "INSTALL_IN_PROGRESS";
inline constexpr std::string_view UPDATE_UNAVAILABLE = "UPDATE_UNAVAILABLE";
inline constexpr std::string_view INSTALL_FAILED = "INSTALL_FAILED";
inline constexpr std::string_view UPDATE_APPLY_FAILED = "UPDATE_APPLY_FAILED";
inline constexpr std::string_view INVALID_PENDING_UPDATE = "INVALID_PENDING_UPDATE";
inline constexpr std::string_view NO_PENDING_UPDATE = "NO_PENDING_UPDATE";
inline constexpr std::string_view INSTALLED_EXE_REQUIRED = "INSTALLED_EXE_REQUIRED";
inline constexpr std::string_view HELPER_START_FAILED = "HELPER_START_FAILED";
inline constexpr std::string_view HELPER_READY_INVALID = "HELPER_READY_INVALID";
inline constexpr std::string_view HELPER_NOT_VISIBLE = "HELPER_NOT_VISIBLE";
} // namespace code

// The failure of self-update; what() is exactly its code, never a sentence.
class UpdateError : public collector::Error
{
public:
    explicit UpdateError(std::string_view code, collector::SourceLocation where = collector::SourceLocation::current());
    std::string_view kind() const noexcept override { return "UpdateError"; }
    std::string code() const { return what(); }
};

// ---- Release channel and signed manifest -------------------------------------------------------

struct Version
{
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// The numbers of "<a>.<b>.<c>", each "0" or one to six ASCII digits without a leading zero, nothing
// before or after. Raises "INVALID_VERSION" for anything else, a value that is not text included.
Version version(const Json& value);
Version version(std::string_view text);
inline Version version(const std::string& text)
{
    return version(std::string_view(text));
}
inline Version version(const char* text)
{
    return version(std::string_view(text));
}

// The channel file: gives the whole object. Raises "CHANNEL_NOT_READY" when `enabled` is exactly
// false, else "INVALID_CHANNEL" for a missing, unreadable or malformed file, an address that is not
// https://<host>[:port]/latest.json, or a public key that is not an Ed25519 PEM key.
Json read_channel(const std::filesystem::path& path);

// Checks the envelope (payload and signature in strict base64, at most PAYLOAD_LIMIT and exactly
// SIGNATURE_SIZE bytes), the Ed25519 signature with the channel's key, and every manifest rule,
// the exact installer address included. Gives the manifest. Raises "INVALID_VERSION" for a bad
// version and "INVALID_SIGNATURE_OR_MANIFEST" for everything else.
Json verify_manifest(const Json& envelope, const Json& channel);

// The installer's file name: the last path segment of a verified manifest's `url`.
std::string installer_name(const Json& manifest);

// Where the envelope that an installer came with is kept beside it: its name with ".json" in place
// of ".exe". Only through that envelope may the installer be trusted again later (a rollback).
std::filesystem::path kept_envelope_path(const std::filesystem::path& installer);

// Called with the bytes received so far: 0 before connecting, then after every chunk.
using ProgressFunction = std::function<void(std::uint64_t received)>;

struct DownloadOptions
{
    // Where the bytes go; kept in memory when null. Written to only: never flushed or closed.
    std::ostream* file = nullptr;
    // Longest wait for any byte (the connection's too), and the limit of the whole transfer.
    std::chrono::milliseconds per_wait = PER_WAIT_LIMIT;
    std::chrono::milliseconds overall = OVERALL_LIMIT;
    ProgressFunction progress;
};

struct Downloaded
{
    std::string bytes;       // empty when written to a file
    std::uint64_t total = 0; // bytes received
};

// GETs an https address without ever following a redirect, with the updater's User-Agent and no
// compression, and stops once more than `limit` bytes have arrived, whatever the server announced.
// Blocks the calling thread. Raises "INVALID_URL", "REDIRECT_REJECTED", "DOWNLOAD_HTTP_ERROR",
// "DOWNLOAD_TIMEOUT", "DOWNLOAD_TOO_LARGE" or "NETWORK_UNAVAILABLE"; a failure to write the file is
// a std::filesystem::filesystem_error; what the progress function raises passes on.
Downloaded download(std::string_view url, std::uint64_t limit, const DownloadOptions& options = {});

// The form of `download`, so that the update service can be given another.
using DownloadFunction = std::function<Downloaded(std::string_view url, std::uint64_t limit, const DownloadOptions&)>;

// Nothing when the file's size and then its SHA-256 match the manifest; else raises
// "PACKAGE_SIZE_MISMATCH", "PACKAGE_HASH_MISMATCH", or "PACKAGE_UNAVAILABLE" when it cannot be read.
void verify_file(const std::filesystem::path& path, const Json& manifest);

// ---- Update files, lock and lease ---------------------------------------------------------------

// Writes the value as UTF-8 JSON into ".update-<random>.tmp" beside the target, forces it to disk
// and renames it over the target; creates the folder. On failure the temporary file is removed and
// the std::filesystem::filesystem_error passes on.
void atomic_json(const std::filesystem::path& path, const Json& value);

// Byte 0 of the lock file, held for the object's life. Move-only.
class UpdateLock
{
public:
    explicit UpdateLock(platform::ByteLock lock) noexcept : lock_(std::move(lock)) {}

private:
    platform::ByteLock lock_;
};

// Takes the update lock without waiting; creates the folder and the file. Raises "UPDATE_BUSY" when
// anyone else (another process, another thread, another handle) holds it, and
// std::filesystem::filesystem_error when the file cannot be made.
UpdateLock update_lock(const std::filesystem::path& lock_file);

// update-gate.lock of a state folder, held open with the system's default sharing. Move-only.
class ApplicationLease
{
public:
    ApplicationLease(ApplicationLease&&) noexcept;
    ApplicationLease& operator=(ApplicationLease&&) noexcept;
    ~ApplicationLease();

private:
    friend ApplicationLease application_lease(const std::filesystem::path& state_dir);
    struct File;
    explicit ApplicationLease(std::unique_ptr<File> file) noexcept;
    std::unique_ptr<File> file_;
};

// Opens the gate file for the scope; raises "INSTALL_IN_PROGRESS" when it cannot be opened (the
// installer holds it without sharing while it replaces files).
ApplicationLease application_lease(const std::filesystem::path& state_dir);

// ---- Update service -------------------------------------------------------------------------------

// Starts the update helper; the form of platform::Child::start, so that tests can stand in for it.
using HelperStarter = std::function<platform::Child(
    const std::filesystem::path& program, const std::vector<std::string>& args, const platform::ChildOptions& options)>;

// Receives whole status records, on the checking thread.
using StatusCallback = std::function<void(const Json& status)>;

// What the service uses from outside; an empty member means the system's own.
struct Seams
{
    DownloadFunction download;
    HelperStarter start_helper;
};

// A verified update that is newer than the running version.
struct PendingUpdate
{
    Json manifest;
    std::filesystem::path installer;
};

struct LaunchOptions
{
    bool restart_viewer = true;
    bool scheduled_after = false;
    Json scheduled_day = nullptr;
    std::optional<bool> show_progress; // follows restart_viewer when not given
    Json owner_window = nullptr;       // the window's handle as an integer, or null
    // Told the helper's process id and job file as soon as the helper has started.
    std::function<void(long helper_pid, const std::filesystem::path& job)> started;
};

// The update service of one home folder. Works only in <home>/updates; installs nothing itself.
// Concurrent checks and hand-offs exclude each other through the update lock, across threads and
// processes; status() and pending() take no lock.
class UpdateService
{
public:
    // Raises "INVALID_VERSION" for a malformed running version and the codes of read_channel for
    // <bundle>/update-channel.json.
    UpdateService(std::filesystem::path home, std::filesystem::path bundle, std::string running_version,
                  Seams seams = {});

    // The stored status merged with the helper's install result. Never raises.
    Json status() const;

    // Asks the channel (or reuses a final answer of the last CHECK_INTERVAL unless forced), fetches
    // and verifies a newer installer, and gives the final status; "busy" at once when the lock is
    // held. Blocks for the downloads. Never raises UpdateError: failures become a stored "error".
    // Raises std::filesystem::filesystem_error only when even that error cannot be stored.
    Json check(bool force = false, const StatusCallback& progress = {});

    // The verified update that is waiting, or nullopt. Raises the code of the failing check, or
    // "INVALID_PENDING_UPDATE" when pending.json cannot be read.
    std::optional<PendingUpdate> pending() const;

    // Stores "error" with "UPDATE_APPLY_FAILED" and gives the status. Raises
    // std::filesystem::filesystem_error when it cannot be stored.
    Json apply_failed();

    // Hands the pending update to the update helper under the update lock and gives its version.
    // When the running version's installer is still in the updates folder and verifies now through
    // its kept envelope, the job also names it, so that the helper can reinstall it after a failed
    // health check; nothing else is ever offered to the helper. With show_progress, waits up to HELPER_READY_LIMIT for
    // the helper's ready marker (on the calling thread). Raises UpdateError ("UPDATE_BUSY", "NO_PENDING_UPDATE", the
    // codes of pending(), "INSTALLED_EXE_REQUIRED", "HELPER_START_FAILED", "HELPER_READY_INVALID",
    // "HELPER_NOT_VISIBLE") or std::filesystem::filesystem_error.
    std::string launch_install(const std::filesystem::path& executable, const LaunchOptions& options = {});

    const Json& channel() const noexcept { return channel_; }
    const std::filesystem::path& updates_dir() const noexcept { return updates_; }

private:
    Json _store(std::string_view status, const Json& extra = Json::object());
    Json _check(bool force, const StatusCallback& progress);
    void _fetch_installer(const Json& manifest, const std::filesystem::path& installer, const StatusCallback& progress);
    std::filesystem::path _write_job(const PendingUpdate& update, const std::filesystem::path& program,
                                     const LaunchOptions& options, bool show_progress);
    platform::Child& _start_helper(const std::filesystem::path& script, const std::filesystem::path& job);
    void _await_helper_window(platform::Child& helper, const std::filesystem::path& job, const std::string& version);
    Json _wait_until_ready(platform::Child& helper, const std::filesystem::path& job, const std::string& version);
    std::optional<PendingUpdate> rollback_candidate() const;

    std::filesystem::path home_;
    std::filesystem::path bundle_;
    std::string running_;
    Version running_version_;
    Seams seams_;
    std::filesystem::path updates_;
    std::filesystem::path status_path_;
    std::filesystem::path pending_path_;
    std::filesystem::path lock_path_;
    std::filesystem::path apply_result_path_;
    Json channel_;
};

// ---- Scheduled update step ------------------------------------------------------------------------

struct StepSeams
{
    std::function<std::filesystem::path()> executable; // platform::executable_path when empty
    Seams service;
};

// Before a scheduled collection of the installed build: checks (not forced) with the service of
// this process's home, data folder and version, and when an update is ready and `viewer_is_open`
// says no window is open, hands it off silently. True when it handed off (the caller ends with 20).
// A failure logs STEP_FAILED_LINE and gives false. Never raises. Main thread.
//
// Every scheduled hand-off is recorded in SCHEDULED_HANDOFF_FILE. When its helper has ended without
// writing a result for it, the next step logs that the update could not be installed, removes its
// job file and gives false (the run collects); the same version is offered again only on a later
// local day, and not at all after SCHEDULED_HANDOFF_TRIES such failures. While the helper still
// runs, nothing is handed off again.
bool scheduled_update_step(const std::function<bool()>& viewer_is_open, const StepSeams& seams = {});

} // namespace auto_update
