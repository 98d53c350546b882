#include <cstdio>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/platform.hpp"

namespace platform {

namespace {

// A GUI-subsystem process started without standard handles sees null here; a handle that was
// closed under us reports FILE_TYPE_UNKNOWN with an error.
bool usable(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    ::SetLastError(ERROR_SUCCESS);
    return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == ERROR_SUCCESS;
}

HANDLE open_output(const std::optional<std::filesystem::path>& out_file)
{
    if (out_file && !out_file->empty()) {
        HANDLE file = ::CreateFileW(out_file->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
    }
    HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return null_device == INVALID_HANDLE_VALUE ? nullptr : null_device;
}

// Points CRT descriptor `fd` and the stdio stream on it at a copy of `handle`, so printf and
// std::cout land where we write. Must run before SetStdHandle: the CRT of a console program resets
// the standard handle itself when it closes or replaces descriptors 0 to 2.
void attach_crt(HANDLE handle, int fd, std::FILE* stream)
{
    HANDLE process = ::GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process, handle, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    int opened = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (opened < 0) {
        ::CloseHandle(copy);
        return;
    }
    // A stream that had no handle at start-up has no descriptor either (-2): reopening it gives it
    // one. Wine's CRT refuses that reopen; there only the descriptor follows.
    if (::_fileno(stream) < 0)
        ::_wfreopen(L"NUL", L"wb", stream);
    int stream_fd = ::_fileno(stream);
    if (opened != fd)
        ::_dup2(opened, fd);
    if (stream_fd >= 0 && stream_fd != fd && stream_fd != opened)
        ::_dup2(opened, stream_fd);
    if (opened != fd && opened != stream_fd)
        ::_close(opened);
}

void install(HANDLE handle, DWORD which, int fd, std::FILE* stream)
{
    if (handle == nullptr)
        return;
    attach_crt(handle, fd, stream);
    ::SetStdHandle(which, handle);
}

void write_all(DWORD which, std::string_view bytes) noexcept
{
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0)
            return;
        data += written;
        left -= written;
    }
}

} // namespace

void setup_output(const std::optional<std::filesystem::path>& out_file) noexcept
{
    // Fails without a console (a windowless start, Wine headless); bytes still pass untouched.
    ::SetConsoleOutputCP(CP_UTF8);
    try {
        if (!usable(::GetStdHandle(STD_OUTPUT_HANDLE)))
            install(open_output(out_file), STD_OUTPUT_HANDLE, 1, stdout);
        HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
        if (!usable(::GetStdHandle(STD_ERROR_HANDLE)) && usable(out)) {
            HANDLE process = ::GetCurrentProcess();
            HANDLE copy = nullptr;
            if (::DuplicateHandle(process, out, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
                install(copy, STD_ERROR_HANDLE, 2, stderr);
        }
    } catch (...) {
    }
}

void write_stdout(std::string_view bytes) noexcept
{
    write_all(STD_OUTPUT_HANDLE, bytes);
}

void write_stderr(std::string_view bytes) noexcept
{
    write_all(STD_ERROR_HANDLE, bytes);
}

} // namespace platform
