/*
 * Checks how font folders are chosen, how files in them are registered, which family wins and what
 * the resulting fonts look like. The folder tests use dummy files and pass their own callback in
 * place of real registration, so they only count calls and sums. The tests on real glyphs go
 * through kit_test::fonts(), whose first call registers the bundled files for the whole process.
 */
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QOperatingSystemVersion>
#include <QRawFont>
#include <QTextLayout>

#include "kit_support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Writes the first `count` names of FONT_FILES as small text files, so `count` must not exceed
// that list. They are not usable fonts and suit only tests that pass their own callback.
void put_fonts(const fs::path& folder, int count = 4)
{
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        std::ofstream(folder / std::string(vornak::FONT_FILES[static_cast<std::size_t>(i)])) << "font";
}

TEST(Fonts, FoldersComeInTheirOrder)
{
    // The expected list holds /app/data/fonts twice: equal folders are kept in their places, not
    // merged.
    vornak::FontPlaces places{true, "/app/data", "/app", "data", "/kit"};
    EXPECT_EQ(vornak::font_folders(places),
              (std::vector<fs::path>{"/app/data/fonts", "/app/fonts", "/app/data/fonts", "/kit/fonts"}));
    places.installed_build = false;
    EXPECT_EQ(vornak::font_folders(places), (std::vector<fs::path>{"/kit/fonts"}));
}

TEST(Fonts, RegistrationStopsAtTheFirstFolderThatYieldsFonts)
{
    test_support::TempDir dir;
    put_fonts(dir / "first");
    put_fonts(dir / "second");
    std::vector<fs::path> seen;
    auto counting = [&](const fs::path& file) {
        seen.push_back(file);
        return 1;
    };
    // The missing folder is passed over, `first` gives 4 files x 1 = 4, and `second` is never
    // visited, which the size of `seen` confirms.
    EXPECT_EQ(vornak::load_bundled_fonts({dir / "missing", dir / "first", dir / "second"}, counting), 4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], dir / "first" / "Pretendard-Regular.otf");
    EXPECT_EQ(seen[3], dir / "first" / "Pretendard-Bold.otf");

    // Running out of folders is an ordinary result of 0, not an error.
    EXPECT_EQ(vornak::load_bundled_fonts({dir / "none", dir / "nothing"}, counting), 0);

    // A folder whose files all fail does not stop the search; a partial folder counts what it has.
    seen.clear();
    put_fonts(dir / "partial", 2);
    // The result sums what the callback returns, not the files: `first` gives 4 x 0, so the search
    // goes on, and `partial` gives 2 x 2 = 4. The callback has then run 4 + 2 = 6 times; reaching
    // `second` would make it 10.
    auto failing_first = [&](const fs::path& file) {
        seen.push_back(file);
        return file.parent_path() == dir / "first" ? 0 : 2;
    };
    EXPECT_EQ(vornak::load_bundled_fonts({dir / "first", dir / "partial", dir / "second"}, failing_first), 4);
    EXPECT_EQ(seen.size(), 6u);

    // An exception from the callback counts as no font and does not reach the caller.
    auto throwing = [](const fs::path&) -> int { throw std::runtime_error("boom"); };
    EXPECT_EQ(vornak::load_bundled_fonts({dir / "first"}, throwing), 0);
}

TEST(Fonts, TheRealFilesRegisterWithQt)
{
    auto here = fs::path(QCoreApplication::applicationDirPath().toStdU16String());
    // This call must come before the family query, because it is what registers the files.
    kit_test::fonts();
    EXPECT_TRUE(QFontDatabase::families().contains("Pretendard"));
    EXPECT_EQ(kit_test::fonts().family, "Pretendard");
    // Registering again is harmless. Windows counts what GDI reports added (Wine reports two per
    // OTF file); elsewhere the count is what Qt took.
    int count = vornak::load_bundled_fonts({here / "fonts"});
    if (QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows)
        EXPECT_GE(count, 4);
    else
        EXPECT_EQ(count, 4);
}

// Position in the list does not decide: Malgun Gothic wins over a Segoe UI listed before it, and
// Pretendard over Pretendard Variable. A lone Segoe UI is still taken, while an empty list and no
// list at all both give Malgun Gothic.
TEST(Fonts, TheFamilyFollowsThePreferenceList)
{
    struct Case
    {
        std::optional<QStringList> families;
        const char* expected;
    } cases[] = {
        {QStringList{"Segoe UI", "Malgun Gothic"}, "Malgun Gothic"},
        {QStringList{"Segoe UI", "맑은 고딕", "Malgun Gothic"}, "맑은 고딕"},
        {QStringList{"Pretendard Variable", "Pretendard"}, "Pretendard"},
        {QStringList{"Segoe UI"}, "Segoe UI"},
        {QStringList{}, "Malgun Gothic"},
        {std::nullopt, "Malgun Gothic"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vornak::pick_font(c.families), QString::fromUtf8(c.expected));
}

TEST(Fonts, TheLadderUsesTheFamilyForSevenAndConsolasForThree)
{
    // The family need not be installed, since QFont::family() returns the requested name and not
    // the one matched.
    vornak::Fonts ladder(QStringLiteral("Some Family"));
    EXPECT_EQ(ladder.family, "Some Family");
    struct Row
    {
        const QFont* font;
        const char* family;
        int size;
        bool bold;
    } rows[] = {{&ladder.f_title, "Some Family", 28, true}, {&ladder.f_section, "Some Family", 20, true},
                {&ladder.f_base, "Some Family", 16, false}, {&ladder.f_btn, "Some Family", 18, true},
                {&ladder.f_hint, "Some Family", 14, false}, {&ladder.f_badge, "Some Family", 13, true},
                {&ladder.f_mono, "Consolas", 13, false},    {&ladder.f_mono_b, "Consolas", 13, true},
                {&ladder.f_mono_lg, "Consolas", 17, true},  {&ladder.f_log, "Some Family", 14, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(row.font->family(), row.family);
        EXPECT_EQ(row.font->pixelSize(), row.size);
        EXPECT_EQ(row.font->weight() == QFont::Bold, row.bold);
    }
}

TEST(Fonts, HangulInTheTitleIsDrawnInPretendardWithoutMissingGlyphs)
{
    const QString title = QStringLiteral("Zelvane 프로모션 수집기 — 블로그 글 모으기");
    QFont font = kit_test::fonts().f_title;
    QTextLayout layout(title, font);
    // Glyph runs exist only after the text has been laid out, so these three calls must precede
    // glyphRuns().
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        // Qt silently borrows glyphs from another family when a font lacks them; the raw font of
        // each run reveals such a substitution.
        EXPECT_EQ(run.rawFont().familyName(), "Pretendard");
        for (quint32 index : run.glyphIndexes()) {
            // Glyph index 0 is the font's own placeholder for a character it does not have.
            EXPECT_NE(index, 0u) << "a missing glyph";
            ++glyphs;
        }
    }
    EXPECT_GE(glyphs, title.size() - 2);
    // Asks the font directly, character by character, so a failure names the code of the character
    // that is absent.
    for (QChar c : title)
        EXPECT_TRUE(QRawFont::fromFont(font).supportsCharacter(c)) << int(c.unicode());
}

} // namespace
