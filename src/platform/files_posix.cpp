#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail/write_seam.hpp"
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
    // Zeroed because F_OFD_SETLK demands an l_pid of 0.
    struct flock request
    {
    };
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 1;
    // F_OFD_SETLK does not wait: a conflicting lock makes the call fail at once.
    return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

// Writes all of `bytes`, through the tests' full disk.
void write_all(int fd, const std::filesystem::path& path, std::string_view bytes, bool append = false)
{
    if (full_disk_now(append && bytes.size() <= 4096))
        throw_fs("write", path, ENOSPC);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw_fs("write", path, errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void sync_folder_of(const std::filesystem::path& path)
{
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_fs("open folder for flushing", folder, errno);
    int result = ::fsync(fd);
    int code = errno;
    ::close(fd);
    // Some file systems cannot flush a folder at all; the rename then is as durable as they make it.
    if (result != 0 && code != EINVAL && code != ENOTSUP)
        throw_fs("fsync", folder, code);
}

} // namespace

bool is_disk_full(const std::error_code& code) noexcept
{
    return code == std::errc::no_space_on_device ||
           (code.category() == std::generic_category() && code.value() == EDQUOT);
}

void create_private_folders(const std::filesystem::path& folder)
{
    if (folder.empty())
        return;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        return;
    create_private_folders(folder.parent_path() == folder ? std::filesystem::path() : folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw_fs("mkdir", folder, errno);
}

void make_new_files_private() noexcept
{
    ::umask(077);
}

DurableFile::DurableFile(const std::filesystem::path& path) : path_(path), handle_(-1)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_fs("open for writing", path, errno);
    handle_ = fd;
}

DurableFile::~DurableFile()
{
    close();
}

void DurableFile::write(std::string_view bytes)
{
    if (handle_ < 0)
        throw_fs("write", path_, EBADF);
    write_all(static_cast<int>(handle_), path_, bytes);
}

void DurableFile::commit()
{
    if (handle_ < 0)
        throw_fs("fsync", path_, EBADF);
    int fd = static_cast<int>(std::exchange(handle_, -1));
    // A full disk may show only now, when the cached pages are given blocks.
    int result = ::fsync(fd);
    int code = errno;
    if (::close(fd) != 0 && result == 0 && errno != EINTR) {
        result = -1;
        code = errno;
    }
    if (result != 0)
        throw_fs("fsync", path_, code);
}

void DurableFile::close() noexcept
{
    if (handle_ >= 0)
        ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uintmax_t cap)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char chunk[65536];
    // The last, short read sets failbit yet still delivers bytes, so gcount decides whether there
    // is one more piece to append.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Exactly cap bytes are accepted; one byte more gives nullopt, not a cut text.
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
    // With a size of 1000 and max_bytes of 300, reading starts at 700; a file of 200 bytes is read
    // from 0.
    std::uintmax_t start = tail.size > max_bytes ? tail.size - max_bytes : 0;
    if (!in.seekg(static_cast<std::streamoff>(start)))
        return std::nullopt;
    // What was appended since the size was taken is not read: the tail stays within max_bytes.
    tail.bytes.resize(static_cast<std::size_t>(tail.size - start));
    in.read(tail.bytes.data(), static_cast<std::streamsize>(tail.bytes.size()));
    if (in.bad())
        return std::nullopt;
    // A file that shrank after its size was taken yields fewer bytes, so the zero padding is cut
    // off.
    tail.bytes.resize(static_cast<std::size_t>(in.gcount()));
    return tail;
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::filesystem::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
    // Until the folder's entry is on the disk, a power cut can bring back the old name or none.
    sync_folder_of(to);
}

void copy_over(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes, bool durable)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw_fs("open for appending", path, errno);
    try {
        write_all(fd, path, bytes, true);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (durable && ::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        throw_fs("fsync", path, code);
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw_fs("close", path, errno);
}

ByteLock ByteLock::try_acquire(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
    // Unlocked explicitly, since a descriptor inherited by a forked child would otherwise keep the
    // lock alive after close.
    lock_byte0(fd, F_UNLCK);
    ::close(fd);
    handle_ = invalid_handle;
}

} // namespace platform
