#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace platform {

namespace {

[[noreturn]] void throw_fs(const char* what, const std::filesystem::path& path, int code)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// Open-file-description locks belong to the open file, not the process, so two handles of one
// process conflict exactly as two Windows handles do.
bool lock_byte0(int fd, short type)
{
    struct flock request
    {
    };
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

} // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uintmax_t cap)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > cap)
            return std::nullopt;
    }
    if (in.bad())
        return std::nullopt;
    return text;
}

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return std::nullopt;
    auto end = in.tellg();
    if (end < 0)
        return std::nullopt;
    FileTail tail;
    tail.size = static_cast<std::uintmax_t>(end);
    std::uintmax_t start = tail.size > max_bytes ? tail.size - max_bytes : 0;
    if (!in.seekg(static_cast<std::streamoff>(start)))
        return std::nullopt;
    // What was appended since the size was taken is not read: the tail stays within max_bytes.
    tail.bytes.resize(static_cast<std::size_t>(tail.size - start));
    in.read(tail.bytes.data(), static_cast<std::streamsize>(tail.bytes.size()));
    if (in.bad())
        return std::nullopt;
    tail.bytes.resize(static_cast<std::size_t>(in.gcount()));
    return tail;
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::filesystem::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
}

void copy_over(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_fs("open for appending", path, errno);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            int code = errno;
            ::close(fd);
            throw_fs("write", path, code);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw_fs("close", path, errno);
}

ByteLock ByteLock::try_acquire(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_fs("open lock file", path, errno);
    if (!lock_byte0(fd, F_WRLCK)) {
        ::close(fd);
        return ByteLock();
    }
    return ByteLock(fd);
}

void ByteLock::release() noexcept
{
    if (handle_ == invalid_handle)
        return;
    int fd = static_cast<int>(handle_);
    lock_byte0(fd, F_UNLCK);
    ::close(fd);
    handle_ = invalid_handle;
}

} // namespace platform
