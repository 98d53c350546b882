#pragma once

// Owner of a Win32 HANDLE. Both "no handle" values of the API (null and INVALID_HANDLE_VALUE) are
// kept as an empty owner, so `if (handle)` means one thing.

#include <memory>

#include <windows.h>

namespace platform {

struct HandleCloser
{
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};

using OwnedHandle = std::unique_ptr<void, HandleCloser>;

inline OwnedHandle own_handle(HANDLE handle) noexcept
{
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

} // namespace platform
