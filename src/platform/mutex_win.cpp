#include <windows.h>

#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : handle_(std::exchange(other.handle_, invalid_handle)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept
{
    if (this != &other) {
        // The handle held so far must go first, or overwriting it would leak it and keep its mutex
        // alive.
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
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = invalid_handle;
    }
}

NamedMutex::Created NamedMutex::create(std::string_view name) noexcept
{
    Created result;
    try {
        std::wstring wide = widen(name);
        HANDLE handle = ::CreateMutexW(nullptr, FALSE, wide.c_str());
        // Read at once: the next call may overwrite it.
        DWORD error = ::GetLastError();
        if (handle == nullptr) {
            // Denied means the name is taken by a mutex we may not open (another user's, say).
            result.already_existed = error == ERROR_ACCESS_DENIED;
            return result;
        }
        result.already_existed = error == ERROR_ALREADY_EXISTS;
        result.handle = NamedMutex(reinterpret_cast<std::intptr_t>(handle));
    } catch (...) {
    }
    return result;
}

bool named_mutex_exists(std::string_view name) noexcept
{
    try {
        std::wstring wide = widen(name);
        HANDLE handle = ::OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
        if (handle == nullptr)
            return false;
        ::CloseHandle(handle);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace platform
