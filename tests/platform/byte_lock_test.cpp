/*
 * Checks that a ByteLock on a file excludes other handles, whether they come from the same thread,
 * another thread or another process, and that it becomes free on release or when its holder dies.
 * The cross-process test starts this program again in the hold-byte-lock role and waits for its
 * output before competing for the lock.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::ByteLock;

int hold_byte_lock(const std::vector<std::string>& args)
{
    auto lock = ByteLock::try_acquire(platform::path_from_utf8(args.at(0)));
    platform::write_stdout(lock.held() ? "held\n" : "refused\n");
    // Parking keeps the lock object alive, so the lock is held until the parent kills the process.
    test_support::park_forever();
    return 0;
}
ZELVANE_CHILD_ROLE("hold-byte-lock", hold_byte_lock);

TEST(ByteLock, SecondHandleInThisProcessIsRefusedAtOnce)
{
    test_support::TempDir dir;
    auto first = ByteLock::try_acquire(dir / "run.lock");
    ASSERT_TRUE(first.held());
    EXPECT_FALSE(ByteLock::try_acquire(dir / "run.lock").held());

    // Starts as true so that the check below passes only if the thread really stored a refusal.
    bool other_thread_held = true;
    std::thread([&] { other_thread_held = ByteLock::try_acquire(dir / "run.lock").held(); }).join();
    EXPECT_FALSE(other_thread_held);

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(ByteLock::try_acquire(dir / "run.lock").held());
}

TEST(ByteLock, OtherProcessIsRefusedUntilHolderIsKilled)
{
    test_support::TempDir dir;
    auto path = dir / "run.lock";
    auto holder = test_support::start_self("hold-byte-lock", {platform::path_to_utf8(path)});
    // Without this wait the parent could try the lock before the child has taken it.
    ASSERT_TRUE(test_support::wait_for_output(holder, "held"));

    EXPECT_FALSE(ByteLock::try_acquire(path).held());
    holder.kill();
    // The holder must be gone before the retry, since kill alone need not mean it has ended.
    holder.wait();
    EXPECT_TRUE(ByteLock::try_acquire(path).held());
}

TEST(ByteLock, FileIsCreatedEmptyAndNeverTruncated)
{
    test_support::TempDir dir;
    auto path = dir / "run.lock";
    {
        auto lock = ByteLock::try_acquire(path);
        ASSERT_TRUE(lock.held());
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // One byte of content makes a truncation by the next acquire visible.
    platform::append_to_file(path, "x");
    auto again = ByteLock::try_acquire(path);
    EXPECT_TRUE(again.held());
    EXPECT_EQ(std::filesystem::file_size(path), 1u);
}

TEST(ByteLock, MissingFolderIsAFileSystemError)
{
    test_support::TempDir dir;
    EXPECT_THROW(ByteLock::try_acquire(dir / "absent" / "run.lock"), std::filesystem::filesystem_error);
}

TEST(ByteLock, MovedLockStaysHeldAndReleaseTwiceIsHarmless)
{
    test_support::TempDir dir;
    auto first = ByteLock::try_acquire(dir / "run.lock");
    ByteLock moved = std::move(first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(ByteLock::try_acquire(dir / "run.lock").held());
    moved.release();
    moved.release();
    ByteLock never;
    never.release();
    EXPECT_TRUE(ByteLock::try_acquire(dir / "run.lock").held());
}

} // namespace
