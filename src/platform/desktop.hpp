#pragma once

// Facts of the desktop and of the TLS trust store that the window kit and the self-check need. No
// OS types: a native window is named by its handle as a number.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Registers a font file for this process only (Windows: AddFontResourceExW with FR_PRIVATE) and
// gives the number of fonts the system reports added; 0 on failure. Elsewhere there is no such
// registration: nullopt. Never raises.
std::optional<int> add_private_font(const std::filesystem::path& file) noexcept;

// Sets 32-bit window-manager attributes (Windows: DwmSetWindowAttribute, in the given order, results
// not looked at) on the top-level frame window that holds `native_window`. Does nothing elsewhere,
// for a zero handle, or when there is no such frame. Never raises.
void set_frame_attributes(std::uintptr_t native_window,
                          const std::vector<std::pair<int, std::uint32_t>>& attributes) noexcept;

// ---- The one window of the session -----------------------------------------------------------------

// Gives the process its taskbar identity (Windows: SetCurrentProcessExplicitAppUserModelID).
// Elsewhere the toolkit's desktop file name is the identity: nothing here. Failures are ignored.
void set_app_user_model_id(std::string_view id) noexcept;

// Windows: finds the top-level window whose title is exactly `title` (FindWindowW), restores it
// (ShowWindow SW_RESTORE) and brings it to the foreground; whether one was found. Elsewhere there
// is no such search: nullopt (see raise_channel). Never raises.
std::optional<bool> raise_window_titled(std::string_view title) noexcept;

// POSIX: where the open window listens for a second start's request to raise itself, a local
// socket in the user's private runtime folder named from the title. Windows (which finds the
// window by its title): nullopt, as when there is no runtime folder. Never raises.
std::optional<std::filesystem::path> raise_channel(std::string_view title) noexcept;

// ---- Snapshots -----------------------------------------------------------------------------------

// Windows: gives the top-level frame of `native_window` the layered, mouse-transparent and
// never-activated extended styles and makes it fully transparent; true. Elsewhere false: the caller
// uses the toolkit's own flags. Never raises.
bool ghost_frame(std::uintptr_t native_window) noexcept;

// A picture of a whole frame window, caption and border included.
struct FrameCapture
{
    int printed = 0; // PrintWindow's result
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgrx; // width × height pixels, rows from the top: blue, green, red, unused
    // The visible frame inside the picture (left, top, right, bottom), when the window manager said.
    std::optional<std::array<int, 4>> visible_box;
};

// Windows: PrintWindow (PW_RENDERFULLCONTENT) of the top-level frame of `native_window` into a
// bitmap of its screen rectangle, read with GetDIBits, and the extended frame bounds
// (DwmGetWindowAttribute 9). Elsewhere nullopt: the caller grabs through the toolkit. Throws OsError
// when no picture can be had.
std::optional<FrameCapture> capture_frame(std::uintptr_t native_window);

// Windows: the device context of a WM_PRINTCLIENT message (the toolkit's native message), into
// which the window must paint itself; nullopt for every other message and elsewhere. Never raises.
std::optional<std::uintptr_t> print_client_context(const void* message) noexcept;

// Windows: paints the client area's 32-bit pixels (blue, green, red, unused; rows from the top) of
// `native_window` into the device context of its WM_PRINTCLIENT. A context whose origin is still the
// frame's corner (Wine's PrintWindow hands the frame's context on as it is) gets them at the client
// area's place in the frame. Does nothing elsewhere. Never raises.
void paint_client_pixels(std::uintptr_t native_window, std::uintptr_t context, int width, int height,
                         const std::uint8_t* bgrx) noexcept;

// The trust store the HTTPS client really uses: OpenSSL's default locations on POSIX, the system
// ROOT store (which WinHTTP trusts) on Windows.
struct TrustStoreCounts
{
    std::string library; // the TLS library's version text
    int certificates = 0;
    int ca_certificates = 0;
    int revocation_lists = 0;
};

// Reads the store afresh. Throws OsError when it cannot be opened.
TrustStoreCounts trust_store_counts();

} // namespace platform
