/*
 * Builds the window's widgets inside the test process and checks their texts, places and sizes
 * without running an event loop. A test makes a Window or a Column, fills or changes it through
 * app_gui functions, lets settle() deliver the posted layout events, and then measures. Geometry
 * read before that step may be stale. The scrollbar rules wait for a debounce on top of this, so
 * tests that need their verdict call flush() after the events.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app_gui/view_p.hpp"
#include "collector/pairing.hpp"
#include "view_support.hpp"

namespace {

using app_gui::Json;
using view_test::colour_of;
using view_test::Window;

// Sets the two facts the tests vary; the others keep the defaults of LayoutFacts.
app_gui::LayoutFacts facts(bool installed, bool paired)
{
    app_gui::LayoutFacts given;
    given.installed_build = installed;
    given.paired = paired;
    return given;
}

// Shows the widget first, as layouts of hidden widgets are not worked out, then gives a change
// twelve rounds to climb through nested parents. Call it after a change and before reading
// positions.
void settle(QWidget* root)
{
    root->show();
    // A layout change climbs one parent per round of posted events.
    for (int i = 0; i < 12; ++i)
        QCoreApplication::processEvents();
}

// The values are picked for what the form does with them: the empty label gives way to
// default_label(), the scheme is dropped from the server, and the date is shown as 3/14(토) 08:05,
// without year and seconds.
const Json DEVICE = {
    {"server", "https://alimi.example.kr"}, {"deviceId", "d-1"}, {"label", ""}, {"pairedAt", "2026-03-14 08:05:09"}};

TEST(ViewLayout, DevelopmentHintOnlyInADevelopmentRun)
{
    Window dev(facts(false, false));
    ASSERT_NE(dev.controls.dev_hint, nullptr);
    EXPECT_EQ(dev.controls.dev_hint->text(),
              QStringLiteral("소스로 실행 중이라 예약 버튼을 막아 두었습니다(설치판에서만 예약을 겁니다)."));
    Window installed(facts(true, false));
    EXPECT_EQ(installed.controls.dev_hint, nullptr);
    // One label more in the development run: the hint is the only difference between the two
    // trees.
    EXPECT_TRUE(installed.root->findChildren<QLabel*>().size() + 1 == dev.root->findChildren<QLabel*>().size());
}

TEST(ViewLayout, ChipsAndBottomBarAtStart)
{
    Window paired(facts(false, true));
    EXPECT_EQ(paired.controls.chips->status->text(), QStringLiteral("● 준비됨"));
    Window unpaired(facts(false, false));
    auto& c = unpaired.controls;
    EXPECT_EQ(c.chips->status->text(), QStringLiteral("● 연결 필요"));
    EXPECT_EQ(c.chips->update_detail, QString::fromUtf8(app_gui::VERSION_HINT.data()));
    EXPECT_EQ(c.main_btn->text(), QStringLiteral("지금 수집"));
    EXPECT_EQ(c.stop_btn->text(), QStringLiteral("멈추기"));
    EXPECT_FALSE(c.stop_btn->isEnabled());
    EXPECT_EQ(c.stop_btn->size(), QSize(126, 52));
    EXPECT_EQ(c.progress_line->text(), QStringLiteral("대기 중"));
    // At least 300, and the controller's longest texts are whole in it.
    EXPECT_GE(c.progress_line->width(), 300);
    for (const char* longest : {"업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요.",
                                "업데이트 창을 열지 못했습니다. 기존 버전으로 계속 사용합니다."})
        EXPECT_LE(QFontMetrics(c.progress_line->font()).horizontalAdvance(QString::fromUtf8(longest)),
                  c.progress_line->contentsRect().width())
            << longest;
    // Up to here texts and fixed sizes are checked; positions follow once the window has settled.
    EXPECT_EQ(c.left->width(), app_gui::LEFT_W);
    EXPECT_EQ(c.task_next->text(), QStringLiteral("—"));

    settle(unpaired.root.get());
    // The bar is at the bottom, the columns 16 px from the window's edges and 12 px apart.
    QPoint stop = c.stop_btn->mapTo(unpaired.root.get(), QPoint(0, 0));
    EXPECT_EQ(stop.x() + c.stop_btn->width(), unpaired.root->width() - vornak::GUTTER);
    // geometry() is relative to the label's parent, so it is moved by the parent's place in the
    // window before it is compared with window coordinates.
    QRect label =
        c.progress_line->geometry().translated(c.progress_line->parentWidget()->mapTo(unpaired.root.get(), QPoint()));
    // The label starts 10 px below the 52 px high button.
    EXPECT_EQ(label.top(), stop.y() + 52 + 10);
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height. Adding
    // 1 gives the edge, and the remaining 12 px are the margin under the bar.
    EXPECT_EQ(label.bottom() + 1 + 12, unpaired.root->height());
    QPoint left = c.left->mapTo(unpaired.root.get(), QPoint(0, 0));
    QPoint card = c.activity_card->mapTo(unpaired.root.get(), QPoint(0, 0));
    EXPECT_EQ(left.x(), vornak::GUTTER);
    EXPECT_EQ(card.x(), vornak::GUTTER + app_gui::LEFT_W + vornak::COL_GAP);
    EXPECT_EQ(card.x() + c.activity_card->width(), unpaired.root->width() - vornak::GUTTER);
}

// Fills the same box twice, first for a paired device and then for none, to show that a refill
// replaces both the widgets and the pointers in the controls.
TEST(ViewLayout, PairedFormShowsDefaultLabelAndServerWithoutScheme)
{
    Window w;
    app_gui::fill_conn_box(w.controls, view_test::fonts(), DEVICE, {}, {});
    auto& c = w.controls;
    EXPECT_EQ(c.code_entry, nullptr);
    EXPECT_EQ(c.conn_err, nullptr);
    ASSERT_NE(c.btn_unpair, nullptr);
    ASSERT_NE(c.conn_mode, nullptr);
    EXPECT_EQ(c.btn_unpair->text(), QStringLiteral("연결 끊기"));
    EXPECT_EQ(c.conn_mode->text(), QStringLiteral("서버에 확인하는 중…"));
    EXPECT_EQ(colour_of(c.conn_mode), vornak::MUTED);
    QStringList texts;
    for (QLabel* label : c.conn_box->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromStdString(collector::default_label()))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("alimi.example.kr · 3/14(토) 08:05 연결")))
        << texts.join(u'|').toStdString();

    // Refilling forgets the paired form's controls and shows the note on top.
    app_gui::fill_conn_box(c, view_test::fonts(), std::nullopt, QStringLiteral("연결이 끊겼습니다."), {});
    // The pointers must be null again, as the widgets they named no longer belong to the box; code
    // that tests them for null relies on this.
    EXPECT_EQ(c.btn_unpair, nullptr);
    EXPECT_EQ(c.conn_mode, nullptr);
    ASSERT_NE(c.code_entry, nullptr);
    EXPECT_EQ(c.code_entry->placeholderText(), QStringLiteral("숫자 8자리"));
    EXPECT_EQ(c.code_entry->size(), QSize(230, 52));
    auto labels = c.conn_box->findChildren<QLabel*>();
    // Guards front(), which must not be called on an empty list.
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front()->text(), QStringLiteral("연결이 끊겼습니다."));
    EXPECT_EQ(colour_of(labels.front()), vornak::WARN);
    EXPECT_EQ(c.conn_box->findChildren<QPushButton*>().size(), 1); // the old form has left the tree
}

TEST(ViewLayout, ConnectionErrorIsAbsentWhileEmptyAndTheEntryKeepsItsPlace)
{
    // Declared before the window, so it outlives the callbacks that hold a reference to it.
    int pressed = 0;
    app_gui::Actions actions;
    actions.primary = [&pressed] { ++pressed; };
    Window w({}, actions);
    auto& c = w.controls;
    app_gui::fill_conn_box(c, view_test::fonts(), std::nullopt, {}, actions);
    settle(w.root.get());
    ASSERT_NE(c.conn_err, nullptr);
    EXPECT_FALSE(c.conn_err->isVisible());
    // The entry's place and the box's height without an error are the measure for both later
    // states.
    int entry_y = c.code_entry->mapTo(w.root.get(), QPoint(0, 0)).y();
    int box_height = c.conn_box->height();

    app_gui::set_conn_error(c, QStringLiteral("숫자 8자리를 넣어 주세요."));
    // The message goes under the 52 px high entry and the box grows downwards, so the field does
    // not jump while someone types in it.
    settle(w.root.get());
    EXPECT_TRUE(c.conn_err->isVisible());
    EXPECT_EQ(c.code_entry->mapTo(w.root.get(), QPoint(0, 0)).y(), entry_y);
    EXPECT_GE(c.conn_err->mapTo(w.root.get(), QPoint(0, 0)).y(), entry_y + 52);
    EXPECT_GT(c.conn_box->height(), box_height);
    EXPECT_EQ(colour_of(c.conn_err), vornak::DANGER);

    app_gui::set_conn_error(c, QString());
    settle(w.root.get());
    EXPECT_FALSE(c.conn_err->isVisible());
    // Clearing the text must give the space back, not leave an empty line.
    EXPECT_EQ(c.conn_box->height(), box_height);

    // Enter in the code entry acts as the main button; Enter on a focused button presses it,
    // a disabled one stays silent.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers at once, so the count can be read without a round of events.
    QCoreApplication::sendEvent(c.code_entry, &enter);
    EXPECT_EQ(pressed, 1);
    QCoreApplication::sendEvent(c.main_btn, &enter);
    EXPECT_EQ(pressed, 2);
    c.main_btn->setEnabled(false);
    QCoreApplication::sendEvent(c.main_btn, &enter);
    EXPECT_EQ(pressed, 2);
}

TEST(ViewLayout, LastRunLinesWrapByTheActivityCardsWidth)
{
    // The wrap width is the card's width less 40 px, but never under 200: 600 gives 560, while 240
    // gives exactly 200 and 200 would give 160, so it is raised.
    EXPECT_EQ(app_gui::last_run_wrap(240), 200);
    EXPECT_EQ(app_gui::last_run_wrap(200), 200);
    EXPECT_EQ(app_gui::last_run_wrap(600), 560);

    Window w;
    settle(w.root.get());
    auto& c = w.controls;
    EXPECT_EQ(c.last_main->maximumWidth(), app_gui::last_run_wrap(c.activity_card->width()));
    c.activity_card->resize(600, c.activity_card->height());
    // No events are processed in between, so the labels' limit has to follow within the resize
    // itself.
    EXPECT_EQ(c.last_main->maximumWidth(), 560);
    EXPECT_EQ(c.last_sub->maximumWidth(), 560);
    c.activity_card->resize(240, c.activity_card->height());
    EXPECT_EQ(c.last_main->maximumWidth(), 200);
}

// A column whose content is 200 px high.
struct Column
{
    // Starts from a column 400 px high, twice its content, and forces the first verdict, so that
    // each test begins with the bar judged and hidden.
    Column() : column(vornak::scroll_column(nullptr, 300)), rule(new app_gui::ColumnScrollbar(column.get()))
    {
        auto* block = new QWidget(column->content());
        block->setFixedHeight(200);
        qobject_cast<QVBoxLayout*>(column->content()->layout())->addWidget(block);
        column->resize(300, 400);
        settle(column.get());
        rule->flush();
    }
    // Gives the column a new height and has it judged at once. The events go first, so that the
    // verdict rests on the new layout.
    void height(int h)
    {
        column->resize(300, h);
        QCoreApplication::processEvents();
        rule->flush();
    }
    // Declared before rule, whose initialiser takes this column's address.
    std::unique_ptr<vornak::ScrollColumn> column;
    app_gui::ColumnScrollbar* rule;
};

TEST(ViewLayout, ScrollbarOnlyPastTwoPixelsOfOverflowAndBackToTopWhenHidden)
{
    Column c;
    EXPECT_EQ(c.rule->shown(), false);
    EXPECT_EQ(c.column->content()->height(), 400); // short content still fills the column

    // 200 px of content in 198 px overflows by 2, which is still tolerated; 197 px below makes it
    // 3 and brings the bar.
    c.height(198);
    EXPECT_EQ(c.rule->shown(), false);
    EXPECT_EQ(c.column->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    c.height(197);
    EXPECT_EQ(c.rule->shown(), true);
    EXPECT_EQ(c.column->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // 3 is the whole scroll range at this height, so the column now stands at its end. Growing it
    // must bring it back to the top, or the content would stay shifted with no bar to move it.
    c.column->verticalScrollBar()->setValue(3);
    EXPECT_EQ(c.column->verticalScrollBar()->value(), 3);

    c.height(400);
    EXPECT_EQ(c.rule->shown(), false);
    EXPECT_EQ(c.column->verticalScrollBar()->value(), 0);
}

TEST(ViewLayout, ABurstOfSizeChangesGivesOneCheck)
{
    Column c;
    // Building the column may have counted checks already, so only the difference matters.
    int before = c.rule->checks();
    // The first three heights hold the 200 px of content and the last two do not; only the verdict
    // on 150, an overflow of 50, may come out.
    for (int h : {390, 380, 250, 190, 150})
        c.column->resize(300, h);
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.rule->pending());
    EXPECT_EQ(c.rule->checks(), before); // nothing judged before the debounce has passed
    c.rule->flush();
    EXPECT_EQ(c.rule->checks(), before + 1);
    EXPECT_EQ(c.rule->shown(), true); // the last size of the burst is what counts
}

// Walks the focus chain once round from the update chip and compares the stops with the order of
// the layout. A new focusable control has to be added to the expected list in its place.
TEST(ViewLayout, TabOrderFollowsTheLayout)
{
    Window w;
    auto& c = w.controls;
    app_gui::fill_conn_box(c, view_test::fonts(), std::nullopt, {}, {});
    settle(w.root.get());
    std::vector<QWidget*> expected = {c.chips->update,  c.code_entry,    c.btn_conn_site, c.btn_register,
                                      c.btn_unregister, c.btn_open_home, c.btn_open_site, c.btn_report,
                                      c.logbox,         c.main_btn,      c.stop_btn};
    std::vector<QWidget*> seen;
    QWidget* at = c.chips->update;
    // The chain is a ring, so the walk ends on meeting its start again; testing at the end lets
    // the start itself be recorded. The limit stops a walk that keeps recording widgets without
    // coming back.
    do {
        // The chain also holds widgets that Tab passes over, such as labels and hidden controls.
        if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(w.root.get()))
            seen.push_back(at);
        at = at->nextInFocusChain();
    } while (at != c.chips->update && seen.size() < 40);
    EXPECT_EQ(seen, expected);
}

TEST(ViewLayout, ButtonTextsFitAtThisScaling)
{
    Window w;
    auto& c = w.controls;
    app_gui::fill_conn_box(c, view_test::fonts(), std::nullopt, {}, {});
    settle(w.root.get());
    QList<QPushButton*> buttons = w.root->findChildren<QPushButton*>();
    ASSERT_GE(buttons.size(), 9);
    for (QPushButton* button : buttons) {
        if (!button->isVisible() || button->text().size() <= 2) // section badges
            continue;
        QFontMetrics metrics(button->font());
        // The 8 px leave room beside the text.
        EXPECT_LE(metrics.horizontalAdvance(button->text()) + 8, button->width()) << button->text().toStdString();
        EXPECT_LE(metrics.height(), button->height()) << button->text().toStdString();
    }
    // The controller's longer texts fit too.
    QFontMetrics big(c.stop_btn->font());
    // The button is 126 px wide whatever it says, so the text shown while stopping may take at
    // most 118 px.
    EXPECT_LE(big.horizontalAdvance(QStringLiteral("멈추는 중…")) + 8, c.stop_btn->width());
    // The hints and the activity card stay inside the column at the window's narrowest width.
    w.root->resize(813, 390);
    settle(w.root.get());
    EXPECT_GT(c.activity_card->width(), 200);
    EXPECT_LE(c.activity_card->mapTo(w.root.get(), QPoint(c.activity_card->width(), 0)).x(),
              w.root->width() - vornak::GUTTER);
    // A minimum size inside the window that exceeds 390 px would push the window higher, and this
    // would fail.
    EXPECT_EQ(w.root->height(), 390);
    EXPECT_GE(c.logbox->height(), 40);
    QRect label =
        c.progress_line->geometry().translated(c.progress_line->parentWidget()->mapTo(w.root.get(), QPoint()));
    EXPECT_EQ(label.bottom() + 1 + 12, w.root->height()); // the bottom bar keeps its place
}

} // namespace

namespace {

// Whether the whole of a text, as the label lays it out, lies inside the label.
::testing::AssertionResult text_whole(const QLabel* label)
{
    // Measures the text with the label's own font, alignment and wrapping in the room it has. A
    // text that wraps to 180 × 36 in a room of 200 × 20 fails by its height.
    QRect room = label->contentsRect();
    int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
    QRect need = QFontMetrics(label->font()).boundingRect(room, flags, label->text());
    // Alignment and rounding can place the measured rectangle slightly outside the room although
    // it is no larger, so fitting by size is accepted as well.
    if (room.contains(need) || (need.width() <= room.width() && need.height() <= room.height()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << label->text().toStdString() << ": needs " << need.width() << "x"
                                         << need.height() << ", has " << room.width() << "x" << room.height();
}

} // namespace

// The three worked sizes of the size rule and the minimum window, at this display scaling: every
// text whole in its control, the body scrolling where it cannot fit, the left cards of one width.
TEST(ViewLayout, NothingIsCutAtTheWorkedSizesAndTheMinimumWindow)
{
    // 813 × 390 is the logical size that a 1280 × 720 screen at scaling 1.5 gives, the tightest of
    // the four.
    const QSize sizes[] = {{1040, 678}, {1040, 774}, {813, 390}, {980, 600}};
    for (QSize size : sizes) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        Window w({}, {}, size);
        auto& c = w.controls;
        app_gui::fill_conn_box(c, view_test::fonts(), std::nullopt, QStringLiteral("연결이 끊겼습니다."), {});
        settle(w.root.get());
        // Taken before the long texts go in; neither they nor a scrollbar that appears may change
        // it.
        int first_width = c.left->content()->width();
        app_gui::set_label(c.last_main,
                           QStringLiteral("마지막 수집  3/14(토) 08:05 · 다른 수집 중이라 건너뜀 · 1234초 · 아주 긴 "
                                          "문장이 이어져 두 줄이 됩니다"),
                           vornak::LIVE);
        app_gui::set_label(c.last_sub,
                           QStringLiteral("서버가 이번 수집을 정리했습니다. 다음 예약 시각에 다시 시작합니다. 자세한 "
                                          "내용은 사이트에서 확인해 주세요."),
                           vornak::HINT);
        // The checks below pass over hidden labels, so this one is shown to be measured.
        c.last_sub->show();
        c.progress_line->setText(QStringLiteral("업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요."));
        app_gui::set_conn_error(c, QStringLiteral("연결 코드가 맞지 않거나 이미 쓰였습니다. 사이트에서 새 코드를 "
                                                  "만들어 주세요."));
        // The rules need the final layout to judge, and a bar they bring in changes the layout
        // again; hence settling both before and after the flushes.
        settle(w.root.get());
        // The scrollbar rules judge after their debounce, "3 s later".
        c.left_bar->flush();
        c.right_bar->flush();
        settle(w.root.get());
        // Long texts must wrap, elide or scroll rather than enlarge the window.
        EXPECT_EQ(w.root->size(), size);
        EXPECT_EQ(c.left->content()->width(), first_width) << "the left cards keep their width";

        for (QLabel* label : w.root->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(w.root.get()) || label->text().isEmpty())
                continue;
            EXPECT_TRUE(text_whole(label));
        }
        for (QPushButton* button : w.root->findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(w.root.get()))
                continue;
            QFontMetrics metrics(button->font());
            EXPECT_LE(metrics.horizontalAdvance(button->text()), button->contentsRect().width())
                << button->text().toStdString();
            EXPECT_LE(metrics.height(), button->height()) << button->text().toStdString();
        }
        // The log box keeps at least three whole lines; where the card cannot fit, the column scrolls.
        EXPECT_GE(c.logbox->height(), app_gui::log_box_least_height(view_test::fonts()));
        int card_need = c.activity_card->minimumSizeHint().height();
        // Checked in one direction only: a card that fits says nothing here about the bar.
        if (card_need > c.right->viewport()->height()) {
            EXPECT_EQ(c.right_bar->shown(), true);
        }
        // The values of the key-value rows start 72 px into the row.
        QLabel* key = nullptr;
        // x() is relative to the parent, so the key is looked for under the value's own parent,
        // where the two can be compared.
        for (QLabel* label : c.task_next->parentWidget()->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("다음"))
                key = label;
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(c.task_next->x(), key->x() + 72);
    }
}

// A progress line too long for its label shows its start, elided at the end, and the whole text as
// its tooltip (plain); one that fits has no tooltip.
TEST(ViewLayout, TheProgressLineShowsTheStartOfALongText)
{
    Window w;
    auto& c = w.controls;
    settle(w.root.get());
    // Eighty syllables overfill the label, and the tags at the end show whether the tooltip treats
    // the text as plain.
    const QString long_text = QStringLiteral("처음부터 ") + QString(80, u'가') + QStringLiteral(" <b>끝</b>");
    c.progress_line->setText(long_text);
    QImage picture = c.progress_line->grab().toImage();
    auto* line = dynamic_cast<app_gui::EndElidedLabel*>(c.progress_line);
    // The control must really be the eliding label, as its tooltip text is asked for below.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->whole_text_tip(), Qt::convertFromPlainText(long_text, Qt::WhiteSpaceNormal));
    EXPECT_TRUE(line->whole_text_tip().contains(QStringLiteral("&lt;b&gt;")));
    // The start is drawn: ink in the label's left part.
    int inked = 0;
    // The corner pixel stands for the background, and any differing pixel in the left quarter
    // counts as ink, soft letter edges included. In a label 300 px wide that is columns 0 to 74.
    QColor ground = picture.pixelColor(0, 0);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width() / 4; ++x)
            inked += picture.pixelColor(x, y) != ground;
    EXPECT_GT(inked, 0);

    c.progress_line->setText(QStringLiteral("대기 중"));
    // A text that fits must also clear the tooltip left by the long one.
    EXPECT_TRUE(line->whole_text_tip().isEmpty());
}
