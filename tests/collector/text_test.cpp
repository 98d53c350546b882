/*
 * Pins the text helpers, the time stamp and the random id against fixed tables and values. Cutting
 * and repairing text share one way of counting: a broken UTF-8 part is one character, whether it
 * is being cut or replaced. The clock values are built by hand, so the results do not depend on
 * when or where the tests run.
 */
#include <gtest/gtest.h>

#include "collector/clock.hpp"
#include "collector/text.hpp"

namespace {

TEST(Text, FirstCharsCountsCodePointsAndNeverSplitsOne)
{
    // Two characters of "a🐢b" are five bytes, because the turtle takes four. A count beyond the
    // end gives the whole text.
    struct Case
    {
        std::string text;
        std::size_t count;
        std::string expected;
    } cases[] = {
        {"abc", 2, "ab"},
        {"수집기", 2, "수집"},
        {"a🐢b", 2, "a🐢"},
        {"짧음", 10, "짧음"},
        {"", 3, ""},
        {"abc", 0, ""},
        {"\xE2\x82"
         "ab",
         2,
         "\xE2\x82"
         "a"}, // a bad part is one character, as it is once replaced
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collector::first_chars(c.text, c.count), c.expected);
    }
}

// `count` replacement characters.
std::string fffd(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += "\xEF\xBF\xBD";
    return text;
}

TEST(Text, InvalidUtf8IsReplaced)
{
    // One U+FFFD for each maximal bad part: a byte that starts no sequence, or a lead byte with
    // the continuation bytes that could still have made a valid sequence.
    struct Case
    {
        const char* name;
        // Literals are split after an escape because \x would take a following letter from a to f
        // as another digit. In E0 80 AF the 80 may not follow E0, so each byte is a bad part of
        // its own, whereas E2 82 is a valid beginning and counts once.
        std::string text;
        std::string expected;
    } cases[] = {
        {"valid", "ok 한글", "ok 한글"},
        {"a byte that is never UTF-8",
         "a\xFF"
         "b",
         "a" + fffd(1) + "b"},
        {"overlong /", "\xC0\xAF", fffd(2)},
        {"overlong: E0 takes A0..BF only", "\xE0\x80\xAF", fffd(3)},
        {"a surrogate", "\xED\xA0\x80", fffd(3)},
        {"past U+10FFFF: F4 takes 80..8F only", "\xF4\x90\x80\x80", fffd(4)},
        {"lone continuation bytes", "\x80\xBF", fffd(2)},
        {"cut short at the end", "\xEC\x88", fffd(1)},
        {"cut short, then more", "d\xE2\x82 f\xF0\x9F\x98", "d" + fffd(1) + " f" + fffd(1)},
        {"a cut one before a whole one", "\xF0\x9F\x98\xF0\x9F\x98\x80", fffd(1) + "\xF0\x9F\x98\x80"},
        {"Unicode's own example",
         "a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
    // A whole second still prints ".000".
    EXPECT_EQ(collector::utc_iso(sys_days{year{1999} / 12 / 31} + hours(23) + minutes(59) + seconds(59)),
              "1999-12-31T23:59:59.000+00:00");
}

TEST(Stamps, RandomUuidIsVersion4In32LowerHexDigits)
{
    std::string id = collector::random_uuid_hex();
    // ASSERT stops here on a wrong length, as the indexes 12 and 16 below need the full id.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    // The two top bits of this digit are fixed as 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    EXPECT_NE(collector::random_uuid_hex(), id);
}

} // namespace
