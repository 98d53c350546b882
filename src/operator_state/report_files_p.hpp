#pragma once

// Helpers of the report queue private to the unit: the queue folder's files and the run history's
// line form.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collector/json.hpp"

namespace operator_state {

// One queued file as a flush sees it: its content when it holds an object, else nullopt.
struct QueuedReport
{
    std::filesystem::path path;
    std::optional<collector::Json> report;
};

// The non-folder entries of `folder` whose names end in ".json", sorted by name; none when the
// folder is missing or cannot be listed. Never raises.
std::vector<std::filesystem::path> report_files(const std::filesystem::path& folder) noexcept;

// Reads the queued files and orders them for sending: set receipts first, then by reportedAt as
// text, ascending (a file without an object counts as no receipt and an empty reportedAt). A file
// that vanished after listing is left out: another flush sent it.
std::vector<QueuedReport> sending_order(const std::vector<std::filesystem::path>& files);

// The value as one line: ", " between members and items, ": " after keys, non-ASCII as itself.
std::string history_line(const collector::Json& value);

} // namespace operator_state
