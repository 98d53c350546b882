/*
 * Gives a child role precedence, and runs the GoogleTest suite otherwise.
 */
#include <gtest/gtest.h>

#include "support/child_roles.hpp"

int main(int argc, char** argv)
{
    if (auto code = test_support::run_child_role(argc, argv))
        return *code;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
