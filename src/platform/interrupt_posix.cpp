#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "platform/platform.hpp"

namespace platform {

void on_interrupt(void (*handler)() noexcept) noexcept
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    try {
        // The signal is taken by a watcher thread with sigwait, where the handler may do ordinary
        // work (write a log line), which a signal handler may not.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        if (pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0)
            return;
        std::thread([interrupt, handler] {
            int received = 0;
            if (sigwait(&interrupt, &received) == 0) {
                handler();
                std::_Exit(1);
            }
        }).detach();
    } catch (...) {
    }
}

} // namespace platform
