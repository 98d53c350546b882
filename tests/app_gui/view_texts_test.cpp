/*
 * Checks the functions that turn stored values into the words, tags and colours of the window,
 * without building a window. Tables of inputs and expected results cover when_text(), line_tag()
 * and the word tables, with unknown values included to pin the fallbacks. The log tail test is the
 * one that needs files: it writes logs into a temporary home and reads them back around the byte
 * limit.
 */
#include <gtest/gtest.h>

#include "app_gui/view.hpp"
#include "support/temp_home.hpp"

namespace {

using app_gui::Json;

TEST(ViewTexts, WhenTextShortFormAndWhatItCannotRead)
{
    struct Case
    {
        // A Json value and not a string, because stored data may also hold null or a number, which
        // must come out as empty text and as its digits.
        Json input;
        const char* shown;
    };
    // What does not parse as a date and time comes back as it is, just trimmed: a 29 February
    // outside a leap year, hour 24, a three-digit hour or a two-digit year.
    const Case cases[] = {
        {"2026-03-14 08:05", "3/14(토) 08:05"},
        {"2025-12-01T23:40:00", "12/1(월) 23:40"},
        {"2026-03-14 08:05:09.123+09:00", "3/14(토) 08:05"}, // past the 19th character is ignored
        {"  2026-3-4 8:5:0 ", "3/4(수) 08:05"},              // one-digit fields, trimmed
        {"2024-02-29 12:00", "2/29(목) 12:00"},
        {"2026-02-29 12:00", "2026-02-29 12:00"}, // no such date
        {"2026-03-14 24:00", "2026-03-14 24:00"},
        {"2026-03-14 008:05", "2026-03-14 008:05"},
        {"26-03-14 08:05", "26-03-14 08:05"},
        {"  어제 저녁 ", "어제 저녁"},
        {"", ""},
        {nullptr, ""},
        {42, "42"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app_gui::when_text(c.input), QString::fromUtf8(c.shown)) << c.input.dump();
}

TEST(ViewTexts, LineTagsInTheirOrder)
{
    // A line can match more than one tag, so the order of the checks counts: the first line has
    // [ok] and a failure count and must be bad. Matching is case-sensitive, as [OK] falls through
    // to dim.
    const std::pair<const char*, const char*> cases[] = {
        {"[ok] 수집 끝 · 실패 2곳", "bad"}, // bad before ok
        {"[timeout] 시간 초과", "bad"},           {"창 작업 오류(run)", "bad"}, {"[problem] 주소 3곳 못 읽음", "warn"},
        {"[unpaired] 연결이 끊겼습니다", "warn"}, {"[ok] 수집 끝", "ok"},       {"연결됨 — 크롤링 PC", "ok"},
        {"예약 등록: 매일 09:00", "ok"},          {"수집 시작", "dim"},         {"[OK] 대문자", "dim"},
    };
    for (const auto& [line, tag] : cases)
        EXPECT_EQ(app_gui::line_tag(line), QString::fromLatin1(tag)) << line;
}

TEST(ViewTexts, WordTablesAndTheirFallbacks)
{
    EXPECT_EQ(app_gui::task_result_word("267011"), QStringLiteral("아직 실행 전"));
    EXPECT_EQ(app_gui::task_result_word("267009"), QStringLiteral("실행 중"));
    EXPECT_EQ(app_gui::task_result_word("2147946720"), QStringLiteral("조건이 안 맞아 못 돎"));
    EXPECT_EQ(app_gui::task_result_word("20"), QStringLiteral("업데이트 helper로 넘김"));
    // A code outside the table is shown after a fixed prefix. An empty code goes the same way and
    // leaves the prefix with its trailing blank.
    EXPECT_EQ(app_gui::task_result_word("42"), QStringLiteral("결과 코드 42"));
    EXPECT_EQ(app_gui::task_result_word(""), QStringLiteral("결과 코드 "));

    EXPECT_EQ(app_gui::status_text("locked").text, QStringLiteral("이 PC에서 이미 수집 중"));
    EXPECT_EQ(app_gui::status_text("timeout").colour, vornak::DANGER);
    // An unknown status is shown as its own name in a neutral colour, so a new status does not
    // vanish from the window.
    EXPECT_EQ(app_gui::status_text("weird").text, QStringLiteral("weird"));
    EXPECT_EQ(app_gui::status_text("weird").colour, vornak::TEXT_2);

    EXPECT_EQ(app_gui::chip_after_run("stopped").text, QStringLiteral("● 준비됨"));
    EXPECT_EQ(app_gui::chip_after_run("error").colour, vornak::DANGER);
    EXPECT_EQ(app_gui::chip_after_run("gone").colour, vornak::WARN);
    EXPECT_EQ(app_gui::chip_after_run("").text, QStringLiteral("● 확인 필요"));
    EXPECT_EQ(app_gui::chip_after_run("").colour, vornak::WARN);

    EXPECT_EQ(app_gui::kind_tag("round"), QStringLiteral("data"));
    EXPECT_EQ(app_gui::kind_tag("fail"), QStringLiteral("bad"));
    EXPECT_EQ(app_gui::kind_tag("other"), QStringLiteral("dim"));

    EXPECT_EQ(app_gui::report_state_word("network_error"), QStringLiteral("연결 실패 · 재시도 대기"));
    EXPECT_EQ(app_gui::report_state_word(""), QStringLiteral("확인 필요"));
}

// The length counts the line break, so a line of 5 is four characters and "\n". It must be at
// least 1, as 0 would wrap around in the unsigned subtraction.
std::string line_of(std::size_t length, char fill)
{
    return std::string(length - 1, fill) + "\n";
}

TEST(ViewTexts, LogTailKeepsTheFirstLineOnlyWhenTheFileIsReadWhole)
{
    test_support::TempHome home;
    const auto& log = home.settings().log_path;
    EXPECT_TRUE(app_gui::log_tail().empty()); // no file

    // 65536 bytes: read whole, the first line stays.
    std::string whole = "2026-03-14 08:05:09 first\n";
    // The first line takes 26 bytes, so this one fills the other 65510 and the file has exactly
    // the size that is still read whole.
    whole += line_of(app_gui::LOG_TAIL_BYTES - whole.size(), 'x');
    ASSERT_EQ(whole.size(), 65536u);
    test_support::write_file(log, whole);
    auto lines = app_gui::log_tail(5);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "2026-03-14 08:05:09 first");

    // One byte more: the read starts one byte in, and that first, cut line goes.
    test_support::write_file(log, "A" + whole);
    lines = app_gui::log_tail(5);
    ASSERT_EQ(lines.size(), 1u);
    // The 27 bytes taken off are the first line's 26 and the line break at the end.
    EXPECT_EQ(lines.front(), std::string(whole.size() - 27, 'x'));

    // Blank lines are skipped, the last n kept in file order, bad bytes replaced.
    test_support::write_file(log, "one\n\n   \ntwo\r\nthree \xff\nfour");
    EXPECT_EQ(app_gui::log_tail(3), (std::vector<std::string>{"two", "three \xEF\xBF\xBD", "four"}));
}

} // namespace
