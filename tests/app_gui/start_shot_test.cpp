/*
 * Runs the built program as a child process with "--shot" and judges it from outside: by its exit
 * code, its exact output and the PNG it leaves. Each test builds arguments and environment pairs,
 * passes them through the fixture's shot(), and compares the output with line_for(); several then
 * open the picture and sample its pixels. Settings reach the child by environment alone, so the
 * tests share no state with it except the files in the fixture's folder and, in one test, a named
 * mutex held by the test process.
 */
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include "app_gui/start.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "vornak/vornak.hpp"

namespace {

using test_support::ProgramOptions;

// The built program in snapshot mode, as a tester at a screenless machine runs it.
class Snapshot : public testing::Test
{
protected:
    // The caller's pairs are appended after the defaults, so a name can occur twice, and the tests
    // count on the later one winning: with QT_SCALE_FACTOR given as 1 and then 1.25, an 800 × 600
    // window must come out as 1000 × 750.
    platform::ChildResult shot(const std::vector<std::string>& args,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env = {})
    {
        ProgramOptions options(home);
        options.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"QT_SCALE_FACTOR", "1"}, {"SHOT_DELAY_MS", "200"}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        return test_support::run_program(test_support::built_program(), args, options);
    }

    // The whole expected output, with the platform's line break. The tests compare it for
    // equality, so a further line printed by the program fails them too.
    static std::string line_for(const std::string& size, const std::filesystem::path& path)
    {
        return "shot ok=1 size=" + size + " -> " + platform::path_to_utf8(path) + std::string(platform::line_break());
    }

    // Must stay declared before home, whose initialiser reads dir.path(); members are initialised
    // in the order of declaration.
    test_support::TempDir dir;
    std::filesystem::path home = dir.path() / "home";
};

// A drawn window, not a black or empty picture: the background colour shows around the cards,
// and the texts and frames give it many colours.
void expect_window_picture(const std::filesystem::path& file, std::optional<QSize> size)
{
    // Going through UTF-16 keeps a Korean file name whole whatever the narrow encoding of the
    // system is.
    QImage picture(QString::fromStdU16String(file.u16string()));
    // A failed ASSERT leaves this helper only; the calling test runs on after it.
    ASSERT_FALSE(picture.isNull()) << file;
    if (size) {
        EXPECT_EQ(picture.size(), *size);
    }
    // Every fifth pixel in both directions is enough: 1040 × 678 gives 208 × 136 = 28288 samples,
    // so at least 2829 must be background and at most 2828 may be black.
    int background = 0;
    int black = 0;
    int samples = 0;
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 5)
        for (int x = 0; x < picture.width(); x += 5, ++samples) {
            QColor colour = picture.pixelColor(x, y);
            background += colour == QColor(vornak::BG);
            black += colour == QColor(Qt::black);
            colours.insert(colour.rgb());
        }
    // Multiplying the count compares with a tenth of the samples without the rounding of an
    // integer division.
    EXPECT_GT(background * 10, samples) << "the window's background shows";
    EXPECT_LT(black * 10, samples) << "no black picture";
    EXPECT_GT(colours.size(), 50u) << "texts and frames are drawn";
}

TEST_F(Snapshot, WritesThePictureOfTheGivenSizeAndSaysSo)
{
    // The name has Hangul and a space, so it must survive the argument list, the writing of the
    // file and the printed line.
    auto file = dir.path() / "창 그림.png";
    auto result = shot({"--shot", platform::path_to_utf8(file)}, {{"SHOT_SIZE", "1040x678"}, {"SHOT_POS", "0,0"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, line_for("(1040, 678)", file));
    expect_window_picture(file, QSize(1040, 678));
}

TEST_F(Snapshot, CountsDevicePixelsAtAScaledDisplay)
{
    auto file = dir.path() / "scaled.png";
    auto result =
        shot({"--shot", platform::path_to_utf8(file)}, {{"SHOT_SIZE", "800x600"}, {"QT_SCALE_FACTOR", "1.25"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, line_for("(1000, 750)", file));
    expect_window_picture(file, QSize(1000, 750));
}

// The worked examples of the size rule on screens of that size and display scaling, as the program
// reads them from the toolkit: the picture is the window in device pixels.
TEST_F(Snapshot, SizesTheWindowForTheScreenAndItsScaling)
{
    // The path list separator tells a Windows build from the others at run time.
    if (platform::path_list_separator() == ";")
        GTEST_SKIP() << "the Windows Qt's offscreen platform does not start with a screen file (ends at once under "
                        "Wine); the Linux run shows these sizes";
    struct Case
    {
        int width, height;
        const char* scale;
        const char* size;
    };
    // Width and height are the screen's, the last column the picture's in device pixels. Halves
    // round up: 774 × 1.25 = 967.5 gives 968, and 813 × 1.5 = 1219.5 gives 1220.
    const Case cases[] = {
        {1366, 768, "1", "(1040, 678)"},
        {1920, 1080, "1.25", "(1300, 968)"}, // 1040 × 774 logical
        {1280, 720, "1.5", "(1220, 585)"},   // 813 × 390 logical
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto screen = dir.path() / "screen.json";
        // The stream is a temporary, closed at the end of this statement, so the screen file is
        // complete before the child starts. Each round overwrites it.
        std::ofstream(screen) << "{\"screens\": [{\"name\": \"s\", \"x\": 0, \"y\": 0, \"width\": " << c.width
                              << ", \"height\": " << c.height << ", \"logicalDpi\": 96, \"dpr\": 1}]}";
        auto file = dir.path() / "sized.png";
        // No SHOT_SIZE here, so the size follows from the screen and its scaling.
        auto result = shot({"--shot", platform::path_to_utf8(file)},
                           {{"QT_QPA_PLATFORM", "offscreen:configfile=" + platform::path_to_utf8(screen)},
                            {"QT_SCALE_FACTOR", c.scale}});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, line_for(c.size, file));
    }
}

// A misformed SHOT_SIZE falls back to the normal size and still exits with 0, unlike a misformed
// SHOT_POS or SHOT_DELAY_MS, which ends the program with 1.
TEST_F(Snapshot, WithoutAPathWritesWindowPngInHomeAndIgnoresAMisformedSize)
{
    // Qt's offscreen screen is 800 × 800: the normal size is 760 × 710.
    auto result = shot({"--shot"}, {{"SHOT_SIZE", "1280x720x1"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, line_for("(760, 710)", home / "window.png"));
    expect_window_picture(home / "window.png", QSize(760, 710));
}

TEST_F(Snapshot, IsMadeWhileTheNormalWindowIsOpen)
{
    auto window = platform::NamedMutex::create(collector::WINDOW_MUTEX);
    // Without the mutex the snapshot would succeed for the wrong reason, as no window would seem
    // to be open.
    ASSERT_TRUE(window.handle.valid());
    auto file = dir.path() / "beside.png";
    auto result = shot({"--shot", platform::path_to_utf8(file)}, {{"SHOT_SIZE", "640x480"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, line_for("(640, 480)", file));
}

// The system's own window and capture: PrintWindow under Wine (which needs the window's answer to
// WM_PRINTCLIENT), the toolkit's grab of an X window on Linux.
TEST_F(Snapshot, OfTheSystemsOwnWindowIsDrawn)
{
    const QString name = QGuiApplication::platformName();
    if (name == QStringLiteral("offscreen"))
        GTEST_SKIP() << "needs a display: the Xvfb runs make this snapshot";
    auto file = dir.path() / "native.png";
    auto result = shot({"--shot", platform::path_to_utf8(file)}, {{"QT_QPA_PLATFORM", name.toStdString()},
                                                                  {"SHOT_SIZE", "800x600"},
                                                                  {"SHOT_POS", "0,0"},
                                                                  {"SHOT_DELAY_MS", "1500"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    ASSERT_EQ(result.out.rfind("shot ok=1 size=(", 0), 0u) << result.out;
    QImage picture(QString::fromStdU16String(file.u16string()));
    // The frame's caption and border, where the system draws them, come on top of the window's size.
    EXPECT_GE(picture.width(), 800);
    EXPECT_GE(picture.height(), 600);
    // The size is not known beforehand, so the printed one is held against the file's own.
    EXPECT_EQ(result.out,
              line_for("(" + std::to_string(picture.width()) + ", " + std::to_string(picture.height()) + ")", file));
    expect_window_picture(file, std::nullopt);
    // Kept to look at, as the real-window test keeps its screenshots.
    if (auto folder = platform::env("ZELVANE_WINDOW_TEST_SHOTS"); folder && !folder->empty()) {
        auto kept = platform::path_from_utf8(*folder) / ("shot-" + name.toStdString() + ".png");
        std::error_code ignored;
        // copy_file refuses an existing target by default, so an earlier run's picture goes first.
        // Errors are ignored: keeping the picture is no part of the test.
        std::filesystem::remove(kept, ignored);
        std::filesystem::copy_file(file, kept, ignored);
    }
}

// The program must not make the missing folder: it ends with 1, prints no success line and gives
// the reason on the error output.
TEST_F(Snapshot, APictureThatCannotBeWrittenEndsWithOne)
{
    auto file = dir.path() / "no such folder" / "window.png";
    auto result = shot({"--shot", platform::path_to_utf8(file)});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out.find("shot ok="), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("그림 파일을 쓰지 못했습니다"), std::string::npos) << result.err;
}

TEST_F(Snapshot, RefusesUnusableSettingsWithAKoreanMessage)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string message;
    };
    auto png = platform::path_to_utf8(dir.path() / "never.png");
    // The position wants a comma, the delay a whole number and the file name the ending .png; each
    // case breaks one of these.
    const Case cases[] = {
        {{"--shot", png}, {{"SHOT_POS", "10;20"}}, "SHOT_POS 값이 올바르지 않습니다."},
        {{"--shot", png}, {{"SHOT_DELAY_MS", "1.5"}}, "SHOT_DELAY_MS 값이 올바르지 않습니다."},
        {{"--shot", platform::path_to_utf8(dir.path() / "never.bmp")}, {}, "그림 파일 이름은 .png로 끝나야 합니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto result = shot(c.args, c.env);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A refusal must come before anything is written, so neither name may exist after the cases.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.png"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.bmp"));
}

} // namespace
