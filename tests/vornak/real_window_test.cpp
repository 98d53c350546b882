#include <gtest/gtest.h>

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QVBoxLayout>

#include "kit_support.hpp"

namespace {

// Runs the event loop until `done` holds or two seconds pass (no test waits longer).
template <typename F> bool wait_until(F done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// With a real display (Xvfb in the tests): the pointer entering the version chip shows the tooltip,
// leaving it hides the tooltip.
TEST(RealWindow, ThePointerOverTheVersionChipShowsTheTooltip)
{
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a real display";
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto built = vornak::header(&window, "수집기", "부제", kit_test::fonts());
    layout->addStretch(1);
    vornak::HeaderChips chips(built.chip_slot, kit_test::fonts(), "1.1.0");
    window.resize(1100, 120);
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(wait_until([&] { return window.isVisible() && chips.update->isVisible(); }));
    QCursor::setPos(5, 5);
    ASSERT_TRUE(wait_until([] { return QCursor::pos() == QPoint(5, 5); }));

    QCursor::setPos(chips.update->mapToGlobal(chips.update->rect().center()));
    ASSERT_TRUE(wait_until([&] { return chips.tip != nullptr && chips.tip->isVisible(); }));
    QPoint chip_bottom_right = chips.update->mapToGlobal(QPoint(chips.update->width(), chips.update->height()));
    EXPECT_EQ(chips.tip->y(), chip_bottom_right.y() + 6);

    QCursor::setPos(5, 5);
    EXPECT_TRUE(wait_until([&] { return chips.tip == nullptr; }));
}

} // namespace
