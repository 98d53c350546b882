// The kit's yes/no question: the window's colours and fonts, "예" and "아니요" without icons,
// "아니요" the default and what Esc gives.

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "vornak/vornak.hpp"

namespace vornak {

namespace {

// Label width in logical pixels. With the two 20-pixel side margins it makes the dialog 440 wide,
// which leaves room for the two 96-pixel buttons and the gap of 8.
constexpr int QUESTION_WRAP = 400;

QPushButton* answer_button(QDialog* dialog, const QString& text, const Fonts& fonts, const char* name)
{
    // A plain push button: the ghost look, plus a visible keyboard focus, since the dialog is
    // answered by keyboard as often as by pointer.
    auto* button = new QPushButton(text, dialog);
    button->setObjectName(QString::fromLatin1(name));
    button->setFont(fonts.f_badge);
    button->setFixedSize(96, 40);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(QIcon());
    // The object name goes into the selectors, so it must match the one set above or the rules
    // stop applying. HAIRLINE_2 serves twice, as the resting border and as the hover fill.
    button->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; color: %3; border: 1px solid %4;"
                                         " border-radius: 8px; padding: 0; }"
                                         "QPushButton#%1:hover { background: %4; }"
                                         "QPushButton#%1:focus { border: 1px solid %5; color: %6; }")
                              .arg(QString::fromLatin1(name), CARD_2, TEXT_2, HAIRLINE_2, MUTED, TEXT));
    return button;
}

} // namespace

QuestionDialog::QuestionDialog(QWidget* owner, const QString& title, const QString& text, const Fonts& fonts)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("vornakQuestion"));
    setWindowTitle(title);
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setStyleSheet(QStringLiteral("QDialog#vornakQuestion { background: %1; }").arg(BG));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(BG));
    setPalette(palette);

    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(20, 18, 20, 16);
    rows->setSpacing(0);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("vornakQuestionText"));
    // Set before the text, so that a message containing markup is shown literally instead of being
    // detected as rich text.
    message_->setTextFormat(Qt::PlainText);
    message_->setText(text);
    message_->setFont(fonts.f_base);
    message_->setWordWrap(true);
    // A fixed width settles where the text wraps, and so the label's height, before the size hint
    // is taken below.
    message_->setFixedWidth(QUESTION_WRAP);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->setStyleSheet(
        QStringLiteral("QLabel#vornakQuestionText { color: %1; background: transparent; border: none; }").arg(TEXT));
    rows->addWidget(message_);
    rows->addSpacing(18);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    yes_ = answer_button(this, QStringLiteral("예"), fonts, "vornakQuestionYes");
    no_ = answer_button(this, QStringLiteral("아니요"), fonts, "vornakQuestionNo");
    // Buttons in a QDialog are auto-default unless told otherwise, and focus would then make "예"
    // the default. Switching it off keeps the default on "아니요" wherever the focus goes.
    yes_->setAutoDefault(false);
    no_->setAutoDefault(true);
    no_->setDefault(true);
    buttons->addWidget(yes_);
    buttons->addWidget(no_);
    rows->addLayout(buttons);
    connect(yes_, &QPushButton::clicked, this, &QDialog::accept);
    connect(no_, &QPushButton::clicked, this, &QDialog::reject);
    // Tab order starts at "아니요" although "예" stands first in the row, matching the initial focus.
    setTabOrder(no_, yes_);
    no_->setFocus(Qt::OtherFocusReason);
    // Comes after the rows and buttons are in place, because the hint is computed from them. A
    // longer message gives a taller window, not a wider one.
    setFixedSize(sizeHint());
    style_window(this);
}

// With the focus on "예", QDialog's own handling of Enter would click the default "아니요", so Enter
// is decided here by focus. Other keys go to the base class, which turns Esc into a rejection.
void QuestionDialog::keyPressEvent(QKeyEvent* event)
{
    // Enter presses the focused answer: "예" only when the operator moved to it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (focusWidget() == yes_)
            accept();
        else
            reject();
        // The event ends here; passing it on would let QDialog act on the default button as well.
        return;
    }
    QDialog::keyPressEvent(event);
}

bool ask(QWidget* owner, const QString& title, const QString& text, const Fonts& fonts)
{
    // The dialog lives on the stack for the length of the call. Anything that ends it without
    // accept() gives a result other than Accepted, and so false.
    QuestionDialog dialog(owner, title, text, fonts);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace vornak
