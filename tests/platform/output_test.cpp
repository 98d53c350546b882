/*
 * Tests where a program's output goes after setup_output, depending on the standard streams it was
 * started with. Each test starts the child role with a path for the out file, waits for it to end,
 * then looks at the captured streams or at the file. Exit code 0 shows that the child got through
 * its writes in each case.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"

namespace {

// Sets up output as the program entry does, then writes on both streams.
int set_up_and_print(const std::vector<std::string>& args)
{
    std::optional<std::filesystem::path> out_file;
    if (!args.empty())
        out_file = platform::path_from_utf8(args[0]);
    platform::setup_output(out_file);
    platform::write_stdout("출력 ✓\n");
    platform::write_stderr("오류 줄\n");
    return 0;
}
ZELVANE_CHILD_ROLE("set-up-and-print", set_up_and_print);

TEST(Output, WithoutStandardStreamsEverythingLandsInTheOutFileAppended)
{
    test_support::TempDir dir;
    auto out = dir / "out.txt";
    // The earlier line must survive in front of the child's two, which shows that the out file is
    // appended to and not truncated.
    platform::append_to_file(out, "before\n");
    platform::ChildOptions options;
    options.stdout_mode = platform::StreamMode::closed;
    options.stderr_mode = platform::StreamMode::closed;
    auto result = test_support::start_self("set-up-and-print", {platform::path_to_utf8(out)}, options).wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(test_support::read_file(out), "before\n출력 ✓\n오류 줄\n");
}

TEST(Output, AnExistingStandardOutputIsKept)
{
    test_support::TempDir dir;
    auto out = dir / "out.txt";
    auto result = test_support::start_self("set-up-and-print", {platform::path_to_utf8(out)}).wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "출력 ✓\n");
    EXPECT_EQ(result.err, "오류 줄\n");
    // With working streams the out file is not even created, although its path was passed.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Output, UnopenableOutFileFallsBackToTheNullDevice)
{
    test_support::TempDir dir;
    platform::ChildOptions options;
    options.stdout_mode = platform::StreamMode::closed;
    options.stderr_mode = platform::StreamMode::closed;
    // The parent folder does not exist, so the file cannot be opened. The child must still end
    // with 0 and must not create the folder to make the path work.
    auto unopenable = dir / "absent-folder" / "out.txt";
    auto result = test_support::start_self("set-up-and-print", {platform::path_to_utf8(unopenable)}, options).wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(unopenable));
}

} // namespace
