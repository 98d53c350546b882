#include "platform/detail/write_seam.hpp"
#include "platform/test_hooks.hpp"

namespace platform::test_hooks {

ScopedFullDisk::ScopedFullDisk(long writes_left, bool small_appends_fit) noexcept
{
    small_appends_fit_now().store(small_appends_fit);
    writes_before_full_disk().store(writes_left);
}

ScopedFullDisk::~ScopedFullDisk()
{
    writes_before_full_disk().store(-1);
    small_appends_fit_now().store(false);
}

} // namespace platform::test_hooks
