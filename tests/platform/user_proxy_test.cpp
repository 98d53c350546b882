#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/test_hooks.hpp"

namespace {

// The user's proxy setting, as the tests write it, is what the HTTPS client reads.
TEST(UserProxy, TheRegistrySettingIsTheSystemProxyAndComesBackAfterwards)
{
    if (!platform::test_hooks::ScopedUserProxy::supported())
        GTEST_SKIP() << "this system keeps no user proxy setting: the environment's proxy variables serve";
    auto before = platform::system_proxy("https");
    {
        platform::test_hooks::ScopedUserProxy proxy("127.0.0.1:3128", "<local>");
        EXPECT_EQ(platform::system_proxy("https"), "http://127.0.0.1:3128");
        EXPECT_EQ(platform::system_proxy("http"), "http://127.0.0.1:3128");
    }
    EXPECT_EQ(platform::system_proxy("https"), before);
}

} // namespace
