#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace {

TEST(DecodeCp949, HangulAsciiAndBadBytes)
{
    struct Case
    {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"", ""},
        {"plain ASCII\r\n", "plain ASCII\r\n"},
        {"\xC7\xD1\xB1\xDB \xBF\xB9\xBE\xE0", "한글 예약"},
        // Outside EUC-KR, in the Unified Hangul Code's extension.
        {"\x8C\x63", "똠"},
        // A lead byte cut off at the end, and one followed by a byte that cannot trail it.
        {"\xC7\xD1\xC7", "한\xEF\xBF\xBD"},
        {"\xC7\x0A"
         "A",
         "\xEF\xBF\xBD\nA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(platform::decode_cp949(c.bytes), c.text);
    }
    // An unassigned last pair: glibc fails having taken both bytes (the decoder then read past the
    // end, found by fuzzing), Windows replaces each byte.
    std::string text = platform::decode_cp949("\xA2\xE8");
    EXPECT_TRUE(text == "\xEF\xBF\xBD" || text == "\xEF\xBF\xBD\xEF\xBF\xBD") << text;
}

} // namespace
