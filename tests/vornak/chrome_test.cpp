/*
 * Checks the window chrome: the header canvas, the two chips with their tooltip, the glow picture
 * and the window styling. Geometry is tested by calling layout_header with a width and a scale,
 * while drawing is tested by grabbing widgets into images and reading pixels. The expected colours
 * come from separate calculations here (gradient and reference_blur), so an error in the kit's own
 * arithmetic shows up as a difference. Tests that draw multiply logical sizes by the screen's
 * scale, since the images are in device pixels.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "kit_support.hpp"

namespace {

// The backdrop's colour of column x of G, by the formula.
QColor gradient(int x, int columns)
{
    // Dividing by columns - 1 makes the last column reach the end colour exactly; the max keeps a
    // single column from dividing by zero. Column 230 of 460 has a = 0.501, which gives (25, 13,
    // 18).
    const int from[3] = {40, 15, 23}, to[3] = {11, 11, 13};
    double a = static_cast<double>(x) / std::max(1, columns - 1);
    int c[3];
    for (int i = 0; i < 3; ++i) {
        // Storing the product in a volatile rounds it to a double before the addition. A fused
        // multiply-add would skip that rounding and could tip a value near a half to the
        // neighbouring integer.
        volatile double product = (to[i] - from[i]) * a;
        c[i] = static_cast<int>(std::nearbyint(from[i] + product));
    }
    return QColor(c[0], c[1], c[2]);
}

TEST(Header, LayoutFollowsTheWidthAtBothScalings)
{
    const auto& fonts = kit_test::fonts();
    QWidget parent;
    auto built = vornak::header(&parent, "수집기", "부제", fonts);
    auto* canvas = built.canvas;

    // 999 and 1000 sit on either side of the switch to the wide layout, where the chips move up
    // beside the title and the subtitle gives up 330 px to them.
    canvas->layout_header(999, 1.0);
    auto g = canvas->geometry();
    EXPECT_TRUE(g.narrow);
    EXPECT_EQ(g.height, 112);
    EXPECT_EQ(g.chip_center_y, 85);
    EXPECT_EQ(g.subtitle_right, 999 - 16);
    canvas->layout_header(1000, 1.0);
    g = canvas->geometry();
    EXPECT_FALSE(g.narrow);
    EXPECT_EQ(g.height, 72);
    EXPECT_EQ(g.chip_center_y, 36);
    EXPECT_EQ(g.subtitle_right, 1000 - 330);
    EXPECT_EQ(g.title, QPoint(16, 36));
    EXPECT_EQ(g.separator_top, 23);
    EXPECT_EQ(g.separator_bottom, 49);
    EXPECT_EQ(g.subtitle.x(), g.separator + 16);

    // The switch scales too: 1000 × 1.25 is 1250. So do the heights, 112 to 140 and 72 to 90.
    canvas->layout_header(1249, 1.25);
    EXPECT_TRUE(canvas->geometry().narrow);
    EXPECT_EQ(canvas->geometry().height, 140);
    canvas->layout_header(1250, 1.25);
    g = canvas->geometry();
    EXPECT_FALSE(g.narrow);
    EXPECT_EQ(g.height, 90);
    EXPECT_EQ(g.title, QPoint(20, 45));
    EXPECT_EQ(canvas->title_font().pixelSize(), 35);
    EXPECT_EQ(canvas->subtitle_font().pixelSize(), 18); // 17.5 to even

    // A very long title still leaves the subtitle some room.
    auto long_one = vornak::header(&parent, QString(200, u'가'), "부제", fonts);
    // The title alone is wider than the canvas, so the space left over would be negative; the wrap
    // width stops at 20 instead.
    long_one.canvas->layout_header(1200, 1.0);
    EXPECT_EQ(long_one.canvas->geometry().subtitle_wrap, 20);
}

TEST(Header, TheBackdropIsTheGradientPerColumnAndIsRebuiltOnlyOnANewSize)
{
    QWidget parent;
    auto* canvas = vornak::header(&parent, "수집기", "", kit_test::fonts()).canvas;
    // Counted from here because making the header may already have built a backdrop. Widths 1500
    // and 1600 add one each, and the repeated 1600 adds none.
    int builds = canvas->backdrop_builds();
    canvas->layout_header(1500, 1.0);
    canvas->layout_header(1600, 1.0);
    canvas->layout_header(1600, 1.0);
    EXPECT_EQ(canvas->backdrop_builds(), builds + 2) << "the same size twice rebuilds once";
    const QImage& picture = canvas->backdrop();
    ASSERT_EQ(picture.size(), QSize(1600, 72));
    // The samples take in both ends and the middle, where a rounding slip or an offset of one
    // column would show.
    for (int x : {0, 1, 77, 229, 230, 400, 459})
        EXPECT_EQ(picture.pixelColor(x, 40), gradient(x, 460)) << x;
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(40, 15, 23));
    EXPECT_EQ(picture.pixelColor(459, 71), QColor(vornak::BG));
    EXPECT_EQ(picture.pixelColor(460, 10), QColor(vornak::BG));
    EXPECT_EQ(picture.pixelColor(1599, 10), QColor(vornak::BG));

    // Narrower than 460 × s: the whole gradient fits the width.
    canvas->layout_header(300, 1.25);
    // 460 × 1.25 is 575, more than the canvas has, so the gradient is squeezed into 300 columns
    // and its end colour lands on x = 299.
    EXPECT_EQ(canvas->backdrop().pixelColor(0, 5), QColor(40, 15, 23));
    EXPECT_EQ(canvas->backdrop().pixelColor(150, 5), gradient(150, 300));
    EXPECT_EQ(canvas->backdrop().pixelColor(299, 5), QColor(11, 11, 13));
    // With one column there is no distance to cover, and the start colour wins.
    canvas->layout_header(1, 1.0);
    ASSERT_EQ(canvas->backdrop().width(), 1);
    EXPECT_EQ(canvas->backdrop().pixelColor(0, 0), QColor(40, 15, 23));
}

TEST(Header, OnScreenTheBackdropAndTheBrassLineAreExactInDevicePixels)
{
    const double s = kit_test::scale();
    QWidget window;
    // Black differs from both the backdrop's end colour (11, 11, 13) and the brass, so an
    // uncovered area cannot pass for either.
    window.setStyleSheet("background: #000000;");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto built = vornak::header(&window, "수집기", "부제", kit_test::fonts());
    layout->addStretch(1);
    window.resize(1200, 140);
    window.show();
    QImage image = kit_test::render(&window);
    auto* canvas = built.canvas;
    ASSERT_EQ(canvas->geometry().height, vornak::px(72, s));
    const int columns = vornak::px(460, s);
    // Bottom rows of the canvas hold nothing but the backdrop.
    const int y = vornak::px(72, s) - 3;
    for (int x : {0, 5, columns / 3, columns / 2, columns - 1, columns + 10})
        EXPECT_EQ(image.pixelColor(x, y), x < columns ? gradient(x, columns) : QColor(vornak::BG)) << x;
    // The brass line under the canvas: one device row.
    int brass = 0;
    // Exactly one matching row means that a fractional scale neither doubled the line nor blended
    // it with its neighbours.
    for (int row = 0; row < image.height(); ++row)
        brass += image.pixelColor(600, row) == QColor(vornak::BRASS_EDGE) ? 1 : 0;
    EXPECT_EQ(brass, 1);
}

TEST(Header, TheHangulTitleIsDrawn)
{
    QWidget window;
    auto built = vornak::header(&window, "프로모션 수집기", "", kit_test::fonts());
    window.resize(1000, 80);
    window.show();
    QImage image = kit_test::render(built.canvas);
    const double s = kit_test::scale();
    // Text pixels lighter than any backdrop colour, inside the title's span.
    int lit = 0;
    // Stopping at the separator keeps its own pixels out of the count. The brightest backdrop
    // colour, (40, 15, 23), has a lightness of about 27, far below the limit of 120.
    for (int x = vornak::px(16, s); x < built.canvas->geometry().separator; ++x)
        for (int y = vornak::px(20, s); y < vornak::px(52, s); ++y)
            lit += image.pixelColor(x, y).lightness() > 120 ? 1 : 0;
    EXPECT_GT(lit, 200);
}

TEST(Chips, SizesStatesAndTheTooltip)
{
    const auto& fonts = kit_test::fonts();
    QWidget window;
    auto built = vornak::header(&window, "수집기", "", fonts);
    int clicked = 0;
    vornak::HeaderChips chips(built.chip_slot, fonts, "1.1.0", [&] { ++clicked; });
    window.resize(1200, 100);
    window.show();
    EXPECT_EQ(chips.status->size(), QSize(124, 30));
    EXPECT_EQ(chips.update->size(), QSize(166, 30));
    // QRect::right() is left + width - 1, so the extra 1 taken off leaves the true gap between the
    // chips.
    EXPECT_EQ(chips.update->geometry().left() - chips.status->geometry().right() - 1, 8);
    EXPECT_EQ(chips.status->text(), "● 준비됨");
    EXPECT_EQ(chips.update->text(), "현재 버전 1.1.0");
    EXPECT_EQ(chips.update_detail, "버전 카드를 누르면 서버에서 새 버전을 확인합니다.");
    const double s = kit_test::scale();
    // The grabbed picture is in device pixels, while the sizes above are logical; both must hold
    // at the screen's scale.
    EXPECT_EQ(kit_test::render(chips.update).size(), QSize(vornak::px(166, s), vornak::px(30, s)));
    // The slot's right-middle point lies 16 px left of the canvas's right edge at y = 36.
    QRect slot = built.chip_slot->geometry();
    EXPECT_NEAR(slot.right() + 1, built.canvas->width() - 16, 1);
    EXPECT_NEAR(slot.center().y(), 36, 1);

    chips.set_status("● 수집 중", vornak::LIVE);
    EXPECT_EQ(chips.status->text(), "● 수집 중");
    // The spaces around the version must be trimmed before it joins the label.
    chips.set_update(QVariantMap{{"update_available", true}, {"latest_version", "  1.2.0 "}});
    EXPECT_EQ(chips.update->text(), "업데이트 있음 1.2.0");
    EXPECT_TRUE(chips.update->styleSheet().contains(vornak::AMBER_BG));
    // Without a version the label must end after the words, with no trailing space.
    chips.set_update(QVariantMap{{"update_available", true}, {"latest_version", ""}});
    EXPECT_EQ(chips.update->text(), "업데이트 있음");
    // A result without update_available counts as up to date, and its version is the one shown.
    chips.set_update(QVariantMap{{"version", "1.1.0"}});
    EXPECT_EQ(chips.update->text(), "✓ 최신 v1.1.0");
    EXPECT_TRUE(chips.update->styleSheet().contains(vornak::SURF_LIVE));
    // No result at all also reads as up to date, and it must clear the details kept from the
    // previous call.
    chips.set_update(std::nullopt);
    EXPECT_EQ(chips.update->text(), "✓ 최신");
    EXPECT_TRUE(chips.info.isEmpty());

    chips.update->click();
    EXPECT_EQ(clicked, 1);

    // Changed after construction on purpose: show_detail has to read the text when it opens the
    // tooltip.
    chips.update_detail = "새 문구";
    chips.show_detail();
    ASSERT_NE(chips.tip, nullptr);
    auto* label = chips.tip->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "새 문구");
    // The point (width, height) lies one pixel past the chip's last one, hence the + 1 on the
    // tooltip's right() to compare like with like.
    QPoint chip_bottom_right = chips.update->mapToGlobal(QPoint(chips.update->width(), chips.update->height()));
    EXPECT_EQ(chips.tip->geometry().right() + 1, chip_bottom_right.x());
    EXPECT_EQ(chips.tip->y(), chip_bottom_right.y() + 6);
    // Showing twice and hiding once must leave no tooltip, so a second show may not stack another
    // on the first.
    chips.show_detail();
    chips.hide_detail();
    EXPECT_EQ(chips.tip, nullptr);

    // Near the left screen edge the tooltip starts at 0.
    window.move(0, 0);
    window.resize(150, 100);
    // The tooltip lines up with the chip's right edge and is wider than the space to the left of
    // it here, so its x would be negative without the clamp.
    built.canvas->layout_header(vornak::px(150, s));
    chips.update_detail = "버전 카드를 누르면 서버에서 새 버전을 확인합니다. 새 버전이 있으면 내려받아 둡니다.";
    chips.show_detail();
    ASSERT_NE(chips.tip, nullptr);
    EXPECT_EQ(chips.tip->x(), 0);
    chips.hide_detail();
}

TEST(Chips, TheTooltipTakesOneLineUpTo360PxWrapsBeyondAndShowsTextAsItIs)
{
    const auto& fonts = kit_test::fonts();
    QWidget window;
    auto built = vornak::header(&window, "수집기", "", fonts);
    vornak::HeaderChips chips(built.chip_slot, fonts, "1.1.0");
    window.resize(1200, 100);
    window.show();
    // The expected widths and line heights are measured in the hint font, so they hold only while
    // the tooltip uses that font.
    QFontMetrics metrics(fonts.f_hint);
    struct Case
    {
        QString text;
        bool one_line;
    };
    const Case cases[] = {
        {QStringLiteral("업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요."), true},
        {QStringLiteral("새 버전(2.0.0 이상)이 필요합니다. 버전 카드를 눌러 주세요."), true},
        {QStringLiteral("버전 카드를 누르면 서버에서 새 버전을 확인합니다. 새 버전이 있으면 내려받아 두고, 다 받으면 "
                        "안전하게 업데이트합니다."),
         false},
        {QStringLiteral("<b style=\"color:#0f0\">굵게</b>"), true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.text.toStdString());
        chips.update_detail = each.text;
        chips.show_detail();
        ASSERT_NE(chips.tip, nullptr);
        auto* label = chips.tip->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        // QLabel guesses the format by default and would turn the <b> case into styled text; plain
        // text keeps the tags visible.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_LE(label->width(), 360);
        int line = metrics.height();
        // A short text must fit its full advance in under two line heights. A long one takes
        // exactly the 360 px limit and grows downward.
        if (each.one_line) {
            EXPECT_GE(label->width(), metrics.horizontalAdvance(each.text));
            EXPECT_LT(label->height(), 2 * line);
        } else {
            EXPECT_EQ(label->width(), 360);
            EXPECT_GE(label->height(), 2 * line);
        }
        // The 1-px outline: the corner pixel is not the fill.
        QImage picture = kit_test::render(chips.tip);
        EXPECT_NE(picture.pixelColor(0, 0), QColor(vornak::CARD));
        EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() - 3), QColor(vornak::CARD));
        chips.hide_detail();
    }
}

// A straightforward 2-D Gaussian of the mask, in double precision, edges extended.
double reference_blur(const QImage& mask, int x, int y, double sigma)
{
    // Beyond three sigmas the weights are negligible. For sigma 34 the radius is 102, so each
    // point sums 205 × 205 samples, which is why a handful of points is compared and not the whole
    // picture.
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    double sum = 0, weight = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            double w = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
            int sx = std::clamp(x + dx, 0, mask.width() - 1), sy = std::clamp(y + dy, 0, mask.height() - 1);
            sum += w * mask.constScanLine(sy)[sx];
            weight += w;
        }
    // Dividing by the weights actually added makes up for the cut-off tails: an even mask comes
    // back unchanged.
    return sum / weight;
}

TEST(Glow, ThePictureIsTheBlurredMaskOverTheBase)
{
    const int w = 460, h = 72;
    QImage glow = vornak::make_glow_image(w, h);
    ASSERT_FALSE(glow.isNull());
    ASSERT_EQ(glow.size(), QSize(w, h));
    // An empty size gives a null image, not an error.
    EXPECT_TRUE(vornak::make_glow_image(0, 10).isNull());

    // The same mask the kit draws, blurred the long way round.
    QImage mask(w, h, QImage::Format_Grayscale8);
    // A new QImage holds uninitialised memory, and the ellipses cover only part of it.
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(135, 135, 135));
        // int() cuts toward zero, so for w = 460 the left edge is -27.6 → -27 and the right one
        // 119.6 → 119. Rounding otherwise would shift the ellipse against the kit's.
        painter.drawEllipse(QRect(QPoint(int(-0.06 * w), int(-1.0 * h)), QPoint(int(0.26 * w), int(0.9 * h))));
        painter.setBrush(QColor(72, 72, 72));
        painter.drawEllipse(QRect(QPoint(int(0.8 * w), int(0.3 * h)), QPoint(int(1.1 * w), int(1.9 * h))));
    }
    const int base[3] = {11, 11, 13};
    for (QPoint at : {QPoint(w / 2, h / 2), QPoint(0, 0), QPoint(w - 1, h - 1), QPoint(60, 10), QPoint(420, 60),
                      QPoint(w / 2, 0)}) {
        double m = reference_blur(mask, at.x(), at.y(), 34.0);
        QColor got = glow.pixelColor(at);
        int channels[3] = {got.red(), got.green(), got.blue()};
        for (int c = 0; c < 3; ++c) {
            // The blurred mask is the glow's opacity out of 255: 0 leaves the base and 255 gives
            // the full glow colour. With m = 51, a glow red of 122 over 11 comes to 33.2.
            double expected = (vornak::GLOW_RGB[static_cast<std::size_t>(c)] * m + base[c] * (255 - m)) / 255;
            // One level of tolerance covers the rounding to 8-bit channels.
            EXPECT_NEAR(channels[c], expected, 1.0) << at.x() << "," << at.y() << " channel " << c;
        }
    }
    // The left glow is stronger than the right one, and both fade toward the middle.
    EXPECT_GT(glow.pixelColor(20, 20).red(), glow.pixelColor(w / 2, h / 2).red());
}

TEST(Chrome, StylingAWindowSetsItsIconAndNeverFails)
{
    QWidget window;
    auto here = std::filesystem::path(QCoreApplication::applicationDirPath().toStdU16String());
    vornak::style_window(&window, here / "icon.ico");
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_EQ(window.windowIcon().availableSizes().size(), 6);
    // A missing icon file and null windows must be tolerated; these calls pass by returning
    // without an exception.
    vornak::style_window(&window, here / "missing.ico");
    vornak::theme_titlebar(nullptr);
    vornak::style_window(nullptr);
    EXPECT_NE(vornak::toolkit_check().find("vornak 32색"), std::string::npos);
}

} // namespace

namespace {

TEST(Chips, TheChipsMayOutliveTheirWindow)
{
    auto* window = new QWidget;
    auto built = vornak::header(window, "수집기", "", kit_test::fonts());
    auto chips = std::make_unique<vornak::HeaderChips>(built.chip_slot, kit_test::fonts(), "1.1.0");
    chips->show_detail();
    // Takes the chip slot and the widgets under it along while the tooltip is open. The chips'
    // destructor then runs with its widgets already gone and must not touch or delete them again;
    // a crash here is the failure.
    delete window;
    chips.reset();
    SUCCEED();
}

} // namespace
