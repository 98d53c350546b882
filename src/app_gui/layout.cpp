// The main window's layout: header and chips, the bottom bar, the two columns and their four cards,
// the left column's scrollbar rule, the wrap of the last-run lines and the keyboard order.

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app_gui/view.hpp"
#include "app_gui/view_p.hpp"

namespace app_gui {

namespace {

QFrame* bg_frame(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("zelvaneBg"));
    // The selector names the object because a plain QFrame rule would also reach the frames and
    // labels inside, QLabel being a QFrame.
    frame->setStyleSheet(QStringLiteral("QFrame#zelvaneBg { background: %1; border: none; }").arg(vornak::BG));
    return frame;
}

// Creating the layout on the widget also installs it, so the widget must not have a layout yet.
QVBoxLayout* vbox(QWidget* widget, int left = 0, int top = 0, int right = 0, int bottom = 0)
{
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    return layout;
}

// The row is made without a parent; addLayout() hands it to the column, which then owns it.
QHBoxLayout* hrow(QVBoxLayout* into)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    into->addLayout(row);
    return row;
}

// A card whose rows are inset by PAD_X, with its section header on top.
QVBoxLayout* card_with_header(QFrame* card, const QString& number, const QString& title, const vornak::Fonts& fonts,
                              bool sub)
{
    // The bottom margin is 0 because the cards add their own PAD_BOT after the last row.
    auto* layout = vbox(card, vornak::PAD_X, vornak::PAD_TOP, vornak::PAD_X, 0);
    layout->addWidget(vornak::section_header(card, number, title, fonts, sub));
    layout->addSpacing(vornak::HDR_GAP);
    return layout;
}

// Enter on a focused button presses it, as Space does.
class EnterPresses : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // The cast gives null for a watched object that is no push button, and its keys then
            // pass through untouched.
            auto* button = qobject_cast<QPushButton*>(watched);
            if (button != nullptr && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
                // On a disabled button Enter is swallowed without a click.
                if (button->isEnabled())
                    button->click();
                // Returning true ends the key event here, so neither the button nor its parents
                // act on it again.
                return true;
            }
        }
        return false;
    }
};

} // namespace

// Makes a ghost button that also answers to Enter. The action is copied into the click handler,
// and an empty one makes the button do nothing instead of throwing.
QPushButton* secondary(QWidget* parent, const QString& text, const std::function<void()>& action,
                       const vornak::Fonts& fonts, int width, int height)
{
    auto* button = vornak::ghost_button(
        parent, text,
        [action] {
            if (action)
                action();
        },
        fonts, width, height);
    // The filter is a child of the button it watches, so it is deleted with it and needs no other
    // owner.
    button->installEventFilter(new EnterPresses(button));
    return button;
}

namespace {

// Wraps the last-run lines whenever the activity card changes size.
class LastRunWrap : public QObject
{
public:
    // The card is both parent and watched object, so the filter lives as long as the card and the
    // two labels must live as long too.
    LastRunWrap(QFrame* card, QLabel* main, QLabel* sub) : QObject(card), main_(main), sub_(sub)
    {
        card->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            // The event reaches the filter when the card already has its new size, so width() is
            // the one to wrap for.
            int wrap = last_run_wrap(static_cast<QWidget*>(watched)->width());
            main_->setMaximumWidth(wrap);
            sub_->setMaximumWidth(wrap);
        }
        // The event is only observed; the card must still handle its own resize.
        return false;
    }

private:
    QLabel* main_;
    QLabel* sub_;
};

} // namespace

// Measures the texts in the real font, since their width depends on it. The label gets this as a
// fixed width, so a longer new sentence must be added to the list or it will be cut at the end.
int progress_line_width(const vornak::Fonts& fonts)
{
    // The longest texts the line shows, whole: the label is never narrower than 300.
    static const char* const LONGEST[] = {
        "업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요.",
        "새 버전을 확인했습니다. 업데이트 창을 여는 중…",
        "업데이트 창을 열지 못했습니다. 기존 버전으로 계속 사용합니다.",
        "업데이트 배포가 준비되지 않았습니다.",
    };
    QFontMetrics metrics(fonts.f_hint);
    int widest = 300;
    // Each text gets 4 px to spare: one of 310 px makes the width 314, while one of 290 leaves it
    // at 300.
    for (const char* text : LONGEST)
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(text)) + 4);
    return widest;
}

// With a line spacing of 16 px this gives 48 + 20 + 2 = 70 px.
int log_box_least_height(const vornak::Fonts& fonts)
{
    // Three whole lines, the inner spacing of 10 above and below and the 1-px border.
    return 3 * QFontMetrics(fonts.f_log).lineSpacing() + 2 * 10 + 2;
}

// Takes off the card's side insets and 8 px more, but never goes below 200. If PAD_X were 16, a
// card of 500 px would give 460 and one of 220 px would give 200.
int last_run_wrap(int card_width)
{
    return std::max(200, card_width - 2 * vornak::PAD_X - 8);
}

// ---- Left column scrollbar --------------------------------------------------------------------------

ColumnScrollbar::ColumnScrollbar(vornak::ScrollColumn* column)
    : QObject(column), column_(column), content_(column->content())
{
    // A burst of resize events during a drag ends in one check, run SCROLL_DEBOUNCE_MS after the
    // last of them.
    timer_.setSingleShot(true);
    timer_.setInterval(SCROLL_DEBOUNCE_MS);
    connect(&timer_, &QTimer::timeout, this, [this] { check(); });
    // The bar starts hidden, and from then on check() decides. Qt's own as-needed policy is not
    // used.
    column_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Both sides are watched: the viewport tells how much height there is, the content how much is
    // needed.
    column_->viewport()->installEventFilter(this);
    content_->installEventFilter(this);
}

bool ColumnScrollbar::eventFilter(QObject* watched, QEvent* event)
{
    // Only the stored pointer: the column may be half destroyed when its children send their last events.
    bool content = watched == content_;
    // A layout request counts only from the content, where it means that rows were added, hidden
    // or rewrapped; a resize counts from either side.
    if (event->type() == QEvent::Resize || (content && event->type() == QEvent::LayoutRequest))
        timer_.start(); // restarting cancels the check already scheduled
    return false;
}

// Runs a waiting check at once instead of after the delay, and does nothing when none is waiting.
void ColumnScrollbar::flush()
{
    if (!timer_.isActive())
        return;
    timer_.stop();
    check();
}

bool ColumnScrollbar::pending() const
{
    return timer_.isActive();
}

// Compares the height the content needs with the height of the viewport, then sets the content's
// least height and the scrollbar policy to match.
void ColumnScrollbar::check()
{
    try {
        QWidget* content = column_->content();
        int have = column_->viewport()->height();
        // A viewport this low has not been laid out yet, so its height would give a false answer;
        // the check is not counted either.
        if (have <= 1)
            return;
        ++checks_;
        int width = column_->viewport()->width();
        // Wrapped labels grow taller as the column gets narrower, so the need is asked for the
        // present width where the content supports that.
        int need = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        // Qt answers -1 when no height depends on the width, and the size hint stands in.
        if (need < 0)
            need = content->sizeHint().height();
        // At least the need, so the cards are not squeezed, and at least the viewport, so
        // stretching rows can fill the space. With need 400 and have 600 the content becomes 600
        // high.
        content->setMinimumHeight(std::max(need, have));
        // An overrun up to SCROLL_TOLERANCE is ignored, so a pixel or so of rounding brings no
        // bar.
        bool show = need > have + SCROLL_TOLERANCE;
        // Changing the policy can resize the viewport and so schedule another check. Stopping when
        // nothing changed lets that chain end.
        if (shown_ == show)
            return;
        shown_ = show;
        column_->setVerticalScrollBarPolicy(show ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        // Without a bar the user could not scroll back, so the content returns to its top.
        if (!show)
            column_->verticalScrollBar()->setValue(0);
    } catch (...) {
    }
}

// ---- Layout -----------------------------------------------------------------------------------------

QGridLayout* kv_grid(QVBoxLayout* into)
{
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 4);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(4);
    // The values start at 72 px: space beyond their wrap width goes to an empty third column,
    // never to the keys.
    grid->setColumnMinimumWidth(0, 72);
    grid->setColumnStretch(0, 0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    into->addLayout(grid);
    return grid;
}

QLabel* kv_row(QGridLayout* grid, QWidget* parent, const QString& key, const vornak::Fonts& fonts)
{
    // An empty QGridLayout already reports one row, so the count alone would leave row 0 unused.
    // The first call gets row 0, the second finds it taken and gets 1, the third gets 2.
    int row = grid->rowCount() == 1 && grid->itemAtPosition(0, 0) == nullptr ? 0 : grid->rowCount();
    QLabel* name = make_label(parent, key, fonts.f_hint, vornak::HINT, 0, true);
    name->setFixedSize(72, 24);
    QLabel* value = make_label(parent, QStringLiteral("—"), fonts.f_base, vornak::TEXT, LEFT_W - 124);
    // A one-line value is as high as its key, so the two stay level; a wrapped value may grow.
    value->setMinimumHeight(24);
    grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(value, row, 1);
    return value;
}

namespace {

// Wraps an action so that an empty one can be called without std::function throwing. It holds a
// copy, so the Actions object need not outlive the window's controls.
std::function<void()> call(const std::function<void()>& action)
{
    return [action] {
        if (action)
            action();
    };
}

void build_header(QWidget* root, const vornak::Fonts& fonts, const LayoutFacts& facts, const Actions& actions,
                  Controls& c)
{
    using namespace vornak;
    Header head = header(root, facts.app_name, qs(SUBTITLE), fonts, 1600);
    c.header = head.canvas;
    c.chips = std::make_unique<HeaderChips>(head.chip_slot, fonts, facts.version, call(actions.check_version));
    c.chips->update_detail = qs(VERSION_HINT);
    // Only the starting state, taken from the facts; later states are set as the works run.
    if (facts.paired)
        c.chips->set_status(QStringLiteral("● 준비됨"), MUTED);
    else
        c.chips->set_status(QStringLiteral("● 연결 필요"), WARN);
}

// The line and the bar with the main and stop buttons, the progress bar and its line.
void build_bottom_bar(QWidget* root, QVBoxLayout* outer, const vornak::Fonts& fonts, const Actions& actions,
                      Controls& c)
{
    using namespace vornak;
    auto* line_row = new QWidget(root);
    // The line sits in a holder of its own so that it can be inset by GUTTER on both sides, in
    // step with the bar below.
    vbox(line_row, GUTTER, 0, GUTTER, 0)->addWidget(hline(line_row, BRASS_EDGE));
    outer->addWidget(line_row);

    QFrame* bar = bg_frame(root);
    outer->addWidget(bar);
    auto* bar_rows = vbox(bar, GUTTER, 10, GUTTER, 12);
    auto* row1 = hrow(bar_rows);
    c.main_btn = primary_button(bar, QStringLiteral("지금 수집"), call(actions.primary), fonts);
    // This button and the stop button are not made by secondary(), so the Enter filter is added by
    // hand.
    c.main_btn->installEventFilter(new EnterPresses(c.main_btn));
    c.stop_btn = stop_button(bar, QStringLiteral("멈추기"), call(actions.stop), fonts, 52, 126);
    c.stop_btn->installEventFilter(new EnterPresses(c.stop_btn));
    // The stretch gives the main button all the width that the stop button leaves.
    row1->addWidget(c.main_btn, 1);
    row1->addSpacing(10);
    row1->addWidget(c.stop_btn);
    bar_rows->addSpacing(10);
    auto* row2 = hrow(bar_rows);
    c.progress_bar = progress(bar, 10);
    c.progress_line = new EndElidedLabel(bar);
    // Messages may contain characters that look like markup; plain text shows them as they are.
    c.progress_line->setTextFormat(Qt::PlainText);
    c.progress_line->setFont(fonts.f_hint);
    set_label(c.progress_line, QStringLiteral("대기 중"), HINT);
    // A fixed width keeps the progress bar beside it from changing length with each new text.
    c.progress_line->setFixedWidth(progress_line_width(fonts));
    c.progress_line->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row2->addWidget(c.progress_bar, 1, Qt::AlignVCenter);
    row2->addSpacing(12);
    row2->addWidget(c.progress_line);
}

// Card 1: the connection box, filled by fill_conn_box.
void build_connection_card(QVBoxLayout* column, const vornak::Fonts& fonts, Controls& c)
{
    using namespace vornak;
    QFrame* card1 = card(c.left->content());
    auto* rows = card_with_header(card1, QStringLiteral("1"), QStringLiteral("연결"), fonts, false);
    c.conn_box = new QWidget(card1);
    c.conn_box->setObjectName(QStringLiteral("zelvaneConnBox"));
    c.conn_box->setAttribute(Qt::WA_TranslucentBackground);
    // The box gets its empty layout now, so that its rows can be put in later without touching the
    // card.
    vbox(c.conn_box);
    rows->addWidget(c.conn_box);
    rows->addSpacing(PAD_BOT);
    column->addWidget(card1);
    column->addSpacing(GAP_CARD);
}

// Card 2: the daily schedule.
void build_schedule_card(QVBoxLayout* column, const vornak::Fonts& fonts, const LayoutFacts& facts,
                         const Actions& actions, Controls& c)
{
    using namespace vornak;
    QFrame* card2 = card(c.left->content());
    auto* rows = card_with_header(card2, QStringLiteral("2"), QStringLiteral("자동 수집"), fonts, false);
    QGridLayout* grid = kv_grid(rows);
    c.task_next = kv_row(grid, card2, QStringLiteral("다음"), fonts);
    c.task_last = kv_row(grid, card2, QStringLiteral("지난"), fonts);
    rows->addSpacing(2);
    rows->addWidget(
        hint(card2,
             QStringLiteral("자동 수집을 켜면 매일 오전 9시(최대 3분 늦게)에 창 없이 수집합니다. 그 시각에 PC가 "
                            "꺼져 있었으면 켜고 로그인한 뒤 바로 수집합니다."),
             fonts, LEFT_W - 40));
    rows->addSpacing(GAP_ROW);
    auto* task_row = hrow(rows);
    c.btn_register = secondary(card2, QStringLiteral("자동 수집 켜기"), actions.task_register, fonts, 140);
    c.btn_unregister = secondary(card2, QStringLiteral("예약 풀기"), actions.task_unregister, fonts, 110);
    task_row->addWidget(c.btn_register);
    task_row->addSpacing(8);
    task_row->addWidget(c.btn_unregister);
    task_row->addStretch(1);
    rows->addSpacing(PAD_BOT);
    // The same condition as in _task_register() and _task_unregister(), which return at once when
    // the build is not installed. In an installed build no hint is made.
    if (!facts.installed_build) {
        c.dev_hint =
            hint(card2, QStringLiteral("소스로 실행 중이라 예약 버튼을 막아 두었습니다(설치판에서만 예약을 겁니다)."),
                 fonts, LEFT_W - 40);
        rows->addWidget(c.dev_hint);
        rows->addSpacing(PAD_BOT);
    }
    column->addWidget(card2);
    column->addSpacing(GAP_CARD);
}

// Card 3: extra tools and the report state.
void build_tools_card(QVBoxLayout* column, const vornak::Fonts& fonts, const Actions& actions, Controls& c)
{
    using namespace vornak;
    QFrame* card3 = card(c.left->content(), true);
    auto* rows = card_with_header(card3, QStringLiteral("3"), QStringLiteral("추가 기능"), fonts, true);
    auto* tools_row = hrow(rows);
    c.btn_open_home = secondary(card3, QStringLiteral("기록 폴더 열기"), actions.open_home, fonts, 140);
    c.btn_open_site = secondary(card3, QStringLiteral("사이트 열기"), actions.open_site, fonts, 110);
    tools_row->addWidget(c.btn_open_home);
    tools_row->addSpacing(8);
    tools_row->addWidget(c.btn_open_site);
    tools_row->addStretch(1);
    rows->addSpacing(PAD_BOT + 2);
    c.monitor_label = hint(card3, QStringLiteral("마더 연결: 확인 중"), fonts, LEFT_W - 40);
    rows->addWidget(c.monitor_label);
    rows->addSpacing(8);
    c.btn_report = secondary(card3, QStringLiteral("마더에 다시 보내기"), actions.retry_monitor, fonts, 180);
    rows->addWidget(c.btn_report, 0, Qt::AlignLeft);
    rows->addSpacing(PAD_BOT);
    column->addWidget(card3);
    column->addSpacing(GAP_CARD);
}

// Card 4: the last run and the log box, filling the right column; the column scrolls when the
// window is too short for the card's least height.
void build_activity_card(QWidget* right, const vornak::Fonts& fonts, Controls& c)
{
    using namespace vornak;
    // Relies on scroll_column() having given its content a vertical box layout, as the left column
    // does too.
    auto* right_rows = qobject_cast<QVBoxLayout*>(right->layout());
    right_rows->setContentsMargins(0, 0, 0, GAP_CARD);
    c.activity_card = card(right);
    auto* rows = card_with_header(c.activity_card, QStringLiteral("4"), QStringLiteral("작업 기록"), fonts, false);
    // The card has no width yet: last_run_wrap(0) gives the floor of 200, which holds until
    // LastRunWrap sees the first resize.
    c.last_main = make_label(c.activity_card, QString(), fonts.f_base, TEXT, last_run_wrap(0));
    c.last_sub = make_label(c.activity_card, QString(), fonts.f_hint, HINT, last_run_wrap(0));
    c.last_sub->setContentsMargins(0, 2, 0, 0);
    // Qt layouts give a hidden widget no room, so the empty second line leaves no gap.
    c.last_sub->hide();
    rows->addWidget(c.last_main);
    rows->addWidget(c.last_sub);
    rows->addSpacing(GAP_ROW);
    c.logbox = vornak::logbox(c.activity_card, fonts);
    // Tab would otherwise stay in the box, and the keyboard order could not go on from it to the
    // main button.
    c.logbox->setTabChangesFocus(true);
    // The box gives way first when the window is short (813 × 390 on a 1280 × 720 screen at 150 %),
    // down to three whole lines.
    c.logbox->setMinimumHeight(log_box_least_height(fonts));
    // The only row here with a stretch, so it takes up the card's spare height.
    rows->addWidget(c.logbox, 1);
    rows->addSpacing(PAD_BOT);
    right_rows->addWidget(c.activity_card, 1);
    // No pointer is kept because the card owns the filter. It comes last, as it needs both labels.
    new LastRunWrap(c.activity_card, c.last_main, c.last_sub);
}

} // namespace

// Builds the widgets from top to bottom, then adds what depends on them: the scrollbar rules and
// the tab order. The widgets belong to the root's tree; the returned Controls gives access to
// them.
Controls build_layout(QWidget* root, const vornak::Fonts& fonts, const LayoutFacts& facts, const Actions& actions)
{
    using namespace vornak;
    Controls c;
    // A root that already has a vertical layout keeps it; a second one could not be installed.
    auto* outer = qobject_cast<QVBoxLayout*>(root->layout());
    if (outer == nullptr)
        outer = vbox(root);

    // The header first, then the body, then the bottom bar: the bar keeps its height and the body
    // between takes what is left.
    build_header(root, fonts, facts, actions, c);
    QFrame* body = bg_frame(root);
    outer->addWidget(body, 1);
    build_bottom_bar(root, outer, fonts, actions, c);

    // The body: the left column of three cards and the right one of the activity card.
    auto* columns = new QHBoxLayout(body);
    columns->setContentsMargins(GUTTER, GAP_CARD, GUTTER, 0);
    columns->setSpacing(0);
    c.left = scroll_column(body, LEFT_W);
    c.left->setFocusPolicy(Qt::NoFocus);
    // The cards keep one width whether or not the scrollbar shows: its place is always kept.
    c.left->content()->setFixedWidth(LEFT_W - SCROLLBAR_W);
    c.left->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    columns->addWidget(c.left);
    columns->addSpacing(COL_GAP);
    c.right = scroll_column(body);
    c.right->setFocusPolicy(Qt::NoFocus);
    columns->addWidget(c.right, 1);

    auto* left_rows = qobject_cast<QVBoxLayout*>(c.left->content()->layout());
    build_connection_card(left_rows, fonts, c);
    build_schedule_card(left_rows, fonts, facts, actions, c);
    build_tools_card(left_rows, fonts, actions, c);
    // Spare height gathers below the cards, so they stay at the top when check() makes the content
    // as high as the viewport.
    left_rows->addStretch(1);
    build_activity_card(c.right->content(), fonts, c);

    // Each rule is a child of its scroll column and goes with it.
    c.left_bar = new ColumnScrollbar(c.left);
    c.right_bar = new ColumnScrollbar(c.right);
    apply_tab_order(c);
    return c;
}

// Links the controls in reading order, the cards first and the bottom bar last. The connection
// box's controls are not made by build_layout(), so after they are created or replaced the order
// must be applied again.
void apply_tab_order(Controls& c)
{
    std::vector<QWidget*> order;
    auto add = [&order](QWidget* widget) {
        // Controls that do not exist at the moment are left out, and their neighbours are linked
        // directly.
        if (widget != nullptr)
            order.push_back(widget);
    };
    if (c.chips)
        add(c.chips->update);
    add(c.code_entry);
    add(c.btn_conn_site);
    add(c.btn_unpair);
    add(c.btn_register);
    add(c.btn_unregister);
    add(c.btn_open_home);
    add(c.btn_open_site);
    add(c.btn_report);
    add(c.logbox);
    add(c.main_btn);
    add(c.stop_btn);
    // Qt takes the order as pairs: three widgets A, B and C give the links A to B and B to C.
    // Starting at 1 means that an empty list or a single widget sets nothing.
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

} // namespace app_gui
