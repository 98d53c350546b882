#include "platform/desktop.hpp"

namespace platform {

// Fonts reach the toolkit through its own font database on POSIX; nothing is registered here.
std::optional<int> add_private_font(const std::filesystem::path&) noexcept
{
    return std::nullopt;
}

void set_frame_attributes(std::uintptr_t, const std::vector<std::pair<int, std::uint32_t>>&) noexcept {}

} // namespace platform
