#include "platform/detail/child_output.hpp"
#include "platform/platform.hpp"

// The members of Child that do not depend on how a process is made; the backend's State stays
// opaque here.

namespace platform {

Child::Child() noexcept = default;
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        Child previous(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Child::~Child()
{
    if (!state_)
        return;
    try {
        // Neither has an effect on a child already reaped, beyond joining its readers.
        kill();
        wait();
    } catch (...) {
    }
}

namespace detail {

void ChildOutput::append(std::string ChildOutput::*buffer, std::string_view bytes)
{
    std::lock_guard lock(mutex);
    (this->*buffer).append(bytes);
}

void ChildOutput::join_readers()
{
    if (out_reader.joinable())
        out_reader.join();
    if (err_reader.joinable())
        err_reader.join();
}

std::string ChildOutput::out_so_far() const
{
    std::lock_guard lock(mutex);
    return out;
}

ChildResult ChildOutput::streams() const
{
    ChildResult result;
    std::lock_guard lock(mutex);
    result.out = out;
    result.err = err;
    return result;
}

} // namespace detail

} // namespace platform
