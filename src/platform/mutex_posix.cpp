#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail/runtime_folder.hpp"
#include "platform/platform.hpp"

// A named mutex is a lock file per name in the user's runtime folder. Every holder keeps a shared
// lock on byte 0, so the mutex lives while any holder lives, as a Windows mutex lives while any
// handle is open. Creating first tries an exclusive lock: it succeeds only when nobody holds the
// name, and is then turned into a shared lock in one step (fcntl lock conversion is atomic). The
// last holder removes the file under an exclusive lock, as a Windows mutex goes with its last
// handle; whoever opened it just before then finds that the file it locked is no longer the
// name's and opens the name again.

namespace platform {

namespace {

bool set_lock(int fd, short type)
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

// Names like "Local\App.Window" become file names; bytes outside [A-Za-z0-9._-] are hex-escaped so
// that distinct names never share a file.
std::string file_name_for(std::string_view name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string result = "mutex-";
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (plain) {
            result += static_cast<char>(c);
        } else {
            result += '_';
            result += hex[c >> 4];
            result += hex[c & 0xF];
        }
    }
    return result + ".lock";
}

// Whether the open file is still the one at `path`.
bool still_named(int fd, const std::filesystem::path& path)
{
    struct stat open_file
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

std::optional<std::filesystem::path> mutex_file(std::string_view name)
{
    auto folder = detail::runtime_folder();
    if (!folder)
        return std::nullopt;
    return *folder / file_name_for(name);
}

} // namespace

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : handle_(std::exchange(other.handle_, invalid_handle)), file_(std::move(other.file_))
{
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, invalid_handle);
        file_ = std::move(other.file_);
    }
    return *this;
}

NamedMutex::~NamedMutex()
{
    close();
}

void NamedMutex::close() noexcept
{
    if (handle_ != invalid_handle) {
        int fd = static_cast<int>(handle_);
        if (!file_.empty() && set_lock(fd, F_WRLCK) && still_named(fd, file_))
            ::unlink(file_.c_str());
        ::close(fd);
        handle_ = invalid_handle;
    }
}

NamedMutex::Created NamedMutex::create(std::string_view name) noexcept
{
    Created result;
    try {
        auto path = mutex_file(name);
        if (!path)
            return result;
        auto hold = [&](int fd, bool existed) {
            result.handle = NamedMutex(fd);
            result.handle.file_ = *path;
            result.already_existed = existed;
        };
        // A few rounds, for files that their last holder removes while this one opens them.
        for (int round = 0; round < 100; ++round) {
            int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return result;
            if (set_lock(fd, F_WRLCK)) {
                if (!still_named(fd, *path)) {
                    ::close(fd);
                    continue;
                }
                set_lock(fd, F_RDLCK);
                hold(fd, false);
                return result;
            }
            // Another creator may hold its exclusive lock for the instant before it turns it
            // shared, and the last holder while it removes the file.
            bool shared = false;
            for (int attempt = 0; attempt < 200 && !shared; ++attempt) {
                shared = set_lock(fd, F_RDLCK);
                if (!shared)
                    std::this_thread::yield();
            }
            bool named = still_named(fd, *path);
            if (shared && named) {
                hold(fd, true);
                return result;
            }
            ::close(fd);
            if (named) {
                result.already_existed = true;
                return result;
            }
        }
    } catch (...) {
    }
    return result;
}

bool named_mutex_exists(std::string_view name) noexcept
{
    try {
        auto path = mutex_file(name);
        if (!path)
            return false;
        int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool free = set_lock(fd, F_WRLCK);
        // The file of a holder that was killed: nobody holds it, so it goes as with a last close.
        if (free && still_named(fd, *path))
            ::unlink(path->c_str());
        ::close(fd);
        return !free;
    } catch (...) {
        return false;
    }
}

} // namespace platform
