/*
 * Finds and fetches newer releases and keeps them in the updates folder. A check takes the update
 * lock, downloads the channel document, verifies it into a manifest and compares versions; a newer
 * release ends with a verified installer on disk, its envelope kept beside it and in pending.json,
 * and the status ready. status.json records the progress and also serves as the cache that can
 * spare an unforced check the network. pending and rollback_candidate verify the stored envelope
 * and installer again instead of relying on that status.
 */
#include <algorithm>
#include <fstream>

#include "auto_update/auto_update.hpp"
#include "collector/clock.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"

namespace auto_update {

namespace {

constexpr std::chrono::milliseconds PROGRESS_INTERVAL{500};
// pending.json holds one envelope of a few kilobytes; the status and apply-result files less.
constexpr std::size_t PENDING_FILE_CAP = 1048576;

double seconds_since_epoch(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

double now_seconds()
{
    return seconds_since_epoch(collector::clock().utc_now());
}

// Callers assign by key into the result, which would throw on an array or a string.
Json object_or_empty(Json value)
{
    return value.is_object() ? std::move(value) : Json::object();
}

// A missing key or a value of another type counts as no match, so a damaged record does not throw
// here.
bool text_is(const Json& object, std::string_view key, std::string_view expected)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// The failure code an install result carries, INSTALL_FAILED when it has none.
std::string result_code(const Json& apply_result)
{
    auto found = apply_result.find("code");
    if (found != apply_result.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
        return found->get<std::string>();
    return std::string(code::INSTALL_FAILED);
}

// Tells whether a recorded status can stand in for a new check. It must be a finished one, so
// "checking" or "downloading" left by an interrupted run does not count, and it must come from the
// version now running. An error is finished too, so a failed check is not repeated at once.
bool reusable(const Json& previous, const std::string& running)
{
    static constexpr std::string_view FINAL[] = {"error", "ready", "current", "not_published"};
    auto status = previous.find("status");
    if (status == previous.end() || !status->is_string() ||
        std::find(std::begin(FINAL), std::end(FINAL), status->get_ref<const std::string&>()) == std::end(FINAL))
        return false;
    auto checked = previous.find("checked_at");
    if (!text_is(previous, "current", running) || checked == previous.end() || !checked->is_number() ||
        checked->is_boolean())
        return false;
    // A negative age means the clock was set back after the record was written; without the lower
    // bound such a record would be reused until the clock caught up.
    double age = now_seconds() - checked->get<double>();
    return age >= 0 && age <= static_cast<double>(CHECK_INTERVAL.count());
}

// Strictly later, so the running version offered again is no update. Malformed version text
// throws.
bool later_than(const Json& manifest, Version running)
{
    return version(manifest.at("version")) > running;
}

// A kept envelope as JSON, or nullopt when it cannot be read or parsed.
std::optional<Json> read_envelope(const std::filesystem::path& path)
{
    auto text = collector::read_file_capped(path, PENDING_FILE_CAP);
    return text ? collector::parse_json(*text) : std::nullopt;
}

} // namespace

// Only the last extension is replaced, so the dots of a version survive: a-1.2.3.exe gives
// a-1.2.3.json. rollback_candidate relies on this pairing.
std::filesystem::path kept_envelope_path(const std::filesystem::path& installer)
{
    auto path = installer;
    return path.replace_extension(".json");
}

// Several members are built from others: running_version_ from running_, the paths from updates_,
// channel_ from bundle_. Their declaration order in the class must keep each source ahead of its
// users. Malformed version text makes the constructor throw.
UpdateService::UpdateService(std::filesystem::path home, std::filesystem::path bundle, std::string running_version,
                             Seams seams)
    : home_(std::move(home)), bundle_(std::move(bundle)), running_(std::move(running_version)),
      running_version_(version(running_)), seams_(std::move(seams)), updates_(home_ / "updates"),
      status_path_(updates_ / "status.json"), pending_path_(updates_ / "pending.json"),
      lock_path_(updates_ / "update.lock"), apply_result_path_(updates_ / "apply-result.json"),
      channel_(read_channel(bundle_ / platform::path_from_utf8(CHANNEL_FILE)))
{
    if (!seams_.download)
        seams_.download = download;
}

// Lays the outcome of an install over status.json. The "applied" entry is added to the returned
// value only, so it appears for as long as apply-result.json names the running version as
// installed.
Json UpdateService::status() const
{
    Json stored = object_or_empty(collector::read_json(status_path_, nullptr, PENDING_FILE_CAP));
    Json apply_result = collector::read_json(apply_result_path_, nullptr, PENDING_FILE_CAP);
    if (apply_result.is_object() && text_is(apply_result, "status", "installed") &&
        text_is(apply_result, "version", running_)) {
        // The first start of a freshly installed version: status.json still tells of the one before.
        if (!text_is(stored, "current", running_))
            stored = Json{{"status", "current"}, {"current", running_}};
        stored["applied"] =
            Json{{"version", running_}, {"at", apply_result.contains("at") ? apply_result["at"] : Json()}};
    }
    return stored;
}

// Writes a whole new record, so fields of an earlier status do not linger. The extra fields go in
// last and would win over the basic three. The result is read back through status(), which may add
// "applied".
Json UpdateService::_store(std::string_view status, const Json& extra)
{
    Json record{{"status", status}, {"current", running_}, {"checked_at", now_seconds()}};
    for (const auto& [key, value] : extra.items())
        record[key] = value;
    atomic_json(status_path_, record);
    return this->status();
}

// Turns the failures caught below into a stored error status, where an UpdateError keeps its own
// code and the other kinds become UPDATE_UNAVAILABLE. The lock is declared outside the try blocks
// so that it is still held while the later handlers write.
Json UpdateService::check(bool force, const StatusCallback& progress)
{
    std::optional<UpdateLock> lock;
    try {
        lock.emplace(update_lock(lock_path_));
    } catch (const UpdateError&) {
        // Returned without being stored: the holder of the lock may be writing its own progress to
        // status.json.
        return Json{{"status", "busy"}, {"current", running_}};
    } catch (const std::filesystem::filesystem_error&) {
        return _store("error", {{"code", code::UPDATE_UNAVAILABLE}});
    }
    try {
        return _check(force, progress);
    } catch (const UpdateError& error) {
        return _store("error", {{"code", error.code()}});
    } catch (const std::system_error&) {
        return _store("error", {{"code", code::UPDATE_UNAVAILABLE}});
    } catch (const platform::OsError&) {
        return _store("error", {{"code", code::UPDATE_UNAVAILABLE}});
    } catch (const nlohmann::json::exception&) {
        return _store("error", {{"code", code::UPDATE_UNAVAILABLE}});
    } catch (const collector::Error&) {
        return _store("error", {{"code", code::UPDATE_UNAVAILABLE}});
    }
}

// Goes from cheap to costly: the recorded status, the channel document, an installer already on
// disk, and only then a download.
Json UpdateService::_check(bool force, const StatusCallback& progress)
{
    Json previous = status();
    Json apply_result = object_or_empty(collector::read_json(apply_result_path_, nullptr, PENDING_FILE_CAP));
    bool install_failed = text_is(apply_result, "status", "failed");

    // A ready record is also reusable, so this test has to come first; otherwise an update whose
    // install failed would be offered again from the record.
    if (!force && install_failed && text_is(previous, "status", "ready") && text_is(previous, "current", running_))
        return _store("error", {{"code", result_code(apply_result)}});
    if (!force && reusable(previous, running_))
        return previous;

    // From here until an outcome is stored, an interruption leaves a status that reusable refuses,
    // so the next check starts over.
    Json checking = _store("checking");
    if (progress)
        progress(checking);

    Downloaded document;
    try {
        DownloadOptions options;
        options.per_wait = CHANNEL_LIMIT;
        options.overall = CHANNEL_LIMIT;
        document = seams_.download(channel_.at("url").get_ref<const std::string&>(), CHANNEL_DOCUMENT_CAP, options);
    } catch (const UpdateError& error) {
        auto failure = error.code();
        // These three are taken to mean that no document could be had. Any other failure stays an
        // error, even on a prepared channel.
        bool unpublished = failure == code::DOWNLOAD_TIMEOUT || failure == code::DOWNLOAD_HTTP_ERROR ||
                           failure == code::NETWORK_UNAVAILABLE;
        // A channel that is set up but has no release yet is no error.
        auto prepared = channel_.find("prepared");
        if (unpublished && prepared != channel_.end() && prepared->is_boolean() && prepared->get<bool>())
            return _store("not_published", {{"code", code::CHANNEL_NOT_READY}});
        throw;
    }

    auto envelope = collector::parse_json(document.bytes);
    if (!envelope)
        throw collector::BadValue("the channel document is not JSON");
    // The version, address, size and hash used from here on come from the manifest returned here,
    // not from the raw envelope.
    Json manifest = verify_manifest(*envelope, channel_);
    const auto& offered = manifest.at("version").get_ref<const std::string&>();

    // Holds back only the version that failed: after a failed 1.4.0, an offer of 1.4.0 ends here
    // while 1.4.1 goes on. A forced check tries it again.
    if (!force && install_failed && text_is(apply_result, "version", offered))
        return _store("error", {{"code", result_code(apply_result)}});
    if (!later_than(manifest, running_version_))
        return _store("current", {{"latest", offered}});

    auto installer = updates_ / platform::path_from_utf8(installer_name(manifest));
    bool present = false;
    try {
        // An installer left by an earlier check is used again if it still matches. A missing,
        // short or altered one raises UpdateError and is fetched anew.
        verify_file(installer, manifest);
        present = true;
    } catch (const UpdateError&) {
    }
    if (!present)
        _fetch_installer(manifest, installer, progress);

    // Kept with the installer for as long as it stays: once this release runs, it is what lets a
    // later hand-off trust this installer again as the way back.
    atomic_json(kept_envelope_path(installer), *envelope);
    // Written only once the installer is in place, so an interruption cannot leave pending.json
    // naming a release whose package was still to be fetched. The ready status follows last for
    // the same reason.
    atomic_json(pending_path_, *envelope);
    return _store("ready", {{"latest", offered}, {"available", offered}});
}

// Downloads under a temporary name and moves the file to the installer's name only after
// verify_file has passed it, so a broken download does not replace what is there. Failures go on
// to check, which records them.
void UpdateService::_fetch_installer(const Json& manifest, const std::filesystem::path& installer,
                                     const StatusCallback& progress)
{
    const auto& offered = manifest.at("version").get_ref<const std::string&>();
    auto size = manifest.at("size").get<std::uint64_t>();

    std::filesystem::create_directories(updates_);
    std::filesystem::path temporary;
    do
        temporary = updates_ / platform::path_from_utf8(".package-" + collector::random_uuid_hex() + ".tmp");
    while (std::filesystem::exists(temporary));

    try {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            throw std::filesystem::filesystem_error("create", temporary, std::make_error_code(std::errc::io_error));

        auto last_report = collector::clock().monotonic_now();
        auto report = [&](std::uint64_t received) {
            Json extra{{"available", offered}, {"downloaded", received}, {"total", size}};
            Json record;
            // Only the start and the end reach the status file; the reports between only the callback.
            if (received == 0 || received == size) {
                record = _store("downloading", extra);
            } else {
                // The same basic fields that _store writes, put together in memory, so the
                // callback sees one form of record throughout.
                record = Json{{"status", "downloading"}, {"current", running_}, {"checked_at", now_seconds()}};
                for (const auto& [key, value] : extra.items())
                    record[key] = value;
            }
            last_report = collector::clock().monotonic_now();
            if (progress)
                progress(record);
        };
        report(0);

        DownloadOptions options;
        options.file = &file;
        options.progress = [&](std::uint64_t received) {
            // With chunks arriving every 200 ms, a report goes out at every third one, 600 ms
            // after the last. The first and final counts are reported whatever the time.
            if (received == 0 || received == size ||
                collector::clock().monotonic_now() - last_report >= PROGRESS_INTERVAL)
                report(received);
        };
        // The stated size takes the place of the byte cap given for the channel document; whether
        // the length matches exactly is left to verify_file.
        seams_.download(manifest.at("url").get_ref<const std::string&>(), size, options);

        file.flush();
        file.close();
        // Buffered bytes may fail to reach the file only at the flush or the close, so the stream
        // is tested after both.
        if (!file)
            throw std::filesystem::filesystem_error("write", temporary, std::make_error_code(std::errc::io_error));
        platform::flush_to_disk(temporary);

        Json verifying = _store("verifying", {{"available", offered}});
        if (progress)
            progress(verifying);
        // Reads the file back from disk, so what was written is what gets hashed, and does so
        // before the file takes the installer's name.
        verify_file(temporary, manifest);
        platform::replace_file(temporary, installer);
    } catch (...) {
        std::error_code ignored;
        // The stream belongs to the try block and was closed by unwinding, so the file is no
        // longer open here.
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

// Gives nothing when no update is waiting, and throws when one is recorded but cannot be verified.
// After a successful install pending.json may still name the version now running; it is no longer
// later, so that too counts as nothing.
std::optional<PendingUpdate> UpdateService::pending() const
{
    std::error_code error;
    if (!std::filesystem::exists(pending_path_, error)) {
        // exists answers false both for an absent file and for a failed lookup; only the error
        // code tells them apart.
        if (error)
            throw UpdateError(code::INVALID_PENDING_UPDATE);
        return std::nullopt;
    }
    auto envelope = read_envelope(pending_path_);
    if (!envelope)
        throw UpdateError(code::INVALID_PENDING_UPDATE);
    Json manifest = verify_manifest(*envelope, channel_);
    if (!later_than(manifest, running_version_))
        return std::nullopt;
    auto installer = updates_ / platform::path_from_utf8(installer_name(manifest));
    verify_file(installer, manifest);
    return PendingUpdate{std::move(manifest), std::move(installer)};
}

std::optional<PendingUpdate> UpdateService::rollback_candidate() const
{
    // Only kept envelopes named for the running version; each must verify now, under today's
    // channel key, and name exactly the installer beside it, which must match it byte for byte.
    auto prefix = "zelvane-" + running_ + "-";
    std::vector<std::filesystem::path> kept;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(updates_, error), end; !error && entry != end;
         entry.increment(error)) {
        auto name = platform::path_to_utf8(entry->path().filename());
        // The dash that ends the prefix keeps a running 1.2.3 from picking up files of 1.2.30.
        if (name.starts_with(prefix) && name.ends_with(".json"))
            kept.push_back(entry->path());
    }
    // Directory order is unspecified; sorting makes the first match the same on each call.
    std::sort(kept.begin(), kept.end());
    for (const auto& path : kept) {
        try {
            auto envelope = read_envelope(path);
            if (!envelope)
                continue;
            Json manifest = verify_manifest(*envelope, channel_);
            // The file name only narrows the search; the version in the verified manifest decides.
            if (!text_is(manifest, "version", running_))
                continue;
            auto installer = updates_ / platform::path_from_utf8(installer_name(manifest));
            // A genuine envelope copied to another name is passed over, since its manifest leads
            // to a different path.
            if (kept_envelope_path(installer) != path)
                continue;
            verify_file(installer, manifest);
            return PendingUpdate{std::move(manifest), std::move(installer)};
        } catch (const UpdateError&) {
            // Not trusted: never offered to the helper.
        } catch (const std::filesystem::filesystem_error&) {
        }
    }
    return std::nullopt;
}

// Counts as a finished status, so unforced checks return this error until CHECK_INTERVAL has
// passed.
Json UpdateService::apply_failed()
{
    return _store("error", {{"code", code::UPDATE_APPLY_FAILED}});
}

} // namespace auto_update
