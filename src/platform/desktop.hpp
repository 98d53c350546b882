#pragma once

// Facts of the desktop and of the TLS trust store that the window kit and the self-check need. No
// OS types: a native window is named by its handle as a number.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
