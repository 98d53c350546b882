/*
 * Picks the user's runtime folder: XDG_RUNTIME_DIR when it is an absolute path to a directory this
 * user owns, else a folder under /tmp named by user id and made on demand.
 */
#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail/runtime_folder.hpp"
#include "platform/platform.hpp"

namespace platform::detail {

std::optional<std::filesystem::path> runtime_folder()
{
    if (auto dir = env("XDG_RUNTIME_DIR"); dir && !dir->empty() && dir->front() == '/') {
        struct stat info
        {
        };
        if (::stat(dir->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
            return std::filesystem::path(*dir);
    }
    std::filesystem::path fallback = "/tmp/zelvane-" + std::to_string(::getuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat info
    {
    };
    // After EEXIST anything may be there; lstat does not follow a symlink, so a link is refused
    // like another user's folder.
    if (::lstat(fallback.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::nullopt;
    return fallback;
}

} // namespace platform::detail
