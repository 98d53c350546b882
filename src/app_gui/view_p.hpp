#pragma once

// Helpers shared by the view's files.

#include <functional>
#include <string_view>

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

#include "collector/json.hpp"
#include "vornak/vornak.hpp"

namespace app_gui {

inline QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A JSON value as text: null gives "", a string itself, anything else its JSON form.
QString json_text(const collector::Json& value);

// A label in a font and colour; wrapping at `wrap` logical px when it is above 0. Lines aligned left,
// anchored left (vertically centred) unless `top` is set.
QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour, int wrap = 0,
                   bool top = false);

// A one-line label that shows the start of a text too long for it, elided at its end, with the
// whole text as its tooltip (the progress line).
class EndElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // The tooltip for the text as it stands: the whole text (plain) when it does not fit, else "".
    QString whole_text_tip() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

// A secondary button; Enter presses it as Space does.
QPushButton* secondary(QWidget* parent, const QString& text, const std::function<void()>& action,
                       const vornak::Fonts& fonts, int width, int height = 40);

// A two-column grid of key-value rows added to `into`, and one row of it: the key and the value
// label ("—" at first), which is what the controller changes.
QGridLayout* kv_grid(QVBoxLayout* into);
QLabel* kv_row(QGridLayout* grid, QWidget* parent, const QString& key, const vornak::Fonts& fonts);

} // namespace app_gui
