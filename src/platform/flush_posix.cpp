#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace platform {

void flush_to_disk(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::filesystem::filesystem_error("open for flushing", path,
                                                std::error_code(errno, std::generic_category()));
    // fsync through any descriptor of the file writes back all of its cached data.
    int result = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (result != 0)
        throw std::filesystem::filesystem_error("fsync", path, std::error_code(code, std::generic_category()));
}

} // namespace platform
