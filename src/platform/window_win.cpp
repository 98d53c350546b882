#include <dwmapi.h>
#include <shobjidl.h>

#include <windows.h>

#include "platform/desktop.hpp"
#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

// The frame that carries the caption: the window itself when it is top-level.
HWND top_frame(std::uintptr_t native_window)
{
    HWND window = reinterpret_cast<HWND>(native_window);
    return window == nullptr ? nullptr : GetAncestor(window, GA_ROOT);
}

BITMAPINFO top_down_32(int width, int height)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first; a positive one would flip the image. At 32 bits a
    // row is exactly width * 4 bytes, with no padding.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

} // namespace

std::optional<int> add_private_font(const std::filesystem::path& file) noexcept
{
    try {
        // Returns the number of fonts added, 0 on failure. FR_PRIVATE keeps them to this process
        // and drops them when it ends.
        return AddFontResourceExW(file.c_str(), FR_PRIVATE, nullptr);
    } catch (...) {
        return 0;
    }
}

void set_frame_attributes(std::uintptr_t native_window,
                          const std::vector<std::pair<int, std::uint32_t>>& attributes) noexcept
{
    HWND frame = top_frame(native_window);
    if (frame == nullptr)
        return;
    for (const auto& [attribute, value] : attributes) {
        DWORD data = value;
        // The result is ignored, so an attribute this Windows does not know is skipped and the
        // rest still apply.
        DwmSetWindowAttribute(frame, static_cast<DWORD>(attribute), &data, sizeof data);
    }
}

void set_app_user_model_id(std::string_view id) noexcept
{
    try {
        SetCurrentProcessExplicitAppUserModelID(widen(id).c_str());
    } catch (...) {
    }
}

std::optional<bool> raise_window_titled(std::string_view title) noexcept
{
    try {
        HWND window = FindWindowW(nullptr, widen(title).c_str());
        if (window == nullptr)
            return false;
        ShowWindow(window, SW_RESTORE);
        SetForegroundWindow(window);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::filesystem::path> raise_channel(std::string_view) noexcept
{
    return std::nullopt;
}

bool ghost_frame(std::uintptr_t native_window) noexcept
{
    HWND frame = top_frame(native_window);
    if (frame == nullptr)
        return false;
    LONG style = GetWindowLongW(frame, GWL_EXSTYLE);
    // The new bits are added to the existing style. WS_EX_LAYERED must be set before the alpha
    // call below can work; alpha 0 then hides the window, clicks pass through it, and it is not
    // activated by clicking.
    SetWindowLongW(frame, GWL_EXSTYLE, style | WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE);
    SetLayeredWindowAttributes(frame, 0, 0, LWA_ALPHA);
    return true;
}

std::optional<FrameCapture> capture_frame(std::uintptr_t native_window)
{
    HWND frame = top_frame(native_window);
    if (frame == nullptr)
        throw OsError("GetAncestor", ERROR_INVALID_WINDOW_HANDLE);
    RECT rect{};
    if (!GetWindowRect(frame, &rect))
        throw OsError("GetWindowRect", static_cast<int>(GetLastError()));
    FrameCapture capture;
    capture.width = rect.right - rect.left;
    capture.height = rect.bottom - rect.top;
    if (capture.width <= 0 || capture.height <= 0)
        throw OsError("GetWindowRect", ERROR_INVALID_WINDOW_HANDLE);

    HDC window_dc = GetWindowDC(frame);
    if (window_dc == nullptr)
        throw OsError("GetWindowDC", static_cast<int>(GetLastError()));
    // From here until the cleanup nothing checks for errors by throwing: the outcome is kept in
    // rows and failure, so that the GDI objects are released first.
    HDC memory = CreateCompatibleDC(window_dc);
    HBITMAP bitmap = memory ? CreateCompatibleBitmap(window_dc, capture.width, capture.height) : nullptr;
    int rows = 0;
    DWORD failure = 0;
    if (bitmap != nullptr) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        capture.printed = PrintWindow(frame, memory, PW_RENDERFULLCONTENT);
        BITMAPINFO info = top_down_32(capture.width, capture.height);
        // Four bytes per pixel: 800 by 600 takes 1,920,000 bytes.
        capture.bgrx.resize(static_cast<std::size_t>(capture.width) * static_cast<std::size_t>(capture.height) * 4);
        rows =
            GetDIBits(memory, bitmap, 0, static_cast<UINT>(capture.height), capture.bgrx.data(), &info, DIB_RGB_COLORS);
        // Saved at once, since the cleanup calls may change the last error.
        if (rows == 0)
            failure = GetLastError();
        // A bitmap cannot be deleted while it is selected into a device context, so the previous
        // one goes back first.
        SelectObject(memory, previous);
        DeleteObject(bitmap);
    } else {
        failure = GetLastError();
    }
    if (memory != nullptr)
        DeleteDC(memory);
    ReleaseDC(frame, window_dc);
    if (rows == 0)
        throw OsError(bitmap == nullptr ? "CreateCompatibleBitmap" : "GetDIBits", static_cast<int>(failure));

    // The window rectangle may include invisible resize borders. The box is relative to the
    // captured image: a window at left 100 with visible bounds from 107 gives 7. If the query
    // fails, the box keeps its initial value.
    RECT bounds{};
    if (DwmGetWindowAttribute(frame, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds) == S_OK)
        capture.visible_box = std::array<int, 4>{bounds.left - rect.left, bounds.top - rect.top,
                                                 bounds.right - rect.left, bounds.bottom - rect.top};
    return capture;
}

std::optional<std::uintptr_t> print_client_context(const void* message) noexcept
{
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg == nullptr || msg->message != WM_PRINTCLIENT)
        return std::nullopt;
    // For WM_PRINTCLIENT, wParam carries the device context to draw into.
    return static_cast<std::uintptr_t>(msg->wParam);
}

// The caller's buffer must hold width * height * 4 bytes; only the pointer can be checked here.
void paint_client_pixels(std::uintptr_t native_window, std::uintptr_t context, int width, int height,
                         const std::uint8_t* bgrx) noexcept
{
    HDC dc = reinterpret_cast<HDC>(context);
    if (dc == nullptr || bgrx == nullptr || width <= 0 || height <= 0)
        return;
    POINT at{0, 0};
    POINT origin{0, 0};
    HWND window = reinterpret_cast<HWND>(native_window);
    RECT frame{};
    POINT client{0, 0};
    // An origin of 0,0 is taken as the corner of the whole window, so the pixels are moved to
    // where the client area begins. With the window at 100,50 and its client area at 108,81 on
    // screen, they land at 8,31. An origin that has already been moved is used as it is.
    if (GetViewportOrgEx(dc, &origin) && origin.x == 0 && origin.y == 0 && window != nullptr &&
        GetWindowRect(window, &frame) && ClientToScreen(window, &client)) {
        at.x = client.x - frame.left;
        at.y = client.y - frame.top;
    }
    BITMAPINFO info = top_down_32(width, height);
    SetDIBitsToDevice(dc, at.x, at.y, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0,
                      static_cast<UINT>(height), bgrx, &info, DIB_RGB_COLORS);
}

} // namespace platform
