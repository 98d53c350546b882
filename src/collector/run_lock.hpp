#pragma once

// The marker of a collection in progress.
//
// Unless an operation says otherwise it may be called from any thread.

#include "platform/platform.hpp"

namespace collector {

// The marker of a collection in progress: byte 0 of RUN_LOCK, locked without waiting. One object
// belongs to one thread.
class RunLock
{
public:
    // True when this object now holds the lock; false at once when anyone else holds it.
    // Raises std::filesystem::filesystem_error when the folder or the file cannot be made.
    bool acquire();

    // Gives the lock back; harmless when not held. Never raises.
    void release() noexcept;

    bool held() const noexcept { return lock_.held(); }

private:
    platform::ByteLock lock_;
};

} // namespace collector
