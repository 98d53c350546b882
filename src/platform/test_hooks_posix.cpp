#include "platform/test_hooks.hpp"

#include "platform/detail/write_seam.hpp"

namespace platform::test_hooks {

ScopedRootTrust::ScopedRootTrust(std::string_view) {}
ScopedRootTrust::~ScopedRootTrust() = default;

ScopedUserProxy::ScopedUserProxy(const std::string&, const std::string&) {}
ScopedUserProxy::~ScopedUserProxy() = default;

bool ScopedUserProxy::supported() noexcept
{
    return false;
}

bool under_wine() noexcept
{
    return false;
}

ScopedFullDisk::ScopedFullDisk(long writes_left) noexcept
{
    _writes_before_full_disk().store(writes_left);
}

ScopedFullDisk::~ScopedFullDisk()
{
    _writes_before_full_disk().store(-1);
}

} // namespace platform::test_hooks
