#include <windows.h>

#include "platform/platform.hpp"

namespace platform {

namespace {

bool (*interrupt_handler)() noexcept = nullptr;

// Windows runs console control handlers on a thread of their own.
BOOL WINAPI on_console_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (interrupt_handler != nullptr && interrupt_handler())
        return TRUE;
    ExitProcess(1);
}

} // namespace

void on_interrupt(bool (*handler)() noexcept) noexcept
{
    interrupt_handler = handler;
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

} // namespace platform
