#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace platform {

namespace {

bool fd_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Puts the file opened at `fd` in place of standard stream `target`.
void install(int fd, int target)
{
    if (fd < 0)
        return;
    if (fd != target) {
        ::dup2(fd, target);
        ::close(fd);
    } else {
        ::fcntl(target, F_SETFD, 0);
    }
}

void write_all(int fd, std::string_view bytes) noexcept
{
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

// POSIX streams carry bytes; UTF-8 needs no switch here.
void setup_output(const std::optional<std::filesystem::path>& out_file) noexcept
{
    // A reader that went away must cost the output, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!fd_open(STDOUT_FILENO) && out_file && !out_file->empty())
        install(::open(out_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644), STDOUT_FILENO);
    if (!fd_open(STDOUT_FILENO))
        install(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
    if (!fd_open(STDERR_FILENO) && fd_open(STDOUT_FILENO))
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
}

void write_stdout(std::string_view bytes) noexcept
{
    write_all(STDOUT_FILENO, bytes);
}

void write_stderr(std::string_view bytes) noexcept
{
    write_all(STDERR_FILENO, bytes);
}

} // namespace platform
