#include <gtest/gtest.h>

#include "collector/collector.hpp"

namespace {

TEST(Text, FirstCharsCountsCodePointsAndNeverSplitsOne)
{
    struct Case
    {
        std::string text;
        std::size_t count;
        std::string expected;
    } cases[] = {
        {"abc", 2, "ab"}, {"수집기", 2, "수집"}, {"a🐢b", 2, "a🐢"}, {"짧음", 10, "짧음"}, {"", 3, ""}, {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collector::first_chars(c.text, c.count), c.expected);
    }
}

TEST(Text, InvalidUtf8IsReplaced)
{
    struct Case
    {
        std::string text;
        std::string expected;
    } cases[] = {
        {"ok 한글", "ok 한글"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xEC\x88", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collector::valid_utf8(c.text), c.expected);
    }
}

} // namespace

namespace {

TEST(Stamps, UtcIsoHasMillisecondsAndTheZeroOffset)
{
    using namespace std::chrono;
    auto when = sys_days{year{2025} / 3 / 4} + hours(0) + minutes(0) + seconds(5) + milliseconds(123);
    EXPECT_EQ(collector::utc_iso(when), "2025-03-04T00:00:05.123+00:00");
    EXPECT_EQ(collector::utc_iso(sys_days{year{1999} / 12 / 31} + hours(23) + minutes(59) + seconds(59)),
              "1999-12-31T23:59:59.000+00:00");
}

TEST(Stamps, RandomUuidIsVersion4In32LowerHexDigits)
{
    std::string id = collector::random_uuid_hex();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    EXPECT_NE(collector::random_uuid_hex(), id);
}

} // namespace
