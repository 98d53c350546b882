/*
 * Tests how a named mutex is created, seen and released, inside one process and between this
 * process and a child. Creating gives a handle and a flag telling whether the name was already
 * held, while named_mutex_exists asks about the name alone. The child role creates the mutex,
 * reports which case it met and parks, so a test waits for that output before it relies on the
 * mutex and kills the child to end it.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::NamedMutex;

int hold_named_mutex(const std::vector<std::string>& args)
{
    // `created` stays in scope while the process is parked, which keeps the name held. at() throws
    // if the parent passed no name.
    auto created = NamedMutex::create(args.at(0));
    platform::write_stdout(created.already_existed ? "existed\n" : "created\n");
    test_support::park_forever();
    return 0;
}
ZELVANE_CHILD_ROLE("hold-named-mutex", hold_named_mutex);

TEST(NamedMutex, CreateTwiceInOneProcessReportsTheFirstAsExisting)
{
    auto name = "Local\\" + test_support::unique_name("ZelvaneTest");
    EXPECT_FALSE(platform::named_mutex_exists(name));
    auto first = NamedMutex::create(name);
    ASSERT_TRUE(first.handle.valid());
    EXPECT_FALSE(first.already_existed);
    auto second = NamedMutex::create(name);
    EXPECT_TRUE(second.handle.valid());
    EXPECT_TRUE(second.already_existed);
    EXPECT_TRUE(platform::named_mutex_exists(name));
}

TEST(NamedMutex, ExistsWhileAnyHandleIsOpen)
{
    auto name = "Local\\" + test_support::unique_name("ZelvaneTest");
    {
        auto first = NamedMutex::create(name);
        auto second = NamedMutex::create(name);
        // Once `first` is reset, `kept` owns the one handle left, so the name must still exist
        // here and be free after the block.
        NamedMutex kept = std::move(second.handle);
        first = {};
        EXPECT_TRUE(platform::named_mutex_exists(name));
    }
    EXPECT_FALSE(platform::named_mutex_exists(name));
    EXPECT_FALSE(NamedMutex::create(name).already_existed);
}

TEST(NamedMutex, SeenAcrossProcessesUntilTheHolderEnds)
{
    auto name = "Local\\" + test_support::unique_name("ZelvaneTest.Window");
    auto holder = test_support::start_self("hold-named-mutex", {name});
    ASSERT_TRUE(test_support::wait_for_output(holder, "created"));
    EXPECT_TRUE(platform::named_mutex_exists(name));
    // The temporary result dies with this statement, so after the kill no handle of this process
    // keeps the name alive.
    EXPECT_TRUE(NamedMutex::create(name).already_existed);

    holder.kill();
    holder.wait();
    EXPECT_FALSE(platform::named_mutex_exists(name));
}

TEST(NamedMutex, TheLockFileGoesWithTheLastHolder)
{
    auto runtime = platform::env("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
        GTEST_SKIP() << "no runtime folder of the test's own";
    auto stem = test_support::unique_name("ZelvaneTest");
    // The backslash is written as _5c, its hex code, so Local\X gives mutex-Local_5cX.lock.
    auto file = platform::path_from_utf8(*runtime) / ("mutex-Local_5c" + stem + ".lock");
    {
        auto first = NamedMutex::create("Local\\" + stem);
        auto second = NamedMutex::create("Local\\" + stem);
        EXPECT_TRUE(std::filesystem::exists(file));
        first = {};
        EXPECT_TRUE(std::filesystem::exists(file)) << "one holder is left";
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    // A holder that is killed cannot remove it; whoever next finds the name free does.
    auto holder = test_support::start_self("hold-named-mutex", {"Local\\" + stem});
    ASSERT_TRUE(test_support::wait_for_output(holder, "created"));
    holder.kill();
    holder.wait();
    EXPECT_TRUE(std::filesystem::exists(file));
    // This lookup is also what removes the leftover file, so the check for the file has to follow
    // it.
    EXPECT_FALSE(platform::named_mutex_exists("Local\\" + stem));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(NamedMutex, DistinctNamesDoNotMeet)
{
    auto stem = test_support::unique_name("ZelvaneTest");
    auto a = NamedMutex::create("Local\\" + stem);
    // Turning the backslash into a plain underscore would make this name meet the one held by `a`.
    EXPECT_FALSE(platform::named_mutex_exists("Local_" + stem));
    EXPECT_FALSE(platform::named_mutex_exists("Local\\" + stem + ".Window"));
}

} // namespace
