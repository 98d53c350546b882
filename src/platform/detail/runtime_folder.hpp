#pragma once

// POSIX: the per-user folder where the stand-ins of session-wide named objects live (the named
// mutexes' lock files, the open window's local socket).

#include <filesystem>
#include <optional>

namespace platform::detail {

// $XDG_RUNTIME_DIR when usable, else a private folder in /tmp owned by this user; nullopt when
// neither can be had.
std::optional<std::filesystem::path> runtime_folder();

} // namespace platform::detail
