/*
 * Looks a program name up in the folders of PATH, in order, and returns the first regular file
 * this user may execute.
 */
#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace platform {

std::optional<std::filesystem::path> find_on_path(std::string_view name)
{
    // A name with a slash is a path already and would step outside the PATH folders.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    auto search = env("PATH");
    if (!search)
        return std::nullopt;
    try {
        std::string_view rest(*search);
        while (true) {
            // "/usr/bin::/bin" yields "/usr/bin", an empty entry and "/bin"; without a colon,
            // substr takes the whole rest.
            auto colon = rest.find(':');
            auto entry = rest.substr(0, colon);
            // An empty entry means the current folder, which is no place to take a program from.
            if (!entry.empty()) {
                auto candidate = std::filesystem::path(std::string(entry)) / std::string(name);
                struct stat info
                {
                };
                // The file type is checked too, because X_OK also succeeds on a folder that may be
                // searched.
                if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                    ::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace platform
