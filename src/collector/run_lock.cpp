/*
 * Takes and releases the run lock: a repeated acquire() returns true at once, and the state folder
 * is made before the file is tried.
 */
#include "collector/run_lock.hpp"

#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace collector {

bool RunLock::acquire()
{
    if (lock_.held())
        return true;
    const Settings& paths = settings();
    std::filesystem::create_directories(paths.state_dir);
    lock_ = platform::ByteLock::try_acquire(paths.run_lock);
    return lock_.held();
}

void RunLock::release() noexcept
{
    lock_.release();
}

} // namespace collector
