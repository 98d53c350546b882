#include "platform/detail/write_seam.hpp"

namespace platform {

std::atomic<long>& writes_before_full_disk() noexcept
{
    static std::atomic<long> left{-1};
    return left;
}

std::atomic<bool>& small_appends_fit_now() noexcept
{
    static std::atomic<bool> fit{false};
    return fit;
}

} // namespace platform
