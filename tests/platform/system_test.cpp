/*
 * Tests the small system services: paths, user folders, environment variables, local time, error
 * texts and the system proxy. What depends on the start of a process is checked through a child
 * role that prints its process id and two variables, which the parent then searches for in the
 * captured output. The other tests call the platform functions directly and check form or range,
 * since the actual values differ between machines.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/child_roles.hpp"

namespace {

int print_facts(const std::vector<std::string>&)
{
    auto value = platform::env("ZELVANE_TEST_VALUE");
    platform::write_stdout("pid=" + std::to_string(platform::process_id()) + "\n");
    // Brackets tell an empty value from a missing one: a variable set to nothing prints value=[],
    // an absent one value=unset.
    platform::write_stdout("value=" + (value ? "[" + *value + "]" : std::string("unset")) + "\n");
    platform::write_stdout(platform::env("ZELVANE_TEST_REMOVED") ? "removed=present\n" : "removed=unset\n");
    // A code other than 0 shows that the child's own exit code reaches the parent.
    return 7;
}
ZELVANE_CHILD_ROLE("print-facts", print_facts);

TEST(System, ExecutablePathIsThisTestProgram)
{
    auto path = platform::executable_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(platform::path_to_utf8(path.filename()).find("platform_tests"), std::string::npos);
}

TEST(System, UserFoldersAreAbsolute)
{
    EXPECT_TRUE(platform::user_home().is_absolute());
    EXPECT_TRUE(platform::local_app_data().is_absolute());
}

TEST(System, ChildSeesEnvironmentChangesAndGivesItsPidAndExitCode)
{
    platform::ChildOptions options;
    // A nullopt value asks for the variable to be absent in the child, which differs from setting
    // it to an empty string.
    options.env = {{"ZELVANE_TEST_VALUE", "값 ✓"}, {"ZELVANE_TEST_EMPTY", ""}, {"ZELVANE_TEST_REMOVED", std::nullopt}};
    auto child = test_support::start_self("print-facts", {}, options);
    // The id is read before wait(), while the child has not yet been collected.
    long pid = child.pid();
    auto result = child.wait();
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_FALSE(result.killed);
    EXPECT_NE(result.out.find("pid=" + std::to_string(pid) + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("value=[값 ✓]\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("removed=unset\n"), std::string::npos) << result.out;
}

TEST(System, EmptyVariableIsReadAsEmptyNotUnset)
{
    platform::ChildOptions options;
    options.env = {{"ZELVANE_TEST_VALUE", ""}};
    auto result = test_support::start_self("print-facts", {}, options).wait();
    EXPECT_NE(result.out.find("value=[]\n"), std::string::npos) << result.out;
}

TEST(System, LocalCivilTimeHasItsPartsInRange)
{
    auto now = platform::local_civil_time(std::chrono::system_clock::now());
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_LE(now.hour, 23);
    EXPECT_LE(now.minute, 59);
    // 60 is allowed because civil time can carry a leap second.
    EXPECT_LE(now.second, 60);
    EXPECT_LE(now.millisecond, 999);
}

TEST(System, OsErrorCarriesTheNumberAndTheSystemText)
{
    platform::OsError error("OpenThing", 2);
    EXPECT_EQ(error.code(), 2);
    std::string text = error.what();
    // rfind with start position 0 can match only at the beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(text.rfind("OpenThing failed (2): ", 0), 0u) << text;
    // The system's own wording varies, so the test asks only that some text follows the prefix.
    EXPECT_GT(text.size(), std::string("OpenThing failed (2): ").size());
}

} // namespace

namespace {

TEST(System, SystemProxyIsReadWithoutFailing)
{
    // POSIX leaves proxies to the environment; Windows (and Wine) read the user's settings, which a
    // fresh test prefix does not have.
    for (const char* scheme : {"http", "https"}) {
        auto proxy = platform::system_proxy(scheme);
        // Having no proxy is a valid answer; a proxy that is given must carry a scheme.
        if (proxy) {
            EXPECT_NE(proxy->find("://"), std::string::npos) << *proxy;
        }
    }
}

} // namespace
