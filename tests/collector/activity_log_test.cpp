#include <set>

#include <gtest/gtest.h>

#include "collector/activity_log.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "platform/test_hooks.hpp"
#include "support/child_roles.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using test_support::read_file;
using test_support::write_file;

// A child that writes `count` numbered lines of about 150 bytes as fast as it can.
int write_log_lines(const std::vector<std::string>& args)
{
    std::string filler(120, 'x');
    for (int i = 0; i < std::stoi(args.at(1)); ++i)
        collector::logline(args.at(0) + "-" + std::to_string(i) + " " + filler);
    return 0;
}
ZELVANE_CHILD_ROLE("log-lines", write_log_lines);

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
    // 09:00:00 plus 15 hours and 1 minute is 00:01:00 on the next day, so the second stamp must
    // change its date too.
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
        // What the log must hold: a line break of any listed kind becomes " | ", with "\r\n"
        // counting as one, while other control characters become a blank. U+2027 and U+00A0 stay,
        // although their UTF-8 bytes begin like those of characters that are replaced.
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
        // The size is judged before the new line is added: a file of exactly LOG_CAP bytes still
        // takes the line and grows past the cap, and only the next size up moves it aside.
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
    // Making a child folder turns the log path itself into a folder that is not empty, so it
    // cannot be opened for appending.
    std::filesystem::create_directories(log() / "blocked");
    collector::logline("잃어버릴 줄");
    EXPECT_TRUE(std::filesystem::is_directory(log() / "blocked"));
}

TEST_F(ActivityLog, WritersRotatingAtOnceNeverReplaceTheOlderGenerationWithAFreshFile)
{
    // Eight processes fill the log past its cap three times over; each rotation must move a full
    // file, never the few lines that another writer had just begun.
    constexpr int WRITERS = 8;
    constexpr int LINES = 1500;
    platform::ChildOptions options;
    options.env = {{"ZELVANE_PROMO_HOME", platform::path_to_utf8(home.path())}};
    std::vector<platform::Child> children;
    for (int i = 0; i < WRITERS; ++i)
        children.push_back(
            test_support::start_self("log-lines", {"w" + std::to_string(i), std::to_string(LINES)}, options));
    for (auto& child : children)
        ASSERT_EQ(child.wait().exit_code, 0);

    EXPECT_GT(std::filesystem::file_size(older()), collector::LOG_CAP);
    // Wine appends of several processes to one file may overlap (an append there is a seek to the
    // end and a write, not one step as on Windows): the lines themselves are checked elsewhere.
    if (platform::test_hooks::under_wine())
        return;
    std::set<std::string> seen;
    for (const auto& file : {older(), log()}) {
        std::string text = read_file(file);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string one = text.substr(start, end - start);
            std::string shown = collector::json_text(collector::Json(one), collector::JsonForm::escaped_flat);
            EXPECT_TRUE(one.ends_with(std::string(120, 'x') + (platform::line_break() == "\n" ? "" : "\r"))) << shown;
            EXPECT_TRUE(seen.insert(one).second) << "twice: " << shown;
        }
        EXPECT_EQ(start, text.size()) << "a cut line at the end of " << file;
    }
}

} // namespace
