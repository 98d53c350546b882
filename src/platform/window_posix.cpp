#include <cstdio>

#include "platform/desktop.hpp"
#include "platform/detail/runtime_folder.hpp"

namespace platform {

// Fonts reach the toolkit through its own font database on POSIX; nothing is registered here.
std::optional<int> add_private_font(const std::filesystem::path&) noexcept
{
    return std::nullopt;
}

void set_frame_attributes(std::uintptr_t, const std::vector<std::pair<int, std::uint32_t>>&) noexcept {}

void set_app_user_model_id(std::string_view) noexcept {}

std::optional<bool> raise_window_titled(std::string_view) noexcept
{
    return std::nullopt;
}

std::optional<std::filesystem::path> raise_channel(std::string_view title) noexcept
{
    try {
        auto folder = detail::runtime_folder();
        if (!folder)
            return std::nullopt;
        // A hash keeps the name short (a socket path has about 100 bytes) whatever the title holds.
        std::uint64_t hash = 14695981039346656037ULL;
        for (unsigned char c : title) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
        char name[40];
        std::snprintf(name, sizeof name, "window-%016llx.sock", static_cast<unsigned long long>(hash));
        return *folder / name;
    } catch (...) {
        return std::nullopt;
    }
}

bool ghost_frame(std::uintptr_t) noexcept
{
    return false;
}

std::optional<FrameCapture> capture_frame(std::uintptr_t)
{
    return std::nullopt;
}

std::optional<std::uintptr_t> print_client_context(const void*) noexcept
{
    return std::nullopt;
}

void paint_client_pixels(std::uintptr_t, std::uintptr_t, int, int, const std::uint8_t*) noexcept {}

} // namespace platform
