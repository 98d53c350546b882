#pragma once

// State files: capped reads and JSON files replaced in one atomic step.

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
// Caps of the small state files: a device record is a few hundred bytes, a last-run record holds
// at most what one server reply (API_SUCCESS_CAP) carried, written with escapes.
inline constexpr std::uintmax_t DEVICE_FILE_CAP = 1048576;
inline constexpr std::uintmax_t LAST_RUN_FILE_CAP = 64ull * 1024 * 1024;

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

// Stores the value in JsonForm::file through "<name>.<pid>.tmp" beside the target and one atomic
// rename; creates missing folders. Raises std::filesystem::filesystem_error; the temporary file is
// left behind on failure.
void write_json(const std::filesystem::path& path, const Json& value);

// write_json of the object of these members, streamed into the temporary file in one pass that
// also measures the object's escaped_flat text: when that is longer than `escaped_cap`, the
// temporary file is removed, the target keeps its content and the result is false.
bool write_json_object(const std::filesystem::path& path, std::span<const JsonMember> members,
                       std::size_t escaped_cap = SIZE_MAX);

} // namespace collector
