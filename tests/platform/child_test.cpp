/*
 * Starts this test program again in small named roles and checks what the parent sees of the
 * child: captured output, exit code, kill result and working folder. Each role is a function that
 * writes to its streams and then returns or parks, and start_self launches it by name. A program
 * that cannot be found has to fail at the start call.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

int chatter(const std::vector<std::string>& args)
{
    // Far more than a pipe buffer on both streams: the parent must drain both while waiting.
    std::string line(1000, 'o');
    for (int i = 0; i < 300; ++i) {
        platform::write_stdout(line + "\n");
        platform::write_stderr(line + "\n");
    }
    platform::write_stdout(args.empty() ? "end\n" : args[0] + "\n");
    return 0;
}
ZELVANE_CHILD_ROLE("chatter", chatter);

int sleeper(const std::vector<std::string>&)
{
    platform::write_stdout("asleep\n");
    test_support::park_forever();
    return 0;
}
ZELVANE_CHILD_ROLE("sleeper", sleeper);

TEST(Child, BothStreamsAreCapturedWithoutDeadlock)
{
    auto result = test_support::start_self("chatter", {"끝"}).wait();
    EXPECT_EQ(result.exit_code, 0);
    // Each line is 1000 letters and a newline, so 300 lines give 300300 bytes; the last line adds
    // 4, three for the Hangul syllable and one for the newline.
    EXPECT_EQ(result.out.size(), 300u * 1001u + std::string("끝\n").size());
    EXPECT_EQ(result.err.size(), 300u * 1001u);
}

TEST(Child, DiscardedStreamsLeaveNothingCaptured)
{
    platform::ChildOptions options;
    options.stdout_mode = platform::StreamMode::null_device;
    options.stderr_mode = platform::StreamMode::null_device;
    auto result = test_support::start_self("chatter", {}, options).wait();
    EXPECT_EQ(result.exit_code, 0);
    // The child still writes its lines and "end", so empty results show that the streams were
    // discarded.
    EXPECT_TRUE(result.out.empty());
    EXPECT_TRUE(result.err.empty());
}

TEST(Child, KillEndsARunningChild)
{
    auto child = test_support::start_self("sleeper");
    ASSERT_TRUE(test_support::wait_for_output(child, "asleep"));
    // A zero wait only polls: no value means the child is still running, so the kill below hits a
    // live process.
    EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(0)).has_value());
    child.kill();
    auto result = child.wait();
    EXPECT_TRUE(result.killed);
    EXPECT_NE(result.exit_code, 0);
}

TEST(Child, WorkingFolderIsHonoured)
{
    test_support::TempDir dir;
    platform::ChildOptions options;
    options.working_dir = dir.path();
    auto result = test_support::start_self("print-cwd", {}, options).wait();
    // Both sides are made canonical, as a temporary folder may be reached through a symbolic link.
    EXPECT_EQ(std::filesystem::path(result.out).lexically_normal(),
              std::filesystem::weakly_canonical(dir.path()).lexically_normal());
}

int print_cwd(const std::vector<std::string>&)
{
    platform::write_stdout(platform::path_to_utf8(std::filesystem::weakly_canonical(std::filesystem::current_path())));
    return 0;
}
ZELVANE_CHILD_ROLE("print-cwd", print_cwd);

TEST(Child, MissingProgramIsAnOsError)
{
    test_support::TempDir dir;
    EXPECT_THROW(platform::Child::start(dir / "no-such-program", {}), platform::OsError);
}

} // namespace
