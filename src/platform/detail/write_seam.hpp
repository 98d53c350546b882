#pragma once

// The tests' full disk: how many more writes succeed before each one fails as a full disk would.
// Negative (the default) turns it off. Only platform::test_hooks::ScopedFullDisk sets it.

#include <atomic>

namespace platform {

std::atomic<long>& writes_before_full_disk() noexcept;
// Whether appends of a few bytes still succeed, as they do in the free end of a file's last block.
std::atomic<bool>& small_appends_fit_now() noexcept;

// Counts one write; true when it must fail as a full disk.
inline bool full_disk_now(bool small_append = false) noexcept
{
    auto& left = writes_before_full_disk();
    if (small_append && small_appends_fit_now().load())
        return false;
    long value = left.load();
    while (value >= 0) {
        if (value == 0)
            return true;
        if (left.compare_exchange_weak(value, value - 1))
            return false;
    }
    return false;
}

} // namespace platform
