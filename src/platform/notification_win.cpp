#include <windows.h>

#include <shellapi.h>

#include "platform/detail/win_text.hpp"
#include "platform/notification.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

constexpr UINT CALLBACK_MESSAGE = WM_APP + 1;
constexpr UINT ICON_ID = 1;
constexpr wchar_t CLASS_NAME[] = L"ZelvanePromoCollector.Notification";

// What the window procedure learnt; one notification per thread at a time.
struct Listening
{
    bool clicked = false;
    bool ended = false;
};
thread_local Listening* listening = nullptr;

LRESULT CALLBACK notification_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == CALLBACK_MESSAGE && listening != nullptr) {
        // NOTIFYICON_VERSION_4: the event is the low word of lparam.
        switch (LOWORD(lparam)) {
        case NIN_BALLOONUSERCLICK:
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_LBUTTONUP:
            listening->clicked = true;
            listening->ended = true;
            break;
        case NIN_BALLOONTIMEOUT:
            listening->ended = true;
            break;
        default:
            break;
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A copy of `text` that fits `capacity` UTF-16 units with its terminator, never cut inside a pair.
template <std::size_t N> void copy_cut(wchar_t (&target)[N], const std::wstring& text)
{
    std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
    if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF)
        --length;
    text.copy(target, length);
    target[length] = L'\0';
}

std::string last_error_text(std::string_view what)
{
    DWORD code = GetLastError();
    return std::string(what) + "(" + std::to_string(code) + ": " + error_text(static_cast<int>(code)) + ")";
}

NotificationOutcome not_shown(std::string reason)
{
    NotificationOutcome outcome;
    outcome.reason = std::move(reason);
    return outcome;
}

struct WindowCloser
{
    void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
struct IconCloser
{
    void operator()(HICON icon) const noexcept { DestroyIcon(icon); }
};

} // namespace

NotificationOutcome show_notification(const Notification& notification, const std::function<void()>& on_click) noexcept
{
    try {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = notification_proc;
        window_class.hInstance = instance;
        window_class.lpszClassName = CLASS_NAME;
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return not_shown(last_error_text("알림 창을 만들지 못했습니다"));
        // Never shown: it only receives the notification area's messages.
        std::unique_ptr<std::remove_pointer_t<HWND>, WindowCloser> window(
            CreateWindowExW(0, CLASS_NAME, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr));
        if (!window)
            return not_shown(last_error_text("알림 창을 만들지 못했습니다"));

        std::unique_ptr<std::remove_pointer_t<HICON>, IconCloser> icon;
        if (!notification.icon.empty())
            icon.reset(static_cast<HICON>(
                LoadImageW(nullptr, notification.icon.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE)));

        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window.get();
        data.uID = ICON_ID;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO | NIF_SHOWTIP;
        data.uCallbackMessage = CALLBACK_MESSAGE;
        data.hIcon = icon ? icon.get() : LoadIconW(nullptr, IDI_INFORMATION);
        auto title = widen(notification.title);
        copy_cut(data.szTip, title);
        copy_cut(data.szInfoTitle, title);
        copy_cut(data.szInfo, widen(notification.text));
        data.dwInfoFlags = icon ? (NIIF_USER | NIIF_LARGE_ICON) : NIIF_INFO;
        data.hBalloonIcon = icon ? icon.get() : nullptr;
        data.uTimeout = static_cast<UINT>(notification.shown_for.count());
        if (!Shell_NotifyIconW(NIM_ADD, &data))
            return not_shown(last_error_text("알림 영역에 아이콘을 넣지 못했습니다"));
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);

        Listening state;
        listening = &state;
        auto deadline = GetTickCount64() + static_cast<ULONGLONG>(notification.shown_for.count());
        while (!state.ended) {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                break;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        listening = nullptr;
        // The icon goes with the notification.
        NOTIFYICONDATAW removal{};
        removal.cbSize = sizeof removal;
        removal.hWnd = window.get();
        removal.uID = ICON_ID;
        Shell_NotifyIconW(NIM_DELETE, &removal);

        NotificationOutcome outcome;
        outcome.shown = true;
        outcome.clicked = state.clicked;
        if (state.clicked && on_click) {
            try {
                on_click();
            } catch (...) {
            }
        }
        return outcome;
    } catch (...) {
        listening = nullptr;
        return not_shown("알림을 보이지 못했습니다");
    }
}

} // namespace platform
