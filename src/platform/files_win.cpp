#include <system_error>
#include <utility>

#include <windows.h>

#include "platform/detail/win_handle.hpp"
#include "platform/detail/write_seam.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

// Reads the calling thread's last error, so it must run before any other API call can overwrite
// that value.
std::error_code last_error()
{
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

[[noreturn]] void throw_fs(const char* what, const std::filesystem::path& path, std::error_code code)
{
    throw std::filesystem::filesystem_error(what, path, code);
}

bool lock_byte0(HANDLE file)
{
    // Its zero offset places the one-byte range at byte 0; unlock_byte0 must name the same range.
    // A region may lie beyond the end of the file, so an empty file can be locked too.
    OVERLAPPED at{};
    return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
}

void unlock_byte0(HANDLE file)
{
    OVERLAPPED at{};
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

HANDLE as_handle(std::intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

// Writes all of `bytes`, through the tests' full disk.
void write_all(HANDLE file, const std::filesystem::path& path, std::string_view bytes, bool append = false)
{
    if (full_disk_now(append && bytes.size() <= 4096))
        throw_fs("WriteFile", path, std::error_code(ERROR_DISK_FULL, std::system_category()));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr))
            throw_fs("WriteFile", path, last_error());
        data += written;
        left -= written;
    }
}

} // namespace

bool is_disk_full(const std::error_code& code) noexcept
{
    if (code.category() == std::system_category())
        return code.value() == ERROR_DISK_FULL || code.value() == ERROR_HANDLE_DISK_FULL;
    return code == std::errc::no_space_on_device;
}

void create_private_folders(const std::filesystem::path& folder)
{
    // The folders under the user's profile inherit its private access list.
    if (!folder.empty())
        std::filesystem::create_directories(folder);
}

void make_new_files_private() noexcept {}

DurableFile::DurableFile(const std::filesystem::path& path) : path_(path), handle_(-1)
{
    // Shared for reading, so that a reader is never refused while the temporary file is written.
    OwnedHandle file = own_handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw_fs("CreateFileW for writing", path, last_error());
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

DurableFile::~DurableFile()
{
    close();
}

void DurableFile::write(std::string_view bytes)
{
    if (handle_ == -1)
        throw_fs("WriteFile", path_, std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
    write_all(as_handle(handle_), path_, bytes);
}

void DurableFile::commit()
{
    if (handle_ == -1)
        throw_fs("FlushFileBuffers", path_, std::error_code(ERROR_INVALID_HANDLE, std::system_category()));
    OwnedHandle file(as_handle(std::exchange(handle_, -1)));
    if (!::FlushFileBuffers(file.get()))
        throw_fs("FlushFileBuffers", path_, last_error());
    if (!::CloseHandle(file.release()))
        throw_fs("CloseHandle", path_, last_error());
}

void DurableFile::close() noexcept
{
    if (handle_ != -1)
        ::CloseHandle(as_handle(std::exchange(handle_, -1)));
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // While another process has the target open without FILE_SHARE_DELETE (a reader of the same
    // queue, an ifstream), the replace fails with a sharing or access error; such readers hold the
    // file for moments only, so the move is tried again for up to a second before it fails.
    for (int attempt = 0;; ++attempt) {
        // Write-through: the call returns once the move is on the disk.
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD code = ::GetLastError();
        const bool busy =
            code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
        if (!busy || attempt >= 100 || ::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES)
            throw std::filesystem::filesystem_error("MoveFileExW", from, to,
                                                    std::error_code(static_cast<int>(code), std::system_category()));
        ::Sleep(10);
    }
}

void copy_over(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // FALSE for the "fail if exists" argument lets the copy overwrite an existing target.
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE))
        throw std::filesystem::filesystem_error("CopyFileW", from, to, last_error());
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::uintmax_t cap)
{
    OwnedHandle file =
        own_handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return std::nullopt;
    std::string text;
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr))
            return std::nullopt;
        if (got == 0)
            return text;
        text.append(chunk, got);
        if (text.size() > cap)
            return std::nullopt;
    }
}

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::uintmax_t max_bytes)
{
    OwnedHandle file =
        own_handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0)
        return std::nullopt;
    FileTail tail;
    tail.size = static_cast<std::uintmax_t>(size.QuadPart);
    std::uintmax_t start = tail.size > max_bytes ? tail.size - max_bytes : 0;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(start);
    if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN))
        return std::nullopt;
    // What was appended since the size was taken is not read: the tail stays within max_bytes.
    std::size_t want = static_cast<std::size_t>(tail.size - start);
    tail.bytes.resize(want);
    std::size_t got = 0;
    while (got < want) {
        DWORD chunk = want - got > 0x40000000 ? 0x40000000 : static_cast<DWORD>(want - got);
        DWORD read = 0;
        if (!::ReadFile(file.get(), tail.bytes.data() + got, chunk, &read, nullptr))
            return std::nullopt;
        if (read == 0)
            break;
        got += read;
    }
    tail.bytes.resize(got);
    return tail;
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes, bool durable)
{
    // Append-only access makes every write land at the end, even with other writers; sharing delete
    // lets a reader replace or remove the file between our writes.
    OwnedHandle file =
        own_handle(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw_fs("CreateFileW for appending", path, last_error());
    write_all(file.get(), path, bytes, true);
    if (durable && !::FlushFileBuffers(file.get()))
        throw_fs("FlushFileBuffers", path, last_error());
    if (!::CloseHandle(file.release()))
        throw_fs("CloseHandle", path, last_error());
}

ByteLock ByteLock::try_acquire(const std::filesystem::path& path)
{
    // No FILE_SHARE_DELETE: while the lock is held the file can be neither deleted nor replaced.
    OwnedHandle file =
        own_handle(::CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw_fs("CreateFileW for the lock", path, last_error());
    if (!lock_byte0(file.get()))
        return ByteLock();
    return ByteLock(reinterpret_cast<std::intptr_t>(file.release()));
}

void ByteLock::release() noexcept
{
    if (handle_ == invalid_handle)
        return;
    HANDLE file = as_handle(std::exchange(handle_, invalid_handle));
    // Unlocked before closing, because Windows promises no exact moment for dropping the locks of
    // a closed handle.
    unlock_byte0(file);
    ::CloseHandle(file);
}

} // namespace platform
