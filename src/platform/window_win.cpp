#include <dwmapi.h>

#include <windows.h>

#include "platform/desktop.hpp"

namespace platform {

std::optional<int> add_private_font(const std::filesystem::path& file) noexcept
{
    try {
        return AddFontResourceExW(file.c_str(), FR_PRIVATE, nullptr);
    } catch (...) {
        return 0;
    }
}

void set_frame_attributes(std::uintptr_t native_window,
                          const std::vector<std::pair<int, std::uint32_t>>& attributes) noexcept
{
    HWND window = reinterpret_cast<HWND>(native_window);
    if (window == nullptr)
        return;
    // The frame that carries the caption: the window itself when it is top-level.
    HWND frame = GetAncestor(window, GA_ROOT);
    if (frame == nullptr)
        return;
    for (const auto& [attribute, value] : attributes) {
        DWORD data = value;
        DwmSetWindowAttribute(frame, static_cast<DWORD>(attribute), &data, sizeof data);
    }
}

} // namespace platform
