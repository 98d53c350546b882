/*
 * Checks that the run lock of a home admits one holder at a time, across objects, threads and
 * processes, and that a refusal comes at once. A child process in the hold-run-lock role takes the
 * lock in the parent's temporary home; killing it shows that the lock ends with its process.
 */
#include <thread>

#include <gtest/gtest.h>

#include "collector/run_lock.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_home.hpp"

namespace {

// Holds the run lock of the given home until killed.
int hold_run_lock(const std::vector<std::string>& args)
{
    // The settings must point at the parent's home before acquire, or the child would lock a file
    // elsewhere.
    collector::replace_settings_for_tests(collector::settings_for_home(platform::path_from_utf8(args.at(0))));
    collector::RunLock lock;
    platform::write_stdout(lock.acquire() ? "held\n" : "refused\n");
    test_support::park_forever();
    return 0;
}
ZELVANE_CHILD_ROLE("hold-run-lock", hold_run_lock);

TEST(RunLock, ASecondAcquireInThisProcessOrThreadIsRefusedAtOnce)
{
    test_support::TempHome home;
    collector::RunLock first;
    ASSERT_TRUE(first.acquire());

    collector::RunLock second;
    EXPECT_FALSE(second.acquire());
    // Starts as true, so only a refusal inside the thread can turn it false.
    bool other_thread = true;
    std::thread([&] {
        collector::RunLock own;
        other_thread = own.acquire();
    }).join();
    EXPECT_FALSE(other_thread);

    first.release();
    EXPECT_TRUE(second.acquire());
}

TEST(RunLock, AnotherProcessIsRefusedUntilTheHolderIsKilled)
{
    test_support::TempHome home;
    auto holder = test_support::start_self("hold-run-lock", {platform::path_to_utf8(home.path())});
    ASSERT_TRUE(test_support::wait_for_output(holder, "held"));

    collector::RunLock lock;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.acquire());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "never waits";

    holder.kill();
    // Waiting makes sure that the process is gone, and its lock with it, before the next acquire.
    holder.wait();
    EXPECT_TRUE(lock.acquire());
    EXPECT_EQ(std::filesystem::file_size(home.settings().run_lock), 0u);
}

TEST(RunLock, TheFileStaysEmptyAndInPlaceAfterManyRuns)
{
    test_support::TempHome home;
    for (int run = 0; run < 20; ++run) {
        collector::RunLock lock;
        ASSERT_TRUE(lock.acquire());
        lock.release();
    }
    EXPECT_TRUE(std::filesystem::exists(home.settings().run_lock));
    EXPECT_EQ(std::filesystem::file_size(home.settings().run_lock), 0u);
}

TEST(RunLock, ReleaseWithoutAcquireDoesNothing)
{
    test_support::TempHome home;
    collector::RunLock never;
    never.release();
    never.release();
    EXPECT_FALSE(std::filesystem::exists(home.settings().run_lock));
}

TEST(RunLock, AHomeThatCannotBeMadeIsAFileSystemError)
{
    test_support::TempHome home;
    // A file at the home's path makes creating the folder fail.
    test_support::write_file(home.path(), "a file, not a folder");
    collector::RunLock lock;
    EXPECT_THROW(lock.acquire(), std::filesystem::filesystem_error);
}

} // namespace
