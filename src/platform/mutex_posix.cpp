#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"

// A named mutex is a lock file per name in the user's runtime folder. Every holder keeps a shared
// lock on byte 0, so the mutex lives while any holder lives, as a Windows mutex lives while any
// handle is open. Creating first tries an exclusive lock: it succeeds only when nobody holds the
// name, and is then turned into a shared lock in one step (fcntl lock conversion is atomic).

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

// $XDG_RUNTIME_DIR when usable, else a private folder in /tmp owned by this user.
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
    if (::lstat(fallback.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::nullopt;
    return fallback;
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

std::optional<std::filesystem::path> mutex_file(std::string_view name)
{
    auto folder = runtime_folder();
    if (!folder)
        return std::nullopt;
    return *folder / file_name_for(name);
}

} // namespace

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : handle_(std::exchange(other.handle_, invalid_handle)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, invalid_handle);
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
        ::close(static_cast<int>(handle_));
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
        int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return result;
        if (set_lock(fd, F_WRLCK)) {
            set_lock(fd, F_RDLCK);
            result.handle = NamedMutex(fd);
            return result;
        }
        result.already_existed = true;
        // Another creator may hold its exclusive lock for the instant before it turns it shared.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (set_lock(fd, F_RDLCK)) {
                result.handle = NamedMutex(fd);
                return result;
            }
            std::this_thread::yield();
        }
        ::close(fd);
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
        ::close(fd);
        return !free;
    } catch (...) {
        return false;
    }
}

} // namespace platform
