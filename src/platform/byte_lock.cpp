#include <utility>

#include "platform/platform.hpp"

// What every backend's lock shares: ownership moves, and the last owner releases. Acquiring and
// releasing are the backend's.

namespace platform {

ByteLock::ByteLock(ByteLock&& other) noexcept : handle_(std::exchange(other.handle_, invalid_handle)) {}

ByteLock& ByteLock::operator=(ByteLock&& other) noexcept
{
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, invalid_handle);
    }
    return *this;
}

ByteLock::~ByteLock()
{
    release();
}

} // namespace platform
