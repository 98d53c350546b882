/*
 * Checks the start-up's rules on plain values, without making a window: the window's size and
 * place, the snapshot settings, the crop frame and the title. The snapshot parsers are tested one
 * by one and then together through shot_settings, which takes its arguments, home folder and
 * environment lookup as parameters, so no real variable is read. Malformed input has two outcomes
 * that must stay apart: some is ignored and gives nullopt, some throws ShotSettingError.
 */
#include <gtest/gtest.h>

#include "app_gui/start.hpp"
#include "release_info/release_info.hpp"

namespace {

using app_gui::Pair;

// Sizes are logical and places are in screen pixels. For 1920x1080 at 1.25 the logical height is
// 864, less 90 gives 774. The width 1040 covers 1300 pixels, so x is (1920 - 1300) / 2 = 310. The
// y value lies 20 logical units above the centre: 56.25 - 25 = 31.25, cut to 31.
TEST(RootGeometry, FollowsTheScreenAndItsScaling)
{
    struct Case
    {
        int w, h;
        double s;
        app_gui::RootGeometry want;
    };
    // The third row is the narrow case: 1280 / 1.5 is 853, less 40 gives 813. That is under the
    // usual minimum of 980, so the minimum width shrinks with it; otherwise the window couldn't
    // have its own size.
    const Case cases[] = {
        {1366, 768, 1.0, {1040, 678, 163, 25, 980, 600}},
        {1920, 1080, 1.25, {1040, 774, 310, 31, 980, 600}},
        {1280, 720, 1.5, {813, 390, 30, 37, 813, 390}},
        // Logical height below 690: screen height − 90, and the minimum height follows it.
        {1024, 600, 1.0, {984, 510, 20, 25, 980, 510}},
        {1280, 800, 1.25, {984, 550, 25, 31, 980, 550}},
        // A large screen keeps the largest size; an unreadable scaling counts as 1.
        {2560, 1440, 1.0, {1040, 800, 760, 300, 980, 600}},
        {1366, 768, 0.0, {1040, 678, 163, 25, 980, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " @" << c.s);
        auto g = app_gui::root_geometry(c.w, c.h, c.s);
        EXPECT_EQ(std::tuple(g.width, g.height, g.x, g.y, g.min_width, g.min_height),
                  std::tuple(c.want.width, c.want.height, c.want.x, c.want.y, c.want.min_width, c.want.min_height));
    }
}

TEST(RootGeometry, SnapshotSizeAndPlaceReplaceTheComputedOnes)
{
    auto sized = app_gui::root_geometry(1920, 1080, 1.25, Pair{1280, 720});
    // The requested size is centred by the same rule: 1280 at 1.25 covers 1600 pixels, so x is
    // (1920 - 1600) / 2 = 160, and y is (1080 - 900) / 2 - 25 = 65.
    EXPECT_EQ(std::tuple(sized.width, sized.height, sized.x, sized.y), std::tuple(1280, 720, 160, 65));
    EXPECT_EQ(std::pair(sized.min_width, sized.min_height), std::pair(980, 600));
    // A given place is used as it stands, even when negative, and the minimum drops to a requested
    // size that is smaller.
    auto small = app_gui::root_geometry(1366, 768, 1.0, Pair{640, 480}, Pair{-10, 5});
    EXPECT_EQ(std::tuple(small.width, small.height, small.x, small.y), std::tuple(640, 480, -10, 5));
    EXPECT_EQ(std::pair(small.min_width, small.min_height), std::pair(640, 480));
}

TEST(ShotSettings, SizeIsTakenOnlyInItsExactForm)
{
    EXPECT_EQ(app_gui::parse_shot_size("1280x720"), Pair(1280, 720));
    EXPECT_EQ(app_gui::parse_shot_size("800x600"), Pair(800, 600));
    // Each side needs three or four ASCII digits around a small x, so 80 is too short and 12800
    // too long. A wrong size is ignored, unlike a wrong position or delay, which throws.
    for (std::string_view ignored : {"12800x720", "1280x720x1", "80x600", "1280X720", " 1280x720", "1280x720 ", "", "x",
                                     "1280x", "+128x720", "１２８０x720"}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(app_gui::parse_shot_size(ignored), std::nullopt);
    }
}

TEST(ShotSettings, PositionAndDelayMustBeWholeNumbers)
{
    // Empty counts as not set: no position, and the default delay of 6000 ms below.
    EXPECT_EQ(app_gui::parse_shot_pos(""), std::nullopt);
    EXPECT_EQ(app_gui::parse_shot_pos("10,20"), Pair(10, 20));
    EXPECT_EQ(app_gui::parse_shot_pos("-1920,0"), Pair(-1920, 0));
    // Negative coordinates are valid, as on a screen left of the main one, but spaces, fractions,
    // extra parts and numbers too large for an int are refused.
    for (std::string_view bad : {"10", "10,", ",5", "a,b", "1.5,2", "10, 20", "10,20,30", "99999999999,1", "--1,2"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(app_gui::parse_shot_pos(bad), app_gui::ShotSettingError);
    }
    EXPECT_EQ(app_gui::parse_shot_delay(""), 6000);
    EXPECT_EQ(app_gui::parse_shot_delay("0"), 0);
    EXPECT_EQ(app_gui::parse_shot_delay("250"), 250);
    // 86400001 is one millisecond more than a day.
    for (std::string_view bad : {"-1", "1.5", "abc", " 250", "99999999999", "86400001"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(app_gui::parse_shot_delay(bad), app_gui::ShotSettingError);
    }
    try {
        app_gui::parse_shot_delay("soon");
        FAIL();
    } catch (const app_gui::ShotSettingError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "SHOT_DELAY_MS 값이 올바르지 않습니다. 밀리초를 0 이상의 정수로 적어 주세요 (예: 6000).");
    }
}

TEST(ShotSettings, PathFollowsTheFlagOrIsWindowPngInHome)
{
    std::map<std::string, std::string> vars;
    // Looks the variables up by reference, so each new assignment to vars below is seen by the
    // next call.
    auto env = [&vars](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
    const std::filesystem::path home = "/home/op/zelvane";
    EXPECT_EQ(app_gui::shot_settings({}, home, env), std::nullopt) << "no snapshot without --shot";
    // The bad position would throw if it were parsed, so this also shows that the variables aren't
    // read without the flag.
    vars = {{"SHOT_SIZE", "1280x720"}, {"SHOT_POS", "bad"}};
    EXPECT_EQ(app_gui::shot_settings({}, home, env), std::nullopt) << "the variables mean nothing outside it";

    vars = {{"SHOT_SIZE", "1280x720"}, {"SHOT_POS", "5,6"}, {"SHOT_DELAY_MS", "100"}};
    auto last = app_gui::shot_settings({"--shot"}, home, env);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path, home / "window.png");
    EXPECT_EQ(last->size, Pair(1280, 720));
    EXPECT_EQ(last->pos, Pair(5, 6));
    EXPECT_EQ(last->delay_ms, 100);

    vars.clear();
    // The argument right after the flag is the path, and its ending may be in capitals.
    auto given = app_gui::shot_settings({"--shot", "out/창.PNG", "--run"}, home, env);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->shown_path, "out/창.PNG");
    EXPECT_EQ(given->size, std::nullopt);
    EXPECT_EQ(given->delay_ms, 6000);

    // Whatever follows the flag is taken as the path, even another flag or an empty string, and is
    // refused unless it ends in .png. The default path applies only when nothing follows.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--shot", "window.jpg"}, {"--shot", "--run"}, {"--shot", "png"}, {"--shot", ""}}) {
        SCOPED_TRACE(args[1]);
        EXPECT_THROW(app_gui::shot_settings(args, home, env), app_gui::ShotSettingError);
    }
}

// A box is left, top, right, bottom, with the right and bottom edges exclusive: right may equal
// the width 100, but 101 is outside. Empty and reversed boxes are refused too, and a refused box
// gives nullopt instead of being trimmed to fit.
TEST(CropBox, KeepsOnlyAVisibleFrameInsideThePicture)
{
    using Box = std::array<int, 4>;
    EXPECT_EQ(app_gui::crop_box(Box{7, 0, 1047, 685}, 1054, 692), Box({7, 0, 1047, 685}));
    EXPECT_EQ(app_gui::crop_box(Box{0, 0, 100, 50}, 100, 50), Box({0, 0, 100, 50}));
    for (const Box& outside :
         {Box{-1, 0, 100, 50}, Box{0, 0, 101, 50}, Box{0, 0, 100, 51}, Box{10, 0, 10, 50}, Box{0, 30, 100, 20}}) {
        SCOPED_TRACE(testing::PrintToString(outside));
        EXPECT_EQ(app_gui::crop_box(outside, 100, 50), std::nullopt);
    }
    EXPECT_EQ(app_gui::crop_box(std::nullopt, 100, 50), std::nullopt);
}

TEST(WindowTitle, IsTheNameAndTheVersion)
{
    EXPECT_EQ(app_gui::window_title(), "Zelvane 프로모션 수집기 v" + std::string(release_info::VERSION));
}

} // namespace
