/*
 * Closes the target's old handle before taking over the other's; self-assignment changes nothing.
 */
#include "platform/sockets.hpp"

namespace platform::sockets {

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, none);
    }
    return *this;
}

} // namespace platform::sockets
