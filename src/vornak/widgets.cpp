#include <cmath>

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "vornak/vornak.hpp"

namespace vornak {

namespace {

// Each kind has its own object name so that a rule set on a container never reaches the widgets
// inside it (a label is a QFrame too).
template <typename W> W* styled(W* widget, const char* name, const QString& rules)
{
    // The rules passed in must select this same name; a rule for another name would match nothing
    // and the widget would keep its default look.
    widget->setObjectName(QString::fromLatin1(name));
    widget->setStyleSheet(rules);
    return widget;
}

// Repeats the font inside the style sheet, because style sheet font settings take precedence over
// setFont. The font needs a pixel size, as pixelSize() gives -1 for one set in points. Weight is
// reduced to two steps: a font of weight 600 is written as 400, one of 700 or more as 700.
QString font_rule(const QFont& font)
{
    return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
        .arg(font.family())
        .arg(font.pixelSize())
        .arg(font.weight() >= QFont::Bold ? 700 : 400);
}

// Gives the scroll bar rules for one owner, to be appended to its own sheet. The owner must be a
// full selector with the object name, so the rules stay with that widget's bars. Zero-height line
// buttons remove the arrows, and the empty page areas let the track show the background.
QString scrollbar_rules(const QString& owner)
{
    return QStringLiteral("%1 QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
                          "%1 QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 24px; }"
                          "%1 QScrollBar::handle:vertical:hover { background: %3; }"
                          "%1 QScrollBar::add-line:vertical, %1 QScrollBar::sub-line:vertical { height: 0; }"
                          "%1 QScrollBar::add-page:vertical, %1 QScrollBar::sub-page:vertical { background: none; }")
        .arg(owner, HAIRLINE_2, BRASS_EDGE);
}

// Common base of the three push button factories; they add size and colours afterwards.
QPushButton* button(QWidget* parent, const QString& text, std::function<void()> action, const QFont& font)
{
    auto* widget = new QPushButton(text, parent);
    widget->setFont(font);
    widget->setCursor(Qt::PointingHandCursor);
    // An empty function is not connected, since calling one would throw. The lambda drops the
    // checked flag that clicked carries.
    if (action)
        QObject::connect(widget, &QPushButton::clicked, widget, [action = std::move(action)] { action(); });
    return widget;
}

} // namespace

// ---- Line -------------------------------------------------------------------------------------------

Line::Line(QWidget* parent, const QString& colour, int thickness)
    : QWidget(parent), colour_(colour), thickness_(std::max(1, thickness))
{
    // The line is decoration: it takes no focus, and mouse events pass to what lies under it.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    fit_height();
}

void Line::fit_height()
{
    // The widget is as many logical pixels high as the device rows need; only `thickness` device
    // rows are painted.
    double ratio = devicePixelRatioF();
    setFixedHeight(std::max(1, static_cast<int>(std::ceil(thickness_ / ratio - 1e-9))));
}

void Line::changeEvent(QEvent* event)
{
    // Moving to another screen can change the device ratio, and the fixed height was computed from
    // the old one.
    if (event->type() == QEvent::ScreenChangeInternal)
        fit_height();
    QWidget::changeEvent(event);
}

void Line::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // With antialiasing, an edge at a fractional device position would be blended over two rows
    // and look blurred.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // A fill of `thickness` device units: whatever fraction the widget starts at, the raster engine
    // rounds both edges alike, so exactly that many device rows are covered.
    double ratio = devicePixelRatioF();
    painter.fillRect(QRectF(0, 0, width(), thickness_ / ratio), QColor(colour_));
}

Line* hline(QWidget* parent, const QString& colour, std::optional<int> width, int thickness)
{
    auto* line = new Line(parent, colour, thickness);
    // Without a width the line stays free to stretch, which section_header relies on for its tail.
    if (width)
        line->setFixedWidth(*width);
    return line;
}

// ---- Frames and labels ----------------------------------------------------------------------------

QFrame* card(QWidget* parent, bool sub)
{
    // The name serves both as object name and as selector. The sub card gets a quieter border and
    // a radius of 10 instead of 12.
    auto* frame = new QFrame(parent);
    const char* name = sub ? "vornakCardSub" : "vornakCardMain";
    return styled(frame, name,
                  QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
                      .arg(QString::fromLatin1(name), sub ? CARD_SUB : CARD, sub ? HAIRLINE : BRASS_EDGE)
                      .arg(sub ? 10 : 12));
}

QLabel* hint(QWidget* parent, const QString& text, const Fonts& fonts, int wrap)
{
    auto* label = new QLabel(parent);
    // Outside text must never be read as markup (a picture from the disk, a heading).
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(fonts.f_hint);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMaximumWidth(wrap);
    return styled(label, "vornakHint",
                  QStringLiteral("QLabel#vornakHint { color: %1; background: transparent; border: none; }").arg(HINT));
}

// Works on the characters rather than a parsed number, so a long run of digits cannot overflow.
// "7" becomes "07", "007" becomes "07", "123" stays, and "3a" comes back unchanged.
QString badge_text(const QString& number)
{
    // Starting from false for an empty string makes it return as it is instead of being padded to
    // "0".
    bool digits = !number.isEmpty();
    for (QChar c : number)
        digits = digits && c >= u'0' && c <= u'9';
    if (!digits)
        return number;
    QString text = number;
    // Leading zeros go only while more than two characters remain, so "000" ends as "00".
    while (text.size() > 1 && text.startsWith(u'0') && text.size() > 2)
        text.remove(0, 1);
    return text.size() < 2 ? QStringLiteral("0") + text : text;
}

QWidget* section_header(QWidget* parent, const QString& number, const QString& title, const Fonts& fonts, bool sub)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("vornakSectionRow"));
    row->setAttribute(Qt::WA_TranslucentBackground);
    row->setFixedHeight(28);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // A badge cannot be pressed: a button without hover whose press does nothing.
    auto* badge = new QPushButton(badge_text(number), row);
    badge->setFont(fonts.f_mono_b);
    badge->setFixedSize(30, 26);
    badge->setFocusPolicy(Qt::NoFocus);
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    QString fill = sub ? CARD_SUB : SURF_DATA;
    styled(badge, "vornakBadge",
           QStringLiteral("QPushButton#vornakBadge { background: %1; border: 1px solid %2; border-radius: 6px;"
                          " color: %3; padding: 0; %4 }")
               .arg(fill, BRASS_EDGE, BRASS, font_rule(fonts.f_mono_b)));

    auto* label = new QLabel(row);
    label->setTextFormat(Qt::PlainText);
    label->setText(title);
    label->setFont(sub ? fonts.f_badge : fonts.f_section);
    label->setFixedHeight(28);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    styled(label, "vornakSectionTitle",
           QStringLiteral("QLabel#vornakSectionTitle { color: %1; background: transparent; border: none; }")
               .arg(sub ? TEXT_2 : TEXT));

    auto* tail = hline(row, BRASS_EDGE);
    tail->setObjectName(QStringLiteral("vornakSectionTail"));

    layout->addWidget(badge, 0, Qt::AlignVCenter);
    layout->addSpacing(12);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addSpacing(14);
    layout->addWidget(tail, 1, Qt::AlignVCenter);
    layout->addSpacing(12);
    return row;
}

// ---- Buttons ----------------------------------------------------------------------------------------

QPushButton* primary_button(QWidget* parent, const QString& text, std::function<void()> action, const Fonts& fonts,
                            int height)
{
    auto* widget = button(parent, text, std::move(action), fonts.f_btn);
    // Only the height is fixed; the width is left to the layout, unlike the other two button
    // kinds.
    widget->setFixedHeight(height);
    return styled(widget, "vornakPrimary",
                  QStringLiteral("QPushButton#vornakPrimary { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 10px; padding: 0 18px; %5 }"
                                 "QPushButton#vornakPrimary:hover { background: %4; }"
                                 "QPushButton#vornakPrimary:disabled { color: %6; }")
                      .arg(ACCENT, ON_ACCENT, RIM, ACCENT_2, font_rule(fonts.f_btn), TEXT_2));
}

QPushButton* stop_button(QWidget* parent, const QString& text, std::function<void()> action, const Fonts& fonts,
                         int height, int width)
{
    auto* widget = button(parent, text, std::move(action), fonts.f_btn);
    widget->setFixedSize(width, height);
    // The button starts disabled and ignores clicks until the caller enables it. The sheet has no
    // rule for the disabled state, so the text keeps the same muted colour in both.
    widget->setEnabled(false);
    return styled(widget, "vornakStop",
                  QStringLiteral("QPushButton#vornakStop { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 10px; padding: 0; %5 }"
                                 "QPushButton#vornakStop:hover { background: %4; }")
                      .arg(CARD_2, MUTED, HAIRLINE_2, ACCENT_DIM, font_rule(fonts.f_btn)));
}

QPushButton* ghost_button(QWidget* parent, const QString& text, std::function<void()> action, const Fonts& fonts,
                          int width, int height)
{
    auto* widget = button(parent, text, std::move(action), fonts.f_badge);
    widget->setFixedSize(width, height);
    return styled(widget, "vornakGhost",
                  QStringLiteral("QPushButton#vornakGhost { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 8px; padding: 0; %5 }"
                                 "QPushButton#vornakGhost:hover { background: %4; }"
                                 // Disabled reads as such: muted text and the quieter border.
                                 "QPushButton#vornakGhost:disabled { background: %1; color: %6; border-color: %7; }")
                      .arg(CARD_2, TEXT_2, HAIRLINE_2, HAIRLINE_2, font_rule(fonts.f_badge), MUTED, HAIRLINE));
}

// ---- Segmented, switch, radio -------------------------------------------------------------------------

Segmented::Segmented(QWidget* parent, const QStringList& values, const Fonts& fonts, int height,
                     std::function<void(const QString&)> action)
    : QWidget(parent), group_(new QButtonGroup(this)), action_(std::move(action))
{
    setObjectName(QStringLiteral("vornakSegmented"));
    // A QWidget subclass paints its style sheet background only with this attribute set; without
    // it the strip behind the segments would be missing.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(height);
    auto* layout = new QHBoxLayout(this);
    // Margins of 3 leave the segments 6 pixels less than the control: 36 at the default height of
    // 42.
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    group_->setExclusive(true);
    for (const QString& value : values) {
        auto* segment = new QPushButton(value, this);
        segment->setCheckable(true);
        segment->setFont(fonts.f_base);
        segment->setCursor(Qt::PointingHandCursor);
        segment->setObjectName(QStringLiteral("vornakSegment"));
        // Segments may grow both ways, so they fill the strip's height and share its width.
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        group_->addButton(segment);
        layout->addWidget(segment);
    }
    // buttonClicked comes from clicks and not from setChecked, so set_value does not run the
    // action. A click on the segment already selected does run it again.
    QObject::connect(group_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* segment) {
        if (action_)
            action_(segment->text());
    });
    // One sheet on the container styles the segments too, since they are its children and are
    // matched by their own name.
    setStyleSheet(QStringLiteral("QWidget#vornakSegmented { background: %1; border: none; border-radius: 8px; }"
                                 "QPushButton#vornakSegment { background: %1; color: %2; border: none;"
                                 " border-radius: 6px; padding: 0 10px; %6 }"
                                 "QPushButton#vornakSegment:hover { background: %3; }"
                                 "QPushButton#vornakSegment:checked { background: %4; color: %2; }"
                                 "QPushButton#vornakSegment:checked:hover { background: %5; }")
                      .arg(CARD_2, TEXT, HAIRLINE_2, ACCENT, ACCENT_2, font_rule(fonts.f_base)));
}

QString Segmented::value() const
{
    // No segment is checked at construction, so this is null until a click or set_value picks one.
    auto* checked = group_->checkedButton();
    return checked ? checked->text() : QString();
}

// Matches by caption. An unknown value leaves the selection as it was; with duplicate captions the
// last one ends up checked, because the group is exclusive.
void Segmented::set_value(const QString& value)
{
    for (auto* segment : group_->buttons())
        if (segment->text() == value)
            segment->setChecked(true);
}

QAbstractButton* Segmented::segment(int index) const
{
    // Indices follow the order of the values given to the constructor; one out of range gives
    // null.
    auto buttons = group_->buttons();
    return index >= 0 && index < buttons.size() ? buttons[index] : nullptr;
}

Segmented* segmented(QWidget* parent, const QStringList& values, const Fonts& fonts, int height,
                     std::function<void(const QString&)> action)
{
    return new Segmented(parent, values, fonts, height, std::move(action));
}

namespace {
// Shared by sizeHint and paintEvent, so the space asked for and the space painted stay in step.
constexpr int TRACK_W = 36;
constexpr int TRACK_H = 18;
constexpr int TEXT_GAP = 10;
} // namespace

Switch::Switch(QWidget* parent, const QString& text, const Fonts& fonts) : QAbstractButton(parent)
{
    setText(text);
    setFont(fonts.f_hint);
    // Being checkable lets the base class flip the state on a click and emit toggled; this class
    // only draws the result.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("vornakSwitch"));
}

// The width is 46 for track and gap, the text's advance, and 2 spare: a text of 80 asks for 128.
// The height is at least 24, more for a tall font.
QSize Switch::sizeHint() const
{
    QFontMetrics metrics(font());
    return {TRACK_W + TEXT_GAP + metrics.horizontalAdvance(text()) + 2, std::max(TRACK_H + 6, metrics.height() + 4)};
}

void Switch::enterEvent(QEnterEvent* event)
{
    // The flag only takes effect in paintEvent, so each change must ask for a repaint.
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void Switch::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void Switch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track is centred vertically and starts at x = 1, which puts its right edge at 37.
    QRectF track(1, (height() - TRACK_H) / 2.0, TRACK_W, TRACK_H);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(isChecked() ? ACCENT : HAIRLINE_2));
    painter.drawRoundedRect(track, TRACK_H / 2.0, TRACK_H / 2.0);
    double knob = TRACK_H - 6;
    // The knob is 12 across with a margin of 3 inside the track, so its left edge is at 4 when off
    // and at 22 when on.
    double x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    painter.setBrush(QColor(hover_ ? ROSE : TEXT));
    painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
    painter.setPen(QColor(TEXT_2));
    painter.setFont(font());
    painter.drawText(QRectF(TRACK_W + TEXT_GAP, 0, width() - TRACK_W - TEXT_GAP, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());
}

Switch* switch_(QWidget* parent, const QString& text, const Fonts& fonts, bool variable,
                std::function<void(bool)> action)
{
    auto* widget = new Switch(parent, text, fonts);
    // The initial state is set before connecting, so it does not trigger the action. Later calls
    // to setChecked do when they change the state, because toggled reports changes from code as
    // well as clicks.
    widget->setChecked(variable);
    if (action)
        QObject::connect(widget, &QAbstractButton::toggled, widget,
                         [action = std::move(action)](bool on) { action(on); });
    return widget;
}

QRadioButton* radio(QWidget* parent, const QString& text, const QString& value, QButtonGroup* variable,
                    const Fonts& fonts, std::function<void()> action)
{
    auto* widget = new QRadioButton(text, parent);
    widget->setFont(fonts.f_base);
    // The value is kept apart from the caption, so the text can change without affecting what
    // radio_value returns. Both functions must use the same property name.
    widget->setProperty("vornakValue", value);
    widget->setCursor(Qt::PointingHandCursor);
    // Without a group, Qt's default still makes radios under the same parent exclude each other,
    // but radio_value then has nothing to query.
    if (variable)
        variable->addButton(widget);
    if (action)
        QObject::connect(widget, &QRadioButton::clicked, widget, [action = std::move(action)] { action(); });
    // The two indicator states have equal outer size, 14 + 2·2 and 16 + 2·1, both 18, so the
    // caption does not shift on checking. The radius of 9 is half of that and makes a circle.
    return styled(widget, "vornakRadio",
                  QStringLiteral("QRadioButton#vornakRadio { color: %1; background: transparent; spacing: 8px; %5 }"
                                 "QRadioButton#vornakRadio::indicator { width: 14px; height: 14px; border-radius: 9px;"
                                 " border: 2px solid %2; background: transparent; }"
                                 "QRadioButton#vornakRadio::indicator:hover { border-color: %4; }"
                                 "QRadioButton#vornakRadio::indicator:checked { background: %3; border: 1px solid %2;"
                                 " width: 16px; height: 16px; }"
                                 "QRadioButton#vornakRadio::indicator:checked:hover { background: %4; }")
                      .arg(TEXT, BRASS_EDGE, ACCENT, ACCENT_2, font_rule(fonts.f_base)));
}

QString radio_value(const QButtonGroup* variable)
{
    // A missing group and a group with nothing checked both give an empty string.
    if (variable == nullptr || variable->checkedButton() == nullptr)
        return {};
    return variable->checkedButton()->property("vornakValue").toString();
}

// ---- Entry, progress, log box, column -------------------------------------------------------------

QLineEdit* entry(QWidget* parent, const Fonts& fonts, int width, int height)
{
    auto* widget = new QLineEdit(parent);
    widget->setFont(fonts.f_base);
    widget->setFixedSize(width, height);
    return styled(widget, "vornakEntry",
                  QStringLiteral("QLineEdit#vornakEntry { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 8px; padding: 0 8px; selection-background-color: %4; %5 }"
                                 "QLineEdit#vornakEntry:disabled { background: %6; color: %7; border-color: %6; }")
                      .arg(CARD_2, TEXT, HAIRLINE, ACCENT, font_rule(fonts.f_base), CARD, MUTED));
}

QProgressBar* progress(QWidget* parent, int height)
{
    auto* widget = new QProgressBar(parent);
    // The scale runs in thousandths, so a caller shows 42.5 % by setting 425.
    widget->setRange(0, 1000);
    widget->setValue(0);
    widget->setTextVisible(false);
    widget->setFixedHeight(height);
    // The chunk lies inside a border of 1 pixel, so its radius is one less: height 10 gives 5 and
    // 4. At height 1 the radius is 0, and the lower bound keeps the chunk's from becoming -1.
    int radius = height / 2;
    return styled(widget, "vornakProgress",
                  QStringLiteral("QProgressBar#vornakProgress { background: %1; border: 1px solid %2;"
                                 " border-radius: %4px; }"
                                 "QProgressBar#vornakProgress::chunk { background: %3; border-radius: %5px; }")
                      .arg(WELL, BRASS_EDGE, ACCENT)
                      .arg(radius)
                      .arg(std::max(0, radius - 1)));
}

std::vector<std::pair<QString, QString>> log_tags()
{
    return {{QStringLiteral("ts"), DATA_DIM}, {QStringLiteral("ok"), LIVE},   {QStringLiteral("warn"), WARN},
            {QStringLiteral("bad"), DANGER},  {QStringLiteral("dim"), MUTED}, {QStringLiteral("data"), DATA},
            {QStringLiteral("plain"), TEXT_2}};
}

LogBox::LogBox(QWidget* parent, const Fonts& fonts) : QTextEdit(parent), tags_(log_tags())
{
    setFont(fonts.f_log);
    setReadOnly(true);
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The inner spacing is the viewport's margin, not the document's, so that the text area holds
    // whole lines (fit_lines) and a scrolled box never shows a cut line at its top.
    document()->setDocumentMargin(0);
    QTextDocument probe;
    probe.setDefaultFont(fonts.f_log);
    probe.setDocumentMargin(0);
    probe.setPlainText(QStringLiteral("가\n가"));
    double two = probe.size().height();
    probe.setPlainText(QStringLiteral("가"));
    line_height_ = std::max(1.0, two - probe.size().height());
    // Following the last line: a box scrolled to its end stays there as lines come and as it
    // changes size; scrolled up by the reader, it stays where it was put.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { follow_ = value >= verticalScrollBar()->maximum(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        if (follow_)
            verticalScrollBar()->setValue(maximum);
    });
    fit_lines();
    setObjectName(QStringLiteral("vornakLog"));
    setStyleSheet(QStringLiteral("QTextEdit#vornakLog { background: %1; color: %2; border: 1px solid %3;"
                                 " border-radius: 8px; %4 }")
                      .arg(WELL, TEXT_2, HAIRLINE, font_rule(fonts.f_log)) +
                  scrollbar_rules(QStringLiteral("QTextEdit#vornakLog")));
}

void LogBox::fit_lines()
{
    int inner = height() - 2 * frameWidth() - 2 * LOG_PAD;
    int rest = inner > 0 ? inner - static_cast<int>(std::floor(inner / line_height_) * line_height_) : 0;
    setViewportMargins(LOG_PAD, LOG_PAD, LOG_PAD, LOG_PAD + rest);
}

void LogBox::resizeEvent(QResizeEvent* event)
{
    fit_lines();
    QTextEdit::resizeEvent(event);
    if (follow_)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Recolours the first entry with this name or appends a new one. Text already in the log keeps its
// colour, because insert stores the colour with the text.
void LogBox::set_tag(const QString& tag, const QString& colour)
{
    for (auto& entry : tags_)
        if (entry.first == tag) {
            entry.second = colour;
            return;
        }
    tags_.emplace_back(tag, colour);
}

QString LogBox::tag_colour(const QString& tag) const
{
    for (const auto& entry : tags_)
        if (entry.first == tag)
            return entry.second;
    return TEXT_2;
}

void LogBox::insert(const QString& text, const QString& tag)
{
    // Writing through a document cursor works although the box is read-only, which blocks only the
    // user's edits. Nothing here scrolls the view to the new text.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(QColor(tag_colour(tag)));
    // insertText takes the string as plain text, so markup in a message appears literally, while
    // line breaks in it start new paragraphs.
    cursor.insertText(text, format);
}

LogBox* logbox(QWidget* parent, const Fonts& fonts)
{
    return new LogBox(parent, fonts);
}

ScrollColumn::ScrollColumn(QWidget* parent) : QScrollArea(parent), content_(new QWidget)
{
    setObjectName(QStringLiteral("vornakColumn"));
    // The content follows the width of the viewport. As the horizontal bar is off, rows whose
    // minimum width is larger are cut off at the right.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_->setObjectName(QStringLiteral("vornakColumnContent"));
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The content is created without a parent; this call hands it to the scroll area, which then
    // owns it. The layout must be in place before, or the content may not show.
    setWidget(content_);
    setStyleSheet(QStringLiteral("QScrollArea#vornakColumn { background: %1; border: 0px; border-radius: 0px; }"
                                 "QWidget#vornakColumnContent { background: %1; }")
                      .arg(BG) +
                  scrollbar_rules(QStringLiteral("QScrollArea#vornakColumn")));
}

ScrollColumn* scroll_column(QWidget* parent, std::optional<int> width)
{
    auto* column = new ScrollColumn(parent);
    // The fixed width is that of the whole area, so a visible vertical bar takes its share from
    // the content.
    if (width)
        column->setFixedWidth(*width);
    return column;
}

} // namespace vornak
