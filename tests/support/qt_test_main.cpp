#include <gtest/gtest.h>

#include <QApplication>

#include "support/child_roles.hpp"

// The suites of the kit and the window need the toolkit running; ctest runs them on Qt's offscreen
// platform, or on a private Xvfb display for the real windows.
int main(int argc, char** argv)
{
    if (auto code = test_support::run_child_role(argc, argv))
        return *code;
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
