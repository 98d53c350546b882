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
