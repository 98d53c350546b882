#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <QApplication>

#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"

// The start-up's tests need the toolkit running; ctest runs them on Qt's offscreen platform.
//
// They hold the window's mutex, whose name is fixed, so each run of them has a runtime folder of
// its own (ctest names it beside the other suites' folder), emptied and made here, checked and removed at the end.
int main(int argc, char** argv)
{
    if (auto code = test_support::run_child_role(argc, argv))
        return *code;
    ::testing::InitGoogleTest(&argc, argv);
    std::error_code ignored;
    std::filesystem::path runtime;
    if (auto folder = platform::env("ZELVANE_TEST_OWN_RUNTIME"); folder && !folder->empty()) {
        runtime = platform::path_from_utf8(*folder);
        std::filesystem::remove_all(runtime, ignored);
        std::filesystem::create_directories(runtime, ignored);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ignored);
        platform::set_env("XDG_RUNTIME_DIR", *folder);
    }
    int code = 0;
    {
        QApplication application(argc, argv);
        code = RUN_ALL_TESTS();
    }
    if (!runtime.empty()) {
        // As the suite's own check does: a process or file of the window must not outlive the tests.
        // The program's processes leave their mutexes' lock files to the OS, unheld; these go first.
        platform::named_mutex_exists(collector::APP_MUTEX);
        platform::named_mutex_exists(collector::WINDOW_MUTEX);
        for (const auto& left : std::filesystem::directory_iterator(runtime, ignored)) {
            std::fprintf(stderr, "left in the runtime folder: %s\n", left.path().string().c_str());
            code = 1;
        }
        std::filesystem::remove(runtime, ignored);
    }
    return code;
}
