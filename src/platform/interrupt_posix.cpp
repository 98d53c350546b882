#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "platform/platform.hpp"

namespace platform {

void on_interrupt(bool (*handler)() noexcept) noexcept
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    try {
        // The signals are taken by a watcher thread with sigwait, where the handler may do ordinary
        // work (write a log line, print), which a signal handler may not.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        sigaddset(&interrupt, SIGTERM);
        if (pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0)
            return;
        std::thread([interrupt, handler] {
            for (;;) {
                int received = 0;
                if (sigwait(&interrupt, &received) != 0)
                    return;
                if (!handler())
                    std::_Exit(1);
            }
        }).detach();
    } catch (...) {
    }
}

} // namespace platform
