/*
 * Pins the kit's design values: the token and metric lists, the two palettes, colour interpolation
 * and the match with the icon's own palette. The palette is process-wide state that use() changes
 * in place. The test that switches it therefore ends on burgundy, which the icon comparison relies
 * on.
 */
#include <gtest/gtest.h>

#include "icon_maker/icon_palette.hpp"
#include "vornak/vornak.hpp"

namespace {

TEST(Tokens, CanonicalListsHaveTheirFixedShape)
{
    EXPECT_EQ(vornak::CANON_TOKENS.size(), 32u);
    EXPECT_EQ(std::find(vornak::CANON_TOKENS.begin(), vornak::CANON_TOKENS.end(), "RIM"), vornak::CANON_TOKENS.end());
    EXPECT_EQ(vornak::CANON_TOKENS.front(), "BG");
    EXPECT_EQ(vornak::CANON_TOKENS.back(), "AMBER_EDGE");
    for (auto name : vornak::CANON_TOKENS)
        EXPECT_TRUE(vornak::token(name).startsWith(u'#')) << name;
    // RIM can be looked up by name although the list above leaves it out.
    EXPECT_EQ(vornak::token("RIM"), "#B24654");
    EXPECT_THROW(vornak::token("NOPE"), std::invalid_argument);

    ASSERT_EQ(vornak::CANON_METRICS.size(), 9u);
    EXPECT_EQ(vornak::CANON_METRICS.front().name, "GUTTER");
    EXPECT_EQ(vornak::CANON_METRICS[7].name, "GAP_CARD");
    EXPECT_EQ(vornak::CANON_METRICS[7].value, 19);
    EXPECT_EQ(vornak::CANON_METRICS.back().name, "HDR_H");
    EXPECT_EQ(vornak::CANON_METRICS.back().value, 72);
    // Caption colours keep red in the lowest byte, as a Windows COLORREF does: 0x000D0B0B is
    // #0B0B0D.
    EXPECT_EQ(vornak::CAPTION_BG, 0x000D0B0Bu);
    EXPECT_EQ(vornak::CAPTION_BD, 0x005C89A8u);
}

TEST(Tokens, APaletteSwitchReplacesTheAccentValuesOnly)
{
    // Copies taken before the switch, because use() overwrites the variables themselves.
    const QString bg = vornak::BG, brass = vornak::BRASS, text = vornak::TEXT, text_2 = vornak::TEXT_2;
    vornak::use("blue");
    EXPECT_EQ(vornak::PALETTE, "blue");
    EXPECT_EQ(vornak::ACCENT, "#1E5599");
    EXPECT_EQ(vornak::ACCENT_2, "#2664B0");
    EXPECT_EQ(vornak::RIM, "#5B93E0");
    EXPECT_EQ(vornak::ROSE, "#AECEF5");
    EXPECT_EQ(vornak::CAPTION_FG, 16314862u);
    EXPECT_EQ(vornak::GLOW_RGB, (std::array<int, 3>{27, 74, 143}));
    EXPECT_EQ(vornak::BG, bg);
    EXPECT_EQ(vornak::BRASS, brass);
    EXPECT_EQ(vornak::TEXT, text);
    EXPECT_EQ(vornak::TEXT_2, text_2);

    // Caught by hand because the message is checked as well; ADD_FAILURE covers the case where
    // nothing is thrown.
    try {
        vornak::use("green");
        ADD_FAILURE() << "an unknown palette was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "모르는 팔레트: green (있는 것: burgundy, blue)");
    }
    // A refused name must leave the previous palette whole, not half replaced.
    EXPECT_EQ(vornak::PALETTE, "blue");
    EXPECT_EQ(vornak::ACCENT, "#1E5599");

    vornak::use("burgundy");
    EXPECT_EQ(vornak::ACCENT, "#6E1423");
    EXPECT_EQ(vornak::CAPTION_FG, 15658228u);
    EXPECT_EQ(vornak::GLOW_RGB, (std::array<int, 3>{122, 22, 40}));
}

TEST(Tokens, InterpolationRoundsHalvesToEvenAndClamps)
{
    // Each channel is interpolated by itself, and a t outside 0 to 1 gives the nearer end colour.
    // In the last case 32.75 becomes 33 (21), 14.75 becomes 15 (0F) and the half 20.5 goes to the
    // even 20 (14).
    struct Case
    {
        const char* a;
        const char* b;
        double t;
        const char* expected;
    } cases[] = {
        {"#000000", "#ffffff", 0.5, "#808080"},                                         // 127.5 -> 128
        {"#000000", "#ffffff", -1, "#000000"},   {"#abcdef", "#000000", -1, "#ABCDEF"}, // the first colour, upper case
        {"#000000", "#ffffff", 2, "#FFFFFF"},    {"000000", "010101", 0.5, "#000000"},  // 0.5 -> 0
        {"#000000", "#030303", 0.5, "#020202"},                                         // 1.5 -> 2
        {"#000000", "#050505", 0.5, "#020202"},                                         // 2.5 -> 2
        {"#281017", "#0B0B0D", 0.25, "#210F14"},                                        // 32.75, 14.75, 20.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b + " " + std::to_string(c.t));
        EXPECT_EQ(vornak::lerp_hex(QString::fromLatin1(c.a), QString::fromLatin1(c.b), c.t),
                  QString::fromLatin1(c.expected));
    }
    // The first has five digits. The second has six characters, but its minus sign would get
    // through a parser that accepts signed numbers.
    EXPECT_THROW(vornak::lerp_hex(u"#12345", u"#000000", 0.5), std::invalid_argument);
    EXPECT_THROW(vornak::lerp_hex(u"#-12345", u"#000000", 0.5), std::invalid_argument);
}

TEST(Tokens, TheIconIsDrawnInTheKitsColours)
{
    // Padding to six digits keeps leading zeros: 0x0B0B0D would otherwise print as #B0B0D and
    // never match.
    auto hex = [](std::uint32_t rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')).toUpper(); };
    EXPECT_EQ(hex(icon_maker::BG), vornak::BG);
    EXPECT_EQ(hex(icon_maker::CARD), vornak::CARD);
    EXPECT_EQ(hex(icon_maker::BRASS), vornak::BRASS);
    EXPECT_EQ(hex(icon_maker::BRASS_EDGE), vornak::BRASS_EDGE);
    EXPECT_EQ(hex(icon_maker::ACCENT), vornak::ACCENT);
    EXPECT_EQ(hex(icon_maker::ACCENT_2), vornak::ACCENT_2);
}

} // namespace
