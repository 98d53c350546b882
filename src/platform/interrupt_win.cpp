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
    // Not ExitProcess: from this thread it would run the DLLs' detach and the C runtime's exit
    // work while the workers it has just stopped may hold their locks. The log line is written
    // and the console output unbuffered already, as std::_Exit leaves it on POSIX.
    ::TerminateProcess(::GetCurrentProcess(), 1);
    return TRUE;
}

} // namespace

void on_interrupt(bool (*handler)() noexcept) noexcept
{
    interrupt_handler = handler;
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

} // namespace platform
