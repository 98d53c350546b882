/*
 * Runs the self-check of a private copy of the installed program and compares its output row by
 * row. A full check prints eight step rows and then a verdict, and the tests address the rows by
 * index, so the order of the steps matters. Files are removed from the copy only, which leaves the
 * real installation whole for other tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "release_info/release_info.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A copy of the installed layout that the test may break.
class InstalledProbe : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    fs::path home = dir / "home";
    fs::path app = dir / "app";
    // Uses app, so it must be declared after it; nothing exists at this path until SetUp has
    // copied the folder.
    fs::path program = app / test_support::installed_program().filename();

    void SetUp() override
    {
        // The whole folder is copied, because the program's fonts and icon lie in data beside it.
        fs::copy(test_support::installed_program().parent_path(), app, fs::copy_options::recursive);
    }

    platform::ChildResult run(const std::vector<std::string>& args)
    {
        return test_support::run_program(program, args, {home});
    }
};

TEST_F(InstalledProbe, EveryStepPassesAndTheHealthCheckWithTheRunningVersionToo)
{
    auto result = run({"--probe"});
    EXPECT_EQ(result.exit_code, 0) << result.out;
    auto rows = test_support::output_lines(result.out);
    // Stops the test on a wrong count, since the rows are read by index below.
    ASSERT_EQ(rows.size(), 9u) << result.out;
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(rows[i].starts_with("OK   ")) << rows[i];
    EXPECT_EQ(rows[0], "OK   버전 v" + std::string(release_info::VERSION) + " 설치판 · 기록 폴더 " +
                           platform::path_to_utf8(home));
    EXPECT_EQ(rows[6], "OK   글꼴 4개");
    // GoogleTest's regular expressions on Windows have no bracket classes: prefix and suffix.
    EXPECT_TRUE(rows[7].starts_with("OK   화면 부품 Qt 6.")) << rows[7];
    EXPECT_TRUE(rows[7].ends_with(" · vornak 32색")) << rows[7];
    EXPECT_EQ(rows[8], "PROBE OK");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(home)) << "the self-check writes nothing into the home folder";
    // This is a sibling of the home folder, its name with "-config" added, so the check above does
    // not cover it.
    EXPECT_FALSE(fs::exists(platform::path_from_utf8(platform::path_to_utf8(home) + "-config")))
        << "nor a sealing key on a machine that has none yet";

    auto health = run({"--update-health", std::string(release_info::VERSION)});
    EXPECT_EQ(health.exit_code, 0) << health.out;
    EXPECT_EQ(test_support::output_lines(health.out).back(), "PROBE OK");
}

TEST_F(InstalledProbe, AMissingFontFailsItsStepAloneAndTheVerdict)
{
    fs::remove(app / "data" / "fonts" / "Pretendard-Bold.otf");
    auto result = run({"--probe"});
    EXPECT_EQ(result.exit_code, 1);
    auto rows = test_support::output_lines(result.out);
    ASSERT_EQ(rows.size(), 9u) << result.out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i != 6) {
            EXPECT_TRUE(rows[i].starts_with("OK   ")) << rows[i];
        }
    }
    EXPECT_EQ(rows[6], "FAIL 글꼴 — MissingFile: Pretendard-Bold.otf");
    EXPECT_EQ(rows[8], "PROBE FAIL 1 — 글꼴");
    // The version is the right one, so the failure comes from the missing font and not from the
    // argument.
    EXPECT_EQ(run({"--update-health", std::string(release_info::VERSION)}).exit_code, 1);

    // Removals add up: the bold font is still missing from the first part of the test.
    fs::remove(app / "data" / "icon.ico");
    fs::remove(app / "data" / "fonts" / "Pretendard-Regular.otf");
    rows = test_support::output_lines(run({"--probe"}).out);
    ASSERT_EQ(rows.size(), 9u);
    // The regular font is named first although it was removed last, so the list does not follow
    // the order of removal.
    EXPECT_EQ(rows[6], "FAIL 글꼴 — MissingFile: Pretendard-Regular.otf, Pretendard-Bold.otf");
    EXPECT_EQ(rows[7], "FAIL 화면 부품 — MissingFile: icon.ico");
    // The verdict counts failed steps and not files: three files are missing, but only two steps
    // fail.
    EXPECT_EQ(rows[8], "PROBE FAIL 2 — 글꼴, 화면 부품");
}

} // namespace
