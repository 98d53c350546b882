/*
 * Builds the kit's widgets under a plain parent, renders them to an image and compares sizes,
 * style text and single pixels with the values the kit is meant to have. Widgets are placed in
 * logical pixels, while the rendered image is in device pixels, so probes go through px(value,
 * scale) before they read a colour. Sizes and pixels are read after the parent is shown. Clicks,
 * callbacks, text formats and the log box's scrolling are checked on the live widgets, without a
 * picture.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <QScrollBar>
#include <QVBoxLayout>

#include "kit_support.hpp"

namespace {

// Rows of `image` at column x whose colour is exactly `colour`.
int rows_of(const QImage& image, int x, const QColor& colour)
{
    // The match is exact, so a line smeared over two rows by blending counts as 0, not as 1 or 2.
    // That is what makes the count a test of crispness.
    int rows = 0;
    for (int y = 0; y < image.height(); ++y)
        rows += image.pixelColor(x, y) == colour ? 1 : 0;
    return rows;
}

TEST(Widgets, ALineIsOneDevicePixelWhereverItLies)
{
    // Lines at logical offsets that fall on fractional device rows at 125 %.
    QWidget parent;
    // A flat ground in another colour, so that a brass pixel in the probed column comes from a
    // line.
    parent.setStyleSheet("background: #000000;");
    parent.resize(40, 60);
    std::vector<vornak::Line*> lines;
    // At 1.25 these offsets reach every quarter of a device row: 4 lands on 5.0, 1 on 1.25, 10 on
    // 12.5 and 7 on 8.75. The smallest gap is 3 logical rows, or 3.75 device rows, so correct
    // lines can't touch.
    for (int y : {1, 4, 7, 10, 13, 17, 21, 30, 41, 50}) {
        auto* line = vornak::hline(&parent, vornak::BRASS);
        // The height is the line's own; the test sets the place and width and leaves the thickness
        // to hline.
        line->setGeometry(0, y, 40, line->height());
        lines.push_back(line);
    }
    parent.show();
    QImage image = kit_test::render(&parent);
    // The row counts below mean nothing if the picture came out at another scale, so the test
    // stops here. At 1.25, 60 logical rows are 75 device rows.
    ASSERT_EQ(image.height(), vornak::px(60, kit_test::scale()));
    // Ten offsets, ten rows. A doubled line and a lost one could still add up to ten, which is why
    // the loop below also looks for neighbouring brass rows.
    EXPECT_EQ(rows_of(image, 10, QColor(vornak::BRASS)), 10);
    // No brass row touches another: each line is alone.
    for (int y = 1; y < image.height(); ++y)
        EXPECT_FALSE(image.pixelColor(10, y) == QColor(vornak::BRASS) &&
                     image.pixelColor(10, y - 1) == QColor(vornak::BRASS))
            << y;
    // Without a width the placement gives it; with one it is fixed.
    EXPECT_EQ(vornak::hline(&parent, vornak::BRASS_EDGE, 77)->maximumWidth(), 77);
    EXPECT_EQ(vornak::hline(&parent)->colour(), vornak::BRASS_EDGE);
}

// The buttons stand 60 logical pixels apart, so a probe's y is the button's top plus half its
// height: 26 for the two that are 52 high, 20 for the ghost button's 40.
TEST(Widgets, ButtonsHaveTheirSizesAndFills)
{
    const auto& fonts = kit_test::fonts();
    QWidget parent;
    auto* primary = vornak::primary_button(&parent, "지금 수집", {}, fonts);
    auto* stop = vornak::stop_button(&parent, "멈추기", {}, fonts);
    auto* ghost = vornak::ghost_button(&parent, "폴더 열기", {}, fonts);
    // The primary button alone is given a width; the sizes of the other two are checked below as
    // their own.
    primary->setFixedWidth(200);
    primary->move(0, 0);
    stop->move(0, 60);
    ghost->move(0, 120);
    parent.resize(240, 170);
    parent.show();
    EXPECT_EQ(primary->height(), 52);
    EXPECT_EQ(stop->size(), QSize(126, 52));
    // Nothing above disabled it: a stop button starts out disabled, so the fill probed below is
    // that of its disabled state.
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(ghost->size(), QSize(110, 40));

    const double s = kit_test::scale();
    QImage image = kit_test::render(&parent);
    // Fills at the middle of each button (left of its text), borders at its left edge.
    EXPECT_EQ(image.pixelColor(vornak::px(8, s), vornak::px(26, s)), QColor(vornak::ACCENT));
    EXPECT_EQ(image.pixelColor(vornak::px(6, s), vornak::px(60 + 26, s)), QColor(vornak::CARD_2));
    EXPECT_EQ(image.pixelColor(vornak::px(5, s), vornak::px(120 + 20, s)), QColor(vornak::CARD_2));
    // Column 0 is the outermost device column, so the border must cover it fully to give the exact
    // colour, at a fractional scale too.
    EXPECT_EQ(image.pixelColor(0, vornak::px(26, s)), QColor(vornak::RIM));
    EXPECT_EQ(image.pixelColor(0, vornak::px(120 + 20, s)), QColor(vornak::HAIRLINE_2));
    // The device size of each is its logical size scaled.
    EXPECT_EQ(kit_test::render(stop).size(), QSize(vornak::px(126, s), vornak::px(52, s)));
}

// The brightest pixel of a picture (the text's core), as the sum of its channels.
int brightest(const QImage& image)
{
    // The sum runs from 0 for black to 765 for white, and an image without pixels gives 0. Taking
    // the maximum leaves the softer, blended edges of the letters out of the result.
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor pixel = image.pixelColor(x, y);
            most = std::max(most, pixel.red() + pixel.green() + pixel.blue());
        }
    return most;
}

// Both members of a pair hold the same text and differ in their enabled state alone, so a
// difference between their pictures comes from that state.
TEST(Widgets, DisabledGhostButtonsAndEntriesLookDisabled)
{
    const auto& fonts = kit_test::fonts();
    QWidget parent;
    auto* enabled = vornak::ghost_button(&parent, "예약 풀기", {}, fonts);
    auto* disabled = vornak::ghost_button(&parent, "예약 풀기", {}, fonts);
    disabled->setEnabled(false);
    auto* entry_on = vornak::entry(&parent, fonts);
    auto* entry_off = vornak::entry(&parent, fonts);
    entry_on->setText("12345678");
    entry_off->setText("12345678");
    entry_off->setEnabled(false);
    parent.show();
    // The first pair spells out its type because the loop takes its element type from there; the
    // second pair's bare braces could not be deduced by themselves.
    for (auto [on, off] : {std::pair<QWidget*, QWidget*>{enabled, disabled}, {entry_on, entry_off}}) {
        // The four widgets were not moved and lie over one another at the parent's corner, so each
        // is rendered by itself instead of being cut from a picture of the parent.
        QImage lit = kit_test::render(on), dim = kit_test::render(off);
        // Pictures of different sizes would differ for that reason alone, and the edge probes
        // would not be at the same place.
        ASSERT_EQ(lit.size(), dim.size());
        EXPECT_NE(lit, dim);
        // Muted text: the brightest pixel of the disabled one is darker.
        EXPECT_LT(brightest(dim) + 60, brightest(lit));
        // The quieter border: the middle of the left edge is darker.
        QColor edge_lit = lit.pixelColor(0, lit.height() / 2), edge_dim = dim.pixelColor(0, dim.height() / 2);
        EXPECT_LT(edge_dim.lightness(), edge_lit.lightness());
    }
}

// The pieces are stacked without overlap (0 to 60, 70 to 130, 140 to 176, 180 to 190, 200 to 207),
// so a probe meets one widget. The sub card's middle is 70 + 30 = 100.
TEST(Widgets, CardsEntriesAndProgressFollowTheTable)
{
    const auto& fonts = kit_test::fonts();
    QWidget parent;
    auto* main_card = vornak::card(&parent);
    auto* sub_card = vornak::card(&parent, true);
    main_card->setGeometry(0, 0, 100, 60);
    sub_card->setGeometry(0, 70, 100, 60);
    auto* edit = vornak::entry(&parent, fonts);
    auto* bar = vornak::progress(&parent);
    auto* thin = vornak::progress(&parent, 7);
    edit->move(0, 140);
    bar->setGeometry(0, 180, 100, 10);
    thin->setGeometry(0, 200, 100, 7);
    parent.resize(160, 220);
    parent.show();
    EXPECT_EQ(edit->size(), QSize(140, 36));
    EXPECT_EQ(bar->height(), 10);
    EXPECT_EQ(bar->value(), 0);
    // The radius is half the bar's height in whole pixels: 10 gives 5 and 7 gives 3.
    EXPECT_TRUE(bar->styleSheet().contains("border-radius: 5px"));
    EXPECT_TRUE(thin->styleSheet().contains("border-radius: 3px"));
    EXPECT_TRUE(main_card->styleSheet().contains("border-radius: 12px"));
    EXPECT_TRUE(sub_card->styleSheet().contains("border-radius: 10px"));

    const double s = kit_test::scale();
    QImage image = kit_test::render(&parent);
    EXPECT_EQ(image.pixelColor(vornak::px(50, s), vornak::px(30, s)), QColor(vornak::CARD));
    // Halfway down, the card's edge is straight; near its corners the radius bends the border away
    // from column 0.
    EXPECT_EQ(image.pixelColor(0, vornak::px(30, s)), QColor(vornak::BRASS_EDGE));
    EXPECT_EQ(image.pixelColor(vornak::px(50, s), vornak::px(100, s)), QColor(vornak::CARD_SUB));
    EXPECT_EQ(image.pixelColor(0, vornak::px(100, s)), QColor(vornak::HAIRLINE));
}

TEST(Widgets, SectionHeadersShowTheirBadgeTitleAndTail)
{
    // These cases set out the badge's rule: a number is written with at least two digits after its
    // leading zeros are dropped, so 4 becomes 04, 007 becomes 07 and 123 stays whole. Text that is
    // no number, or empty, comes back as it was.
    EXPECT_EQ(vornak::badge_text("4"), "04");
    EXPECT_EQ(vornak::badge_text("12"), "12");
    EXPECT_EQ(vornak::badge_text("123"), "123");
    EXPECT_EQ(vornak::badge_text("007"), "07");
    EXPECT_EQ(vornak::badge_text("A"), "A");
    EXPECT_EQ(vornak::badge_text(""), "");

    QWidget parent;
    auto* row = vornak::section_header(&parent, "4", "연결", kit_test::fonts());
    row->setGeometry(0, 0, 400, 28);
    parent.resize(400, 28);
    parent.show();
    // The children are found by object name, so renaming one in the kit gives a null pointer here,
    // and the assertion stops the test before it is used.
    auto* badge = row->findChild<QPushButton*>("vornakBadge");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), "04");
    EXPECT_EQ(badge->size(), QSize(30, 26));
    auto* tail = row->findChild<vornak::Line*>("vornakSectionTail");
    ASSERT_NE(tail, nullptr);
    // QRect::right() is the last column inside the rectangle, not the one after it: a 400 wide row
    // with 12 left free ends at 387.
    EXPECT_EQ(tail->geometry().right(), 400 - 12 - 1);
    QImage image = kit_test::render(&parent);
    // Column 380 lies within the tail, whose last column is 387, and must cross it in one device
    // row.
    EXPECT_EQ(rows_of(image, vornak::px(380, kit_test::scale()), QColor(vornak::BRASS_EDGE)), 1);
}

TEST(Widgets, SegmentsRadiosSwitchesAndTheLogBoxWork)
{
    const auto& fonts = kit_test::fonts();
    QWidget parent;
    QString chosen;
    auto* segments = vornak::segmented(&parent, {"매일", "한 번"}, fonts, 42, [&](const QString& v) { chosen = v; });
    EXPECT_EQ(segments->height(), 42);
    // No segment is chosen until a click or a set value, and an empty string says so.
    EXPECT_EQ(segments->value(), "");
    segments->segment(1)->click();
    EXPECT_EQ(chosen, "한 번");
    EXPECT_EQ(segments->value(), "한 번");

    QButtonGroup group;
    int clicks = 0;
    auto* first = vornak::radio(&parent, "첫째", "one", &group, fonts, [&] { ++clicks; });
    // A second radio in the group, never clicked, so that the value read below has to tell the two
    // apart.
    vornak::radio(&parent, "둘째", "two", &group, fonts);
    EXPECT_EQ(vornak::radio_value(&group), "");
    first->click();
    EXPECT_EQ(vornak::radio_value(&group), "one");
    EXPECT_EQ(clicks, 1);

    bool state = false;
    auto* toggle = vornak::switch_(&parent, "자동", fonts, false, [&](bool on) { state = on; });
    toggle->click();
    EXPECT_TRUE(state);

    auto* log = vornak::logbox(&parent, fonts);
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_EQ(log->tag_colour("ts"), vornak::DATA_DIM);
    EXPECT_EQ(log->tag_colour("bad"), vornak::DANGER);
    EXPECT_EQ(log->tag_colour("unknown"), vornak::TEXT_2);
    log->insert("09:00:00 ", "ts");
    log->insert("수집 완료\n", "ok");
    EXPECT_EQ(log->toPlainText(), "09:00:00 수집 완료\n");
    QTextCursor cursor(log->document());
    // The stamp fills positions 0 to 8 and the message starts at 9. A cursor's charFormat is that
    // of the character before it, here the one at 11, which lies well inside the message tagged
    // ok.
    cursor.setPosition(12);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(vornak::LIVE));

    auto* column = vornak::scroll_column(&parent, 300);
    EXPECT_EQ(column->maximumWidth(), 300);
    EXPECT_NE(column->content()->layout(), nullptr);
}

} // namespace

namespace {

// The log box holds whole lines at any height, and one scrolled to its end stays at its end as it
// is resized and as lines come: no cut line at its top, no empty room below its last line.
TEST(Widgets, TheLogBoxShowsWholeLinesAndFollowsItsEnd)
{
    const auto& fonts = kit_test::fonts();
    QWidget parent;
    auto* log = vornak::logbox(&parent, fonts);
    // The last of the 60 lines has no newline, because one would open an empty line below it, and
    // that would become the end the box follows.
    for (int i = 0; i < 60; ++i)
        log->insert(QStringLiteral("%1줄 — 서버에서 받은 줄%2").arg(i).arg(i == 59 ? "" : "\n"));
    parent.show();
    const double line = log->line_height();
    // Guards the divisions below, and makes sure there is something to scroll: 60 lines of over 8
    // px are more than 480 px, well above the tallest box of 263.
    ASSERT_GT(line, 8);
    for (int height : {60, 77, 90, 131, 200, 263}) {
        SCOPED_TRACE(height);
        log->setGeometry(0, 0, 300, height);
        // Lets events posted by the resize run before the viewport and scroll bar are read.
        QCoreApplication::processEvents();
        int area = log->viewport()->height();
        double lines = area / line;
        // The viewport is a whole number of pixels but a line may not be, so one pixel of error is
        // allowed, expressed in lines. With lines of 17.5 px, five take 87.5; a viewport of 87
        // gives 4.971, off by 0.029 where 0.067 is allowed.
        EXPECT_NEAR(lines, std::round(lines), 1.0 / line + 0.01) << area << " px for lines of " << line;
        auto* bar = log->verticalScrollBar();
        EXPECT_EQ(bar->value(), bar->maximum()) << "at the end";
        // The scroll value is a whole number too, so the remainder may fall just above 0 or just
        // below a full line; both mean that a line starts at the top.
        double offset = std::fmod(bar->value(), line);
        EXPECT_TRUE(offset < 1.01 || offset > line - 1.01) << "the top line starts at the top: " << offset;
    }
    // Scrolled up by the reader, it stays where it was put.
    log->verticalScrollBar()->setValue(0);
    // The newline comes first because the last line so far was left open.
    log->insert(QStringLiteral("\n새 줄"));
    QCoreApplication::processEvents();
    EXPECT_EQ(log->verticalScrollBar()->value(), 0);
}

} // namespace
