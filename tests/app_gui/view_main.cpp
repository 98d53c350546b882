#include <gtest/gtest.h>

#include <QApplication>

// The view's tests need the toolkit running; ctest runs them on Qt's offscreen platform.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
