/*
 * Provides the test hooks as objects that change nothing; supported() tells a caller that no proxy
 * was set.
 */
#include "platform/test_hooks.hpp"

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

} // namespace platform::test_hooks
