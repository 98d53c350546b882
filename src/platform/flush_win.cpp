/*
 * Pushes a file's cached data to the disk through a handle opened for that alone, and turns a
 * Windows error into a filesystem_error.
 */
#include <system_error>

#include <windows.h>

#include "platform/detail/win_handle.hpp"
#include "platform/platform.hpp"

namespace platform {

void flush_to_disk(const std::filesystem::path& path)
{
    // FlushFileBuffers needs write access; sharing everything leaves other handles of the file alone.
    OwnedHandle file =
        own_handle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // OPEN_EXISTING creates nothing, so a missing file ends here as an exception.
    if (!file)
        throw std::filesystem::filesystem_error(
            "CreateFileW for flushing", path,
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    // The error code is read before unwinding destroys `file`.
    if (!::FlushFileBuffers(file.get()))
        throw std::filesystem::filesystem_error(
            "FlushFileBuffers", path, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

} // namespace platform
