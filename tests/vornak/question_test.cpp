// The kit's yes/no question: its words, look and keyboard.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "kit_support.hpp"

namespace {

const QString TEXT =
    QStringLiteral("이 PC의 연결을 끊을까요?\n\n서버 목록에서 이 PC가 지워지고 매일 오전 9시 예약도 풀립니다.");

TEST(Question, SaysYesAndNoInKoreanWithoutIconsInTheWindowsColours)
{
    vornak::QuestionDialog dialog(nullptr, QStringLiteral("연결 끊기"), TEXT, kit_test::fonts());
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("연결 끊기"));
    EXPECT_EQ(dialog.yes()->text(), QStringLiteral("예"));
    EXPECT_EQ(dialog.no()->text(), QStringLiteral("아니요"));
    EXPECT_TRUE(dialog.yes()->icon().isNull());
    EXPECT_TRUE(dialog.no()->icon().isNull());
    // No is the default, so an unthinking Enter declines.
    EXPECT_TRUE(dialog.no()->isDefault());
    EXPECT_FALSE(dialog.yes()->isDefault());
    EXPECT_EQ(dialog.message()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.message()->text(), TEXT);
    EXPECT_TRUE(dialog.findChildren<QLabel*>().size() == 1) << "no icon label";
    // The text wraps inside the dialog and nothing is cut: the label has the height its lines need.
    EXPECT_GE(dialog.message()->height(), dialog.message()->heightForWidth(dialog.message()->width()));
    QImage picture = kit_test::render(&dialog);
    // This close to the corner lies only the dialog's margin, clear of the text and the buttons.
    EXPECT_EQ(picture.pixelColor(2, 2), kit_test::rgb(vornak::BG));
}

TEST(Question, TheKeyboardAnswers)
{
    struct Case
    {
        const char* name;
        std::vector<Qt::Key> keys;
        bool yes;
    };
    const Case cases[] = {
        {"Esc", {Qt::Key_Escape}, false},
        {"Enter", {Qt::Key_Return}, false},
        {"Space on the default", {Qt::Key_Space}, false},
        {"Tab, Enter", {Qt::Key_Tab, Qt::Key_Return}, true},
        {"Tab, Space", {Qt::Key_Tab, Qt::Key_Space}, true},
        {"Tab, Tab, Enter", {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return}, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        vornak::QuestionDialog dialog(nullptr, QStringLiteral("닫기"), TEXT, kit_test::fonts());
        dialog.show();
        // The key sequences count from here: one Tab moves from No to Yes and a second one returns
        // to No, which is why the last case declines.
        EXPECT_EQ(dialog.focusWidget(), dialog.no());
        for (Qt::Key key : each.keys) {
            // An earlier key may already have answered; the remaining ones would go to a hidden
            // dialog.
            if (!dialog.isVisible())
                break;
            // Events are sent straight to the focused widget, so the test does not depend on the
            // window system giving the dialog focus. A key the button ignores, such as Escape,
            // passes up to the dialog.
            QWidget* target = dialog.focusWidget() != nullptr ? dialog.focusWidget() : &dialog;
            QString typed = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, typed);
            QApplication::sendEvent(target, &press);
            // Both halves are needed: Enter answers on the press, but a button takes Space as a
            // click only on the release.
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, typed);
            if (dialog.isVisible())
                QApplication::sendEvent(target, &release);
        }
        EXPECT_FALSE(dialog.isVisible()) << "answered";
        // A dialog closed by Escape has the same result as one answered No.
        EXPECT_EQ(dialog.result() == QDialog::Accepted, each.yes);
    }
}

TEST(Question, AskGivesTheAnswer)
{
    // ask blocks until it is answered, so the click has to be queued beforehand and runs inside
    // the dialog's own event loop.
    for (bool yes : {true, false}) {
        // Answers as soon as the question shows; a safety closes it should it not be found.
        QTimer::singleShot(0, [yes] {
            // ask never hands out its dialog, so it is looked up among the application's top-level
            // windows.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* dialog = dynamic_cast<vornak::QuestionDialog*>(widget); dialog && dialog->isVisible())
                    (yes ? dialog->yes() : dialog->no())->click();
        });
        // Captures nothing and searches for the dialog when it fires, since by then the question
        // is normally answered and gone.
        QTimer::singleShot(5000, [] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* dialog = dynamic_cast<vornak::QuestionDialog*>(widget))
                    dialog->done(QDialog::Rejected);
        });
        EXPECT_EQ(vornak::ask(nullptr, QStringLiteral("닫기"), TEXT, kit_test::fonts()), yes);
    }
}

} // namespace
