#include <gtest/gtest.h>

#include "collector/activity_log.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using test_support::read_file;
using test_support::write_file;

class ActivityLog : public ::testing::Test
{
protected:
    test_support::TempHome home;
    test_support::VirtualTime time; // 2025-03-04 09:00:00 in Korea

    std::filesystem::path log() const { return home.settings().log_path; }
    std::filesystem::path older() const { return home.settings().log_dir / "collector.log.1"; }
    std::string line(std::string_view stamp, std::string_view text) const
    {
        return std::string(stamp) + " " + std::string(text) + std::string(platform::line_break());
    }
};

TEST_F(ActivityLog, FirstLineCreatesTheFolderAndTheFile)
{
    ASSERT_FALSE(std::filesystem::exists(home.path()));
    time.clock.advance(std::chrono::seconds(12));
    collector::logline("연결됨 — 사무실 PC (https://agent.norvell.example)");
    EXPECT_EQ(read_file(log()), line("2025-03-04 09:00:12", "연결됨 — 사무실 PC (https://agent.norvell.example)"));
}

TEST_F(ActivityLog, LinesAreAppended)
{
    collector::logline("첫 줄");
    time.clock.advance(std::chrono::hours(15) + std::chrono::minutes(1));
    collector::logline("둘째 줄");
    EXPECT_EQ(read_file(log()), line("2025-03-04 09:00:00", "첫 줄") + line("2025-03-05 00:01:00", "둘째 줄"));
}

TEST_F(ActivityLog, EveryTextTakesExactlyOneLine)
{
    // Texts from outside (a server message, a label, an address) cannot forge a line of their own.
    struct Case
    {
        std::string text;
        std::string written;
    } cases[] = {
        {"[ok] 수집 완료\n2026-01-01 09:00:00 [ok] 가짜 줄", "[ok] 수집 완료 | 2026-01-01 09:00:00 [ok] 가짜 줄"},
        {"a\r\nb\rc\nd", "a | b | c | d"},
        {"vt\vff\fu1c\x1cu1d\x1du1e\x1e", "vt | ff | u1c | u1d | u1e | "},
        {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel | ls | ps | "},
        {"tab\tesc\x1b[31mnul" + std::string(1, '\0') + "del\x7F" + "c1\xC2\x9B", "tab esc [31mnul del c1 "},
        {"한글 · — ‥ \xE2\x80\xA7 \xC2\xA0 ok", "한글 · — ‥ \xE2\x80\xA7 \xC2\xA0 ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove(log());
        collector::logline(c.text);
        EXPECT_EQ(read_file(log()), line("2025-03-04 09:00:00", c.written));
    }
}

TEST_F(ActivityLog, RotatesOnlyWhenLargerThanTheCap)
{
    struct Case
    {
        std::uintmax_t size;
        bool rotated;
    } cases[] = {{collector::LOG_CAP, false}, {collector::LOG_CAP + 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::filesystem::remove_all(home.settings().log_dir);
        write_file(older(), "old generation\n");
        std::string existing(c.size, 'x');
        write_file(log(), existing);

        collector::logline("다음 줄");
        if (c.rotated) {
            EXPECT_EQ(read_file(older()), existing) << "rotation replaces the older generation";
            EXPECT_EQ(read_file(log()), line("2025-03-04 09:00:00", "다음 줄"));
        } else {
            EXPECT_EQ(read_file(older()), "old generation\n");
            EXPECT_EQ(read_file(log()), existing + line("2025-03-04 09:00:00", "다음 줄"));
        }
    }
}

TEST_F(ActivityLog, AnUnwritableHomeLosesTheLineQuietly)
{
    // A file where the home folder should be: no folder can be made below it, even for root.
    write_file(home.path(), "a file, not a folder");
    collector::logline("잃어버릴 줄");
    EXPECT_EQ(read_file(home.path()), "a file, not a folder");
}

TEST_F(ActivityLog, ALogPathThatIsAFolderLosesTheLineQuietly)
{
    std::filesystem::create_directories(log() / "blocked");
    collector::logline("잃어버릴 줄");
    EXPECT_TRUE(std::filesystem::is_directory(log() / "blocked"));
}

} // namespace
