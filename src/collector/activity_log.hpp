#pragma once

// The activity log of the home folder.
//
// Unless an operation says otherwise it may be called from any thread.

#include <string_view>

namespace collector {

// Appends "<local time> <one_line(text)>" to the activity log, rotating it first when it has grown
// past LOG_CAP. Never fails: a line that cannot be written is lost.
void logline(std::string_view text) noexcept;

} // namespace collector
