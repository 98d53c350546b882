#pragma once

// State files: capped reads and JSON files replaced in one atomic step.
//
// Unless an operation says otherwise it may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collector/json.hpp"

namespace collector {

// Files larger than this are not read as state files; each kind of file may set a lower cap.
inline constexpr std::uintmax_t STATE_FILE_CAP = 128ull * 1024 * 1024;
// Caps of the small state files: a device record is a few hundred bytes, a last-run record a
// few kilobytes (its message, summary and receipt).
inline constexpr std::uintmax_t DEVICE_FILE_CAP = 1048576;
inline constexpr std::uintmax_t LAST_RUN_FILE_CAP = 1048576;

// The whole content of a file, or nothing when it cannot be opened or read or holds more than
// `cap` bytes. The size is that of what the open file gives, never of an earlier look at the path,
// which may be replaced in between; no more than `cap` + one chunk is ever held.
std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::uintmax_t cap);

// The byte-order mark some Windows tools put before UTF-8 text.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The JSON value stored in a file, whatever its type, or `fallback` when the file cannot be read,
// holds more than `cap` bytes or does not parse. Never raises and logs nothing.
Json read_json(const std::filesystem::path& path, const Json& fallback = nullptr,
               std::uintmax_t cap = STATE_FILE_CAP) noexcept;

// Stores the value in JsonForm::file through "<name>.<pid>.tmp" beside the target, flushed to the
// disk, and one atomic rename made durable (platform::replace_file); creates missing folders
// (POSIX: 0700) and the file is the user's alone (POSIX: 0600). Raises
// std::filesystem::filesystem_error, with the system's code (a full disk: platform::is_disk_full)
// and the target as its path; the temporary file is removed on every failure.
void write_json(const std::filesystem::path& path, const Json& value);

// write_json of the object of these members, streamed into the temporary file in one pass that
// also measures the object's escaped_flat text: when that is longer than `escaped_cap`, the
// temporary file is removed, the target keeps its content and the result is false. The measure is
// stored in `escaped_size` when given.
bool write_json_object(const std::filesystem::path& path, std::span<const JsonMember> members,
                       std::size_t escaped_cap = SIZE_MAX, std::size_t* escaped_size = nullptr);

// Removes the temporary files that write_json and the home check leave only when their process
// ends in the middle ("<name>.<pid>.tmp", ".write-check.<pid>" anywhere under settings().home, three
// folders deep at most) whose process no longer runs; the number removed. Never raises.
std::size_t remove_stale_temporaries() noexcept;

} // namespace collector
