#pragma once

// The earlier, plainly written forms of the JSON writer, upload fitting and checkpoint save: the
// references that the fast forms must match byte for byte (tests) and the "before" figures (bench).

#include <filesystem>
#include <string>

#include "collector/json.hpp"

namespace oracle {

// The writer as it was: a UTF-8 check into a copy of each text, then a byte scan into a doubling output.
std::string json_text(const collector::Json& value, collector::JsonForm form);

// fit_upload as it was: one whole encode after every dropped page.
std::string fit_upload(collector::Json& body);

// A checkpoint save as it was: the record built by copies, measured by its whole escaped text, then
// written in the file form through a temporary file; false when over the limit (nothing written).
bool save_record(const std::filesystem::path& path, const std::string& device, const std::string& body,
                 const collector::Json& state, const collector::Json& cache);

} // namespace oracle
