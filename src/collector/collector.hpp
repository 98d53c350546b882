#pragma once

// The collector unit: settings and home folder, JSON state files, activity log, run lock, the
// injectable clock and random source, and the failure kinds every other unit raises.
//
// Unless an operation says otherwise it may be called from any thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace collector {

// ---- Identity and fixed settings ------------------------------------------------------------------

inline constexpr std::string_view APP_ID = "ZelvanePromoCollector";
inline constexpr std::string_view APP_NAME = "Zelvane 프로모션 수집기";
inline constexpr std::string_view TASK_NAME = "ZelvanePromoCollector-Daily";
inline constexpr std::string_view RUN_AT = "09:00";
inline constexpr std::string_view APP_MUTEX = "Local\\ZelvanePromoCollector";
inline constexpr std::string_view WINDOW_MUTEX = "Local\\ZelvanePromoCollector.Window";

// Settings of the build (CMake cache variables of a release build).
extern const std::string_view DEFAULT_SERVER;
extern const std::string_view SERVER_DOMAIN;
extern const std::vector<std::string> NAVER_HOSTS;

// Size above which the activity log starts a new file.
inline constexpr std::uintmax_t LOG_CAP = 524288;

// The installed layout names its data folder in this file beside the executable; its presence is
// what tells an installed build from a development run.
inline constexpr std::string_view PACKAGE_FILE = "ZelvanePromoCollector.package.json";

// Folders and files, fixed when the program starts.
struct Settings
{
    std::filesystem::path home;        // all state, logs and downloads
    std::filesystem::path state_dir;   // home/state
    std::filesystem::path log_dir;     // home/logs
    std::filesystem::path log_path;    // home/logs/collector.log
    std::filesystem::path device_path; // home/device.json
    std::filesystem::path last_path;   // home/last-run.json
    std::filesystem::path run_lock;    // home/state/run.lock
    std::filesystem::path here;        // the program folder
    std::filesystem::path bundle;      // read-only data files
    bool installed_build = false;
};

// Where settings are read from; the default sources are the process's environment and executable.
struct SettingsSources
{
    std::function<std::optional<std::string>(std::string_view)> env;
    std::function<std::filesystem::path()> executable;
    std::function<std::filesystem::path()> user_home;
};

SettingsSources process_sources();

// Resolves every setting from the given sources. Creates nothing. Throws platform::OsError when
// neither an override, LOCALAPPDATA nor a user home folder exists, or the executable is unknown.
Settings resolve_settings(const SettingsSources& sources);

// The settings of this process, resolved from the environment on first use and then fixed.
const Settings& settings();

// Test seam: replaces the process's settings (call only while no other thread reads them).
void replace_settings_for_tests(const Settings& replacement);

// The paths derived from a home folder, with `here`, `bundle` and `installed_build` left empty.
Settings settings_for_home(const std::filesystem::path& home);

// ---- Failures ---------------------------------------------------------------------------------------

// Base of the program's own failure kinds. Records where it was raised for the diagnostic text.
class Error : public std::runtime_error
{
public:
    explicit Error(const std::string& message, std::source_location where = std::source_location::current());
    virtual std::string_view kind() const noexcept { return "Error"; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

// An unusable value: an address, a token form, an argument.
class BadValue : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "BadValue"; }
};

// A request, raised below the entry, to end the process: with `code` when given, else with 1
// after printing `text`.
class ExitRequest : public std::exception
{
public:
    explicit ExitRequest(int code) : code_(code) {}
    explicit ExitRequest(std::string text) : text_(std::move(text)) {}
    const std::optional<int>& code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::optional<int> code_;
    std::string text_;
};

// The kind name of a failure: the program's own kinds by name, "FileSystemError", "OsError",
// "MemoryError", "Error" for other standard exceptions, "UnknownFailure" for anything else.
std::string failure_kind(const std::exception_ptr& failure);

// The multi-line diagnostic text of a failure: kind, message and, where known, where it arose.
std::string failure_text(const std::exception_ptr& failure);

// A text on one line: every line break becomes " | ", then the first 2000 characters.
std::string flatten(std::string_view text);

// flatten(failure_text(failure)).
std::string flattened_failure(const std::exception_ptr& failure);

// ---- Text -------------------------------------------------------------------------------------------

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text; never splits a character.
std::string first_chars(std::string_view text, std::size_t count);

// Prints a line (text and the platform's line break) to standard output in one write; invalid
// UTF-8 is replaced. Never fails.
void print_line(std::string_view text) noexcept;

// ---- JSON -------------------------------------------------------------------------------------------

using Json = nlohmann::ordered_json;

// How a JSON text is laid out.
enum class JsonForm {
    file,         // one member per line, one space per level, ": ", the platform's line breaks
    compact,      // no spaces at all: "," and ":"
    escaped_flat, // ", " and ": ", every character outside " ".."~" escaped (size measures)
};

// The JSON text of a value. Non-ASCII characters stand as themselves except in escaped_flat;
// floats take their shortest exact form ("1.0", "1e-07", "1e+16"); invalid UTF-8 is replaced.
std::string json_text(const Json& value, JsonForm form);

// Nesting deeper than this makes an untrusted document unreadable.
inline constexpr int JSON_DEPTH_LIMIT = 512;

// Parses one JSON document without throwing; nullopt for malformed text, invalid UTF-8, a
// byte-order mark, or nesting deeper than `depth_limit`. Duplicate keys: the last value wins.
std::optional<Json> parse_json(std::string_view text, int depth_limit = JSON_DEPTH_LIMIT);

// Files larger than this are not read as state files.
inline constexpr std::uintmax_t STATE_FILE_CAP = 128ull * 1024 * 1024;

// The JSON value stored in a file, whatever its type, or `fallback` when the file cannot be read
// or parsed. Never raises and logs nothing.
Json read_json(const std::filesystem::path& path, const Json& fallback = nullptr) noexcept;

// Stores the value in JsonForm::file through "<name>.<pid>.tmp" beside the target and one atomic
// rename; creates missing folders. Raises std::filesystem::filesystem_error; the temporary file is
// left behind on failure.
void write_json(const std::filesystem::path& path, const Json& value);

// ---- Activity log -----------------------------------------------------------------------------------

// Appends "<local time> <text>" to the activity log, rotating it first when it has grown past
// LOG_CAP. Never fails: a line that cannot be written is lost.
void logline(std::string_view text) noexcept;

// ---- Run lock ---------------------------------------------------------------------------------------

// The marker of a collection in progress: byte 0 of RUN_LOCK, locked without waiting. One object
// belongs to one thread.
class RunLock
{
public:
    // True when this object now holds the lock; false at once when anyone else holds it.
    // Raises std::filesystem::filesystem_error when the folder or the file cannot be made.
    bool acquire();

    // Gives the lock back; harmless when not held. Never raises.
    void release() noexcept;

    bool held() const noexcept { return lock_.held(); }

private:
    platform::ByteLock lock_;
};

// ---- Clock and random source ------------------------------------------------------------------------

// Every wait and every "now" of the program goes through the clock, so tests can run time virtually.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
    virtual void sleep(std::chrono::steady_clock::duration span) = 0;
    virtual std::chrono::system_clock::time_point utc_now() = 0;
    virtual platform::CivilTime local_now() = 0;
};

class Random
{
public:
    virtual ~Random() = default;
    // A uniform number in [low, high].
    virtual double uniform(double low, double high) = 0;
    // Bytes from a cryptographically secure source. Raises Error when none is available.
    virtual void secure_bytes(std::span<std::uint8_t> out) = 0;
};

// The process's clock and random source: the system's, unless a test installed others.
Clock& clock();
Random& random();

// Test seam: installs a clock / random source for the rest of the process (nullptr restores the
// system's). Call only while no other thread uses them.
void set_clock_for_tests(Clock* replacement);
void set_random_for_tests(Random* replacement);

// "%Y-%m-%d %H:%M:%S" of a calendar time.
std::string local_stamp(const platform::CivilTime& time);

} // namespace collector
