#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "collector/settings.hpp"
#include "platform/platform.hpp"

// The start-up's tests hold the window's mutex, whose name is fixed, so each run of them has a
// runtime folder of its own (ctest names it beside the other suites' folder), emptied and made
// before the first test, checked and removed after the last.

namespace {

class OwnRuntimeFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        auto folder = platform::env("ZELVANE_TEST_OWN_RUNTIME");
        if (!folder || folder->empty())
            return;
        std::error_code ignored;
        runtime_ = platform::path_from_utf8(*folder);
        std::filesystem::remove_all(runtime_, ignored);
        std::filesystem::create_directories(runtime_, ignored);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, ignored);
        platform::set_env("XDG_RUNTIME_DIR", *folder);
    }

    void TearDown() override
    {
        if (runtime_.empty())
            return;
        // As the suite's own check does: a process or file of the window must not outlive the tests.
        // The program's processes leave their mutexes' lock files to the OS, unheld; these go first.
        platform::named_mutex_exists(collector::APP_MUTEX);
        platform::named_mutex_exists(collector::WINDOW_MUTEX);
        std::error_code ignored;
        for (const auto& left : std::filesystem::directory_iterator(runtime_, ignored))
            ADD_FAILURE() << "left in the runtime folder: " << left.path().string();
        std::filesystem::remove(runtime_, ignored);
    }

private:
    std::filesystem::path runtime_;
};

// Registered before main runs; GoogleTest owns it.
[[maybe_unused]] const auto* const own_runtime_folder = ::testing::AddGlobalTestEnvironment(new OwnRuntimeFolder);

} // namespace
