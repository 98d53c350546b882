/*
 * Checks the platform's file helpers on real files in a temporary folder: replacing, copying over,
 * appending and converting UTF-8 paths. The tests build their inputs with append_to_file and read
 * results back as raw bytes. Missing sources or folders must surface as filesystem_error.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(Files, ReplaceFileMovesOverAnExistingTarget)
{
    test_support::TempDir dir;
    platform::append_to_file(dir / "new.tmp", "new");
    platform::append_to_file(dir / "target.json", "old");
    platform::replace_file(dir / "new.tmp", dir / "target.json");
    EXPECT_EQ(test_support::read_file(dir / "target.json"), "new");
    // The source name must be gone, which tells a move from a copy.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.tmp"));
}

TEST(Files, ReplaceFileWithoutSourceIsAFileSystemError)
{
    test_support::TempDir dir;
    EXPECT_THROW(platform::replace_file(dir / "absent", dir / "target"), std::filesystem::filesystem_error);
}

TEST(Files, CopyOverReplacesAnExistingTargetAndKeepsTheSource)
{
    test_support::TempDir dir;
    platform::append_to_file(dir / "source.ps1", "new");
    platform::copy_over(dir / "source.ps1", dir / "fresh.ps1");
    // The old content is longer than the new, so a copy that did not truncate would leave a tail
    // behind.
    platform::append_to_file(dir / "target.ps1", "older and longer");
    platform::copy_over(dir / "source.ps1", dir / "target.ps1");
    EXPECT_EQ(test_support::read_file(dir / "fresh.ps1"), "new");
    EXPECT_EQ(test_support::read_file(dir / "target.ps1"), "new");
    EXPECT_EQ(test_support::read_file(dir / "source.ps1"), "new");
    EXPECT_THROW(platform::copy_over(dir / "absent", dir / "target.ps1"), std::filesystem::filesystem_error);
}

TEST(Files, AppendCreatesAndAppendsBytesUnchanged)
{
    test_support::TempDir dir;
    auto path = dir / "log.txt";
    platform::append_to_file(path, "첫 줄\n");
    // The length is given because a plain C string would end at the leading NUL.
    platform::append_to_file(path, std::string("\0\r\n", 3));
    // The first line takes 8 bytes, with 3 for each Hangul syllable, and the second append adds 3.
    EXPECT_EQ(test_support::read_file(path), std::string("첫 줄\n\0\r\n", 11));
}

TEST(Files, AppendIntoMissingFolderIsAFileSystemError)
{
    test_support::TempDir dir;
    EXPECT_THROW(platform::append_to_file(dir / "absent" / "log.txt", "x"), std::filesystem::filesystem_error);
}

TEST(Files, Utf8PathsRoundTrip)
{
    test_support::TempDir dir;
    // The emoji lies outside the 16-bit range, so a UTF-16 path needs a surrogate pair for it.
    auto path = dir.path() / platform::path_from_utf8("수집기 🐢.json");
    platform::append_to_file(path, "{}");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(platform::path_to_utf8(path.filename()), "수집기 🐢.json");
}

} // namespace
