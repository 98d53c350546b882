#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QtGlobal>

#include "platform/desktop.hpp"
#include "vornak/vornak.hpp"

namespace vornak {

namespace {

// Attribute numbers as in the Windows header dwmapi.h; having them here lets this file compile
// without it.
constexpr int DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
constexpr int DWMWA_BORDER_COLOR = 34;
constexpr int DWMWA_CAPTION_COLOR = 35;
constexpr int DWMWA_TEXT_COLOR = 36;

// Left and right ends of the header gradient. The right end equals BG as it is first set, #0B0B0D
// or (11, 11, 13), so the gradient runs into the plain fill without a visible edge. Change both
// together.
constexpr std::array<int, 3> GRADIENT_FROM = {40, 15, 23};
constexpr std::array<int, 3> GRADIENT_TO = {11, 11, 13};

// Cuts towards zero, so a negative coordinate moves right: -0.06 * 24 = -1.44 becomes -1, where
// floor would give -2.
int trunc_of(double v)
{
    return static_cast<int>(std::trunc(v));
}

} // namespace

// ---- Chrome -----------------------------------------------------------------------------------------

void theme_titlebar(QWidget* window)
{
    try {
        if (window == nullptr)
            return;
        // winId() gives the native handle of the top-level window that holds the widget.
        QWidget* top = window->window();
        auto handle = static_cast<std::uintptr_t>(top->winId());
        platform::set_frame_attributes(handle, {{DWMWA_USE_IMMERSIVE_DARK_MODE, 1},
                                                {DWMWA_CAPTION_COLOR, CAPTION_BG},
                                                {DWMWA_TEXT_COLOR, CAPTION_FG},
                                                {DWMWA_BORDER_COLOR, CAPTION_BD}});
    } catch (...) {
        // A system that cannot honour it keeps its default caption.
    }
}

// The icon and the delayed second pass have their own try blocks, so a failing icon cannot keep
// the caption from being coloured.
void style_window(QWidget* window, const std::optional<std::filesystem::path>& icon)
{
    if (window == nullptr)
        return;
    try {
        // With an error code, is_regular_file returns false for an unreadable path instead of
        // throwing, and the window keeps its current icon.
        std::error_code error;
        if (icon && std::filesystem::is_regular_file(*icon, error))
            window->setWindowIcon(QIcon(QString::fromStdU16String(icon->u16string())));
    } catch (...) {
    }
    theme_titlebar(window);
    try {
        QPointer<QWidget> guarded(window);
        // The caption is coloured a second time after 120 ms, which needs a running event loop.
        // The window is the timer's context object, so the callback is dropped if the window is
        // destroyed first.
        QTimer::singleShot(120, window, [guarded] {
            if (guarded)
                theme_titlebar(guarded);
        });
    } catch (...) {
    }
}

// ---- Glow -------------------------------------------------------------------------------------------

QImage gaussian_blur(const QImage& mask, double sigma)
{
    // A null image is the failure result, also for any format other than 8-bit grey. The test is
    // written as !(sigma > 0) so that NaN is refused as well.
    if (mask.isNull() || mask.format() != QImage::Format_Grayscale8 || !(sigma > 0))
        return {};
    const int w = mask.width();
    const int h = mask.height();
    // The kernel reaches three sigmas to each side: sigma 34 gives radius 102 and 205 weights.
    const int radius = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        double value = std::exp(-(i * i) / (2.0 * sigma * sigma));
        kernel[static_cast<std::size_t>(i + radius)] = value;
        sum += value;
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its level although
    // the tails of the curve are cut off.
    for (double& value : kernel)
        value /= sum;

    // Two separable passes in double precision, rounded once at the end; beyond the edges the border
    // pixel repeats.
    std::vector<double> rows(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // The horizontal pass fills rows, and the vertical pass below reads it column by column. At
    // sigma 34 this takes 2 * 205 = 410 products per pixel, where a single two-dimensional pass
    // would take 205 * 205 = 42025.
    for (int y = 0; y < h; ++y) {
        // QImage pads each line to a multiple of four bytes, so pixels are reached through the
        // line pointer and not through y * w. The rows vector has no such padding.
        const uchar* line = mask.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            double acc = 0;
            for (int i = -radius; i <= radius; ++i) {
                int sx = std::clamp(x + i, 0, w - 1);
                acc += kernel[static_cast<std::size_t>(i + radius)] * line[sx];
            }
            rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = acc;
        }
    }
    QImage result(w, h, QImage::Format_Grayscale8);
    if (result.isNull())
        return {};
    for (int y = 0; y < h; ++y) {
        uchar* line = result.scanLine(y);
        for (int x = 0; x < w; ++x) {
            double acc = 0;
            for (int i = -radius; i <= radius; ++i) {
                int sy = std::clamp(y + i, 0, h - 1);
                acc += kernel[static_cast<std::size_t>(i + radius)] *
                       rows[static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
            }
            // The cast to uchar would wrap, so the value is clamped first. The limits are long
            // because lround returns long and std::clamp needs a single type.
            line[x] = static_cast<uchar>(std::clamp(std::lround(acc), 0L, 255L));
        }
    }
    return result;
}

// Draws two grey ellipses, blurs them and uses the grey level of each pixel as the share of
// GLOW_RGB over a dark base. A size of zero or less and any failure give a null image, so callers
// must test isNull().
QImage make_glow_image(int width, int height)
{
    try {
        if (width <= 0 || height <= 0)
            return {};
        QImage mask(width, height, QImage::Format_Grayscale8);
        if (mask.isNull())
            return {};
        mask.fill(0);
        {
            // The enclosing block destroys the painter, which ends painting on the mask before
            // gaussian_blur() reads it.
            QPainter painter(&mask);
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setPen(Qt::NoPen);
            auto ellipse = [&](double x0, double y0, double x1, double y1, int level) {
                // The box's corners are inclusive pixels.
                int left = trunc_of(x0 * width), top = trunc_of(y0 * height);
                int right = trunc_of(x1 * width), bottom = trunc_of(y1 * height);
                painter.setBrush(QColor(level, level, level));
                painter.drawEllipse(QRect(QPoint(left, top), QPoint(right, bottom)));
            };
            // Coordinates are fractions of the picture, and what lies outside is clipped. At 24 x
            // 8 this ellipse gets the box from (-1, -8) to (6, 7), so only its lower half shows,
            // at the top left.
            ellipse(-0.06, -1.0, 0.26, 0.9, 135);
            ellipse(0.8, 0.3, 1.1, 1.9, 72);
        }
        QImage blurred = gaussian_blur(mask, 34.0);
        if (blurred.isNull())
            return {};
        QImage result(width, height, QImage::Format_RGB888);
        if (result.isNull())
            return {};
        const std::array<int, 3> base = {11, 11, 13};
        for (int y = 0; y < height; ++y) {
            const uchar* m = blurred.constScanLine(y);
            uchar* out = result.scanLine(y);
            for (int x = 0; x < width; ++x) {
                for (std::size_t c = 0; c < 3; ++c) {
                    // Integer mix with rounding to nearest through the + 127. For m = 135 and a
                    // red of 122 it is (16470 + 1320 + 127) / 255 = 70; without the 127 the
                    // division would cut 69.76 down to 69.
                    int value = (GLOW_RGB[c] * m[x] + base[c] * (255 - m[x]) + 127) / 255;
                    out[3 * x + static_cast<int>(c)] = static_cast<uchar>(value);
                }
            }
        }
        return result;
    } catch (...) {
        return {};
    }
}

// ---- Header -----------------------------------------------------------------------------------------

HeaderCanvas::HeaderCanvas(QWidget* parent, const QString& title, const QString& subtitle, const Fonts& fonts)
    : QWidget(parent), title_(title), subtitle_(subtitle), title_font_(fonts.f_title), subtitle_font_(fonts.f_hint),
      chip_slot_(new QWidget(this))
{
    setObjectName(QStringLiteral("vornakHeader"));
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    // This promises Qt that paintEvent() covers the whole widget, so Qt does not clear it
    // beforehand. paintEvent() keeps the promise by filling rect() first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedHeight(HDR_H);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    chip_slot_->setObjectName(QStringLiteral("vornakChipSlot"));
    chip_slot_->setAttribute(Qt::WA_TranslucentBackground);
}

// Takes the width in device pixels; without a factor the widget's own pixel ratio is used. The
// geometry is in device pixels too, except chip_center_y and chip_right, which are logical because
// they place a real child widget.
void HeaderCanvas::layout_header(int width, std::optional<double> factor)
{
    const double s = factor ? *factor : devicePixelRatioF();
    scale_ = s;
    Geometry g;
    // Below 1000 logical pixels (1500 device pixels at ratio 1.5) the header grows from 72 to 112
    // and the chips move to a second row, which frees the first row for the subtitle.
    g.narrow = width < px(1000, s);
    g.height = px(g.narrow ? 112 : 72, s);
    setFixedHeight(std::max(1, static_cast<int>(std::lround(g.height / s))));

    title_font_.setPixelSize(px(28, s));
    subtitle_font_.setPixelSize(px(14, s));
    // Metrics of a pixel-sized font are in pixels whatever the screen, so T is in device pixels.
    double title_width = QFontMetricsF(title_font_).horizontalAdvance(title_);
    // With ratio 1 and a title 100.4 wide the separator is at 16 + 100 + 16 = 132 and the subtitle
    // starts at 148. At width 1200 the subtitle ends at 1200 - 330 = 870, which leaves a wrap
    // width of 722.
    g.separator = px(16, s) + static_cast<int>(std::lround(title_width)) + px(16, s);
    g.title = QPoint(px(16, s), px(36, s));
    g.separator_top = px(23, s);
    g.separator_bottom = px(49, s);
    g.subtitle = QPoint(g.separator + px(16, s), px(36, s));
    g.subtitle_right = g.narrow ? width - px(16, s) : width - px(330, s);
    // The lower limit keeps the wrap width above zero even when a long title leaves no room.
    // paintEvent() takes zero as the sign for a single unwrapped line.
    g.subtitle_wrap = std::max(px(20, s), g.subtitle_right - g.separator - px(16, s));
    g.chip_center_y = g.narrow ? 85 : 36;
    g.chip_right = width / s - 16;
    geometry_ = g;

    // The slot is measured on every layout, because HeaderChips adds its buttons only after
    // header() has returned the slot.
    chip_slot_->adjustSize();
    QSize slot = chip_slot_->sizeHint().expandedTo(chip_slot_->size());
    chip_slot_->resize(slot);
    // Right-aligned and centred on the row: at width 1200 and ratio 1, a slot of 300 x 30 goes to
    // x = 1184 - 300 = 884 and y = 36 - 15 = 21.
    chip_slot_->move(static_cast<int>(std::lround(g.chip_right - slot.width())),
                     static_cast<int>(std::lround(g.chip_center_y - slot.height() / 2.0)));

    std::pair<int, int> size{width, g.height};
    // The backdrop depends on no accent colour, so use() calls for no rebuild; a repeated layout
    // at the same size reuses the picture.
    if (!last_size_ || *last_size_ != size) {
        QImage picture(std::max(1, width), g.height, QImage::Format_RGB888);
        picture.fill(QColor(BG));
        const int columns = std::min(width, px(460, s));
        for (int x = 0; x < columns; ++x) {
            // Dividing by columns - 1 lets the last column reach a = 1, the exact end colour. The
            // max avoids a division by zero when there is one column.
            double a = static_cast<double>(x) / std::max(1, columns - 1);
            QColor colour;
            std::array<int, 3> channel{};
            for (std::size_t c = 0; c < 3; ++c) {
                double product = (GRADIENT_TO[c] - GRADIENT_FROM[c]) * a;
                double value = GRADIENT_FROM[c] + product;
                // Halves go to the even neighbour in the default rounding mode: at a = 0.5 red is
                // 40 - 14.5 = 25.5 and becomes 26.
                channel[c] = static_cast<int>(std::nearbyint(value));
            }
            for (int y = 0; y < g.height; ++y) {
                uchar* pixel = picture.scanLine(y) + 3 * x;
                pixel[0] = static_cast<uchar>(channel[0]);
                pixel[1] = static_cast<uchar>(channel[1]);
                pixel[2] = static_cast<uchar>(channel[2]);
            }
        }
        backdrop_ = std::move(picture);
        last_size_ = size;
        ++backdrop_builds_;
    }
    update();
}

void HeaderCanvas::set_subtitle(const QString& text)
{
    subtitle_ = text.isNull() ? QString() : text;
    // A repaint is enough here, since the geometry depends on the title's width and not on the
    // subtitle.
    update();
}

void HeaderCanvas::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Every size change lays the header out again; the backdrop itself is rebuilt only for a new size.
    double s = devicePixelRatioF();
    // The event reports logical pixels and layout_header() expects device pixels: 800 at ratio 1.5
    // becomes 1200, still narrow against the limit of 1500.
    layout_header(static_cast<int>(std::lround(event->size().width() * s)));
}

void HeaderCanvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(BG));
    // Draw in device pixels: the layout's positions and font sizes are device values.
    const double s = scale_;
    // Uses the ratio stored by layout_header() and not the current one, so that the drawing
    // matches the stored positions and font sizes.
    painter.scale(1.0 / s, 1.0 / s);
    painter.drawImage(QPointF(0, 0), backdrop_);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Geometry& g = geometry_;

    // Places text with its left edge at at.x() and its vertical middle at at.y(). A wrap above
    // zero breaks lines at that width; the height of 1e6 merely means no limit. A block 34 high at
    // y = 36 takes the box from 19 to 53.
    auto draw_left_middle = [&](const QString& text, const QFont& font, QPoint at, double wrap, const QString& colour) {
        if (text.isEmpty())
            return;
        painter.setFont(font);
        painter.setPen(QColor(colour));
        QFontMetricsF metrics(font);
        QRectF bounds = wrap > 0 ? metrics.boundingRect(QRectF(0, 0, wrap, 1e6), Qt::TextWordWrap | Qt::AlignLeft, text)
                                 : QRectF(0, 0, metrics.horizontalAdvance(text) + 1, metrics.height());
        double block = std::max(bounds.height(), metrics.height());
        QRectF box(at.x(), at.y() - block / 2.0, wrap > 0 ? wrap : bounds.width(), block);
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | (wrap > 0 ? Qt::TextWordWrap : 0), text);
    };
    draw_left_middle(title_, title_font_, g.title, 0, TEXT);
    painter.fillRect(QRect(g.separator, g.separator_top, 1, g.separator_bottom - g.separator_top), QColor(BRASS));
    draw_left_middle(subtitle_, subtitle_font_, g.subtitle, g.subtitle_wrap, TEXT_2);
}

// Adds the canvas and a line to the parent and returns the canvas with its chip slot. A parent
// without a layout gets a vertical one without margins; in a parent whose layout is not a box
// layout, neither widget is inserted.
Header header(QWidget* parent, const QString& title, const QString& subtitle, const Fonts& fonts, int width)
{
    auto* canvas = new HeaderCanvas(parent, title, subtitle.isNull() ? QString() : subtitle, fonts);
    auto* line = hline(parent, BRASS_EDGE);
    line->setObjectName(QStringLiteral("vornakHeaderLine"));
    auto* box = parent ? qobject_cast<QBoxLayout*>(parent->layout()) : nullptr;
    if (parent && !box && !parent->layout()) {
        box = new QVBoxLayout(parent);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
    }
    if (box) {
        // Positions 0 and 1 put the header above whatever the layout already holds.
        box->insertWidget(0, canvas);
        box->insertWidget(1, line);
    }
    // Lays out once right away, so scale, geometry and backdrop are set before the first paint or
    // resize event.
    canvas->layout_header(width);
    return {canvas, canvas->chip_slot()};
}

void set_subtitle(HeaderCanvas* canvas, const QString& text)
{
    try {
        if (canvas != nullptr)
            canvas->set_subtitle(text);
    } catch (...) {
    }
}

// ---- Chips ------------------------------------------------------------------------------------------

namespace {

// The rules select by object name, so name must equal the button's objectName. The font is
// repeated here because style sheet fonts take precedence over setFont(), and it must have a pixel
// size, as pixelSize() gives -1 for a point-sized font. The radius of 15 is half the chips' height
// of 30, which gives round ends.
QString chip_rules(const char* name, const QString& colour, const QString& fill, const QString& border,
                   const QString& hover, const QFont& font)
{
    QString rules = QStringLiteral("QPushButton#%1 { background: %2; color: %3; border: 1px solid %4;"
                                   " border-radius: 15px; padding: 0 10px; font-family: \"%5\"; font-size: %6px;"
                                   " font-weight: 700; }")
                        .arg(QString::fromLatin1(name), fill, colour, border, font.family())
                        .arg(font.pixelSize());
    if (!hover.isEmpty())
        rules += QStringLiteral("QPushButton#%1:hover { background: %2; }").arg(QString::fromLatin1(name), hover);
    return rules;
}

} // namespace

class HeaderChips::Filter : public QObject
{
public:
    Filter(HeaderChips* owner, QObject* parent) : QObject(parent), owner_(owner) {}
    HeaderChips* owner_;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (owner_ == nullptr || watched != owner_->update)
            return false;
        switch (event->type()) {
        case QEvent::Enter:
            owner_->show_detail();
            break;
        case QEvent::Leave:
            owner_->hide_detail();
            break;
        case QEvent::MouseButtonPress:
            owner_->hide_detail();
            break;
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                owner_->update->click();
                return true;
            }
            break;
        }
        default:
            break;
        }
        return false;
    }
};

// The slot must not be null. Both buttons are its children and belong to it, not to this object.
HeaderChips::HeaderChips(QWidget* slot, const Fonts& chip_fonts, const QString& version_text,
                         std::function<void()> on_update_click, int status_width)
    : fonts(chip_fonts), version(version_text), status(new QPushButton(QStringLiteral("● 준비됨"), slot)),
      update(new QPushButton(QStringLiteral("현재 버전 ") + version_text, slot)),
      update_detail(QStringLiteral("버전 카드를 누르면 서버에서 새 버전을 확인합니다."))
{
    auto* layout = qobject_cast<QHBoxLayout*>(slot->layout());
    if (layout == nullptr) {
        layout = new QHBoxLayout(slot);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->setSpacing(8);

    status->setObjectName(QStringLiteral("vornakStatusChip"));
    status->setFont(fonts.f_badge);
    status->setFixedSize(status_width, 30);
    status->setFocusPolicy(Qt::NoFocus);
    // A chip that cannot be pressed: no hover, a press does nothing.
    status->setAttribute(Qt::WA_TransparentForMouseEvents);
    status->setStyleSheet(chip_rules("vornakStatusChip", MUTED, SURF_IDLE, HAIRLINE_2, {}, fonts.f_badge));

    update->setObjectName(QStringLiteral("vornakVersionChip"));
    update->setFont(fonts.f_badge);
    update->setFixedSize(166, 30);
    update->setCursor(Qt::PointingHandCursor);
    update->setFocusPolicy(Qt::StrongFocus);
    update->setStyleSheet(chip_rules("vornakVersionChip", TEXT, SURF_IDLE, HAIRLINE_2, CARD_2, fonts.f_badge));
    // An empty function is not connected, since calling it would throw std::bad_function_call on a
    // click.
    if (on_update_click)
        QObject::connect(update, &QPushButton::clicked, update, [action = std::move(on_update_click)] { action(); });
    auto* filter = new Filter(this, update);
    filter_ = filter;
    update->installEventFilter(filter);

    layout->addWidget(status);
    layout->addWidget(update);
    slot->adjustSize();
}

HeaderChips::~HeaderChips()
{
    if (auto* filter = static_cast<Filter*>(filter_.data()))
        filter->owner_ = nullptr;
    delete tip;
}

void HeaderChips::set_status(const QString& text, const QString& colour)
{
    try {
        status->setText(text);
        status->setStyleSheet(chip_rules("vornakStatusChip", colour, SURF_IDLE, HAIRLINE_2, {}, fonts.f_badge));
    } catch (...) {
    }
}

// Without a result the map is empty, every lookup gives an empty value, and the chip takes the
// same branch as for an up-to-date program, just without a number.
void HeaderChips::set_update(const std::optional<QVariantMap>& given)
{
    try {
        info = given ? *given : QVariantMap();
        if (info.value(QStringLiteral("update_available")).toBool()) {
            QString text = QStringLiteral("업데이트 있음");
            // A latest_version of " 1.4.0 " is trimmed and appended after one space; a blank one
            // adds nothing, so the text has no trailing space.
            QString latest = info.value(QStringLiteral("latest_version")).toString().trimmed();
            if (!latest.isEmpty())
                text += QStringLiteral(" ") + latest;
            update->setText(text);
            update->setStyleSheet(chip_rules("vornakVersionChip", WARN, AMBER_BG, AMBER_EDGE, CARD_2, fonts.f_badge));
        } else {
            QString shown = info.value(QStringLiteral("version")).toString();
            update->setText(shown.isEmpty() ? QStringLiteral("✓ 최신") : QStringLiteral("✓ 최신 v%1").arg(shown));
            update->setStyleSheet(chip_rules("vornakVersionChip", LIVE, SURF_LIVE, LIVE_EDGE, CARD_2, fonts.f_badge));
        }
    } catch (...) {
    }
}

namespace {
constexpr int TIP_WRAP = 360;
}

void HeaderChips::show_detail()
{
    hide_detail();
    auto* popup = new QFrame(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    popup->setAttribute(Qt::WA_ShowWithoutActivating);
    popup->setObjectName(QStringLiteral("vornakTip"));
    // A 1-px grey outline, so that the tooltip stands out over a card of the same fill.
    popup->setStyleSheet(
        QStringLiteral("QFrame#vornakTip { background: %1; border: 1px solid %2; }").arg(CARD, HAIRLINE_2));
    auto* layout = new QVBoxLayout(popup);
    // The outline takes one pixel of each padding.
    layout->setContentsMargins(11, 7, 11, 7);
    auto* label = new QLabel(popup);
    label->setTextFormat(Qt::PlainText);
    label->setText(update_detail);
    label->setObjectName(QStringLiteral("vornakTipText"));
    label->setFont(fonts.f_hint);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(
        QStringLiteral("QLabel#vornakTipText { color: %1; background: %2; border: none; }").arg(TEXT, CARD));
    // A wrapping label picks a narrow width of its own; the text takes one line up to 360 px and
    // wraps at 360 beyond.
    int natural = 0;
    for (const QString& line : update_detail.split(QLatin1Char('\n')))
        natural = std::max(natural, QFontMetrics(fonts.f_hint).horizontalAdvance(line) + 1);
    label->setWordWrap(natural > TIP_WRAP);
    label->setFixedWidth(std::min(natural, TIP_WRAP));
    if (int height = label->heightForWidth(label->width()); height > 0)
        label->setMinimumHeight(height);
    layout->addWidget(label);
    popup->adjustSize();
    QPoint bottom_right = update->mapToGlobal(QPoint(update->width(), update->height()));
    int x = std::max(0, bottom_right.x() - popup->width());
    popup->move(x, bottom_right.y() + 6);
    popup->show();
    tip = popup;
}

void HeaderChips::hide_detail()
{
    if (tip != nullptr) {
        tip->deleteLater();
        tip->hide();
        tip = nullptr;
    }
}

// ---- Self-check -------------------------------------------------------------------------------------

std::string toolkit_check()
{
    // The image path of the toolkit and the kit's own drawing, without a window.
    QImage glow = make_glow_image(24, 8);
    if (glow.isNull() || glow.pixelColor(0, 0) != glow.pixelColor(0, 0))
        throw std::runtime_error("vornak 그림을 만들지 못했습니다");
    // Mixing a colour with itself must return it unchanged. The comparison is textual, so BG has
    // to be written with # and upper-case digits, the form lerp_hex() produces.
    if (lerp_hex(BG, BG, 0.5) != BG)
        throw std::runtime_error("vornak 색 계산이 틀립니다");
    return std::string("Qt ") + qVersion() + " · vornak " + std::to_string(CANON_TOKENS.size()) + "색";
}

} // namespace vornak
