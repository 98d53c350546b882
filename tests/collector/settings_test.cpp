/*
 * Checks how resolve_settings turns three sources, a variable lookup, the program's path and the
 * user's home, into folders and the choice between a development and an installed build. Most
 * tests build these sources from lambdas, so the process environment is neither read nor changed.
 * The build is decided by a package file beside the program, which is why some tests write one
 * into a temporary folder. One test starts from the real process sources and replaces just the
 * program's path.
 */
#include <map>

#include <gtest/gtest.h>

#include "collector/home_check.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::resolve_settings;
using collector::SettingsSources;

// An absolute path on this system: Windows needs a drive.
std::string absolute(std::string_view path)
{
    // On Windows a path with a root but no drive is not absolute, so "/data" becomes "C:/data"
    // there and stays "/data" elsewhere.
    return (std::filesystem::path("/").is_absolute() ? "" : "C:") + std::string(path);
}

// The lambdas hold copies of the arguments, so the returned sources stay usable after this call
// has ended.
SettingsSources sources(std::map<std::string, std::string> env, std::filesystem::path executable,
                        std::filesystem::path home = absolute("/home/operator"))
{
    return {
        [env](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            // An unset variable gives nullopt, while one set to "" gives an empty text. The tables
            // below use both, since the two must lead to the same fallback.
            if (found == env.end())
                return std::nullopt;
            return found->second;
        },
        [executable] { return executable; },
        [home] { return home; },
    };
}

TEST(Settings, HomeComesFromOverrideThenLocalAppDataThenUserHome)
{
    // The override is taken as the home itself, while the other two sources get the program's
    // folder added: LOCALAPPDATA=/data gives /data/ZelvanePromoCollector. An empty variable is
    // passed over like an unset one.
    struct Case
    {
        std::map<std::string, std::string> env;
        std::string home; // UTF-8
    } cases[] = {
        {{{"ZELVANE_PROMO_HOME", absolute("/홈")}, {"LOCALAPPDATA", absolute("/data")}}, absolute("/홈")},
        {{{"ZELVANE_PROMO_HOME", ""}, {"LOCALAPPDATA", absolute("/data")}}, absolute("/data/ZelvanePromoCollector")},
        {{{"LOCALAPPDATA", ""}}, absolute("/home/operator/ZelvanePromoCollector")},
        {{}, absolute("/home/operator/ZelvanePromoCollector")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        // On Windows a narrow string is not read as UTF-8 by default when it becomes a path, so
        // "홈" has to go through the platform's conversion to compare equal.
        auto home = platform::path_from_utf8(c.home);
        auto s = resolve_settings(sources(c.env, "/opt/zelvane/ZelvanePromoCollector"));
        EXPECT_EQ(s.home, home);
        EXPECT_EQ(s.state_dir, home / "state");
        EXPECT_EQ(s.log_dir, home / "logs");
        EXPECT_EQ(s.log_path, home / "logs" / "collector.log");
        EXPECT_EQ(s.device_path, home / "device.json");
        EXPECT_EQ(s.last_path, home / "last-run.json");
        EXPECT_EQ(s.run_lock, home / "state" / "run.lock");
    }
}

TEST(Settings, ARelativeHomeIsRefusedWithTheVariableThatGaveIt)
{
    // The member named is the source and its value as the message must quote them, so "AppData"
    // appears without the program's folder added. The last case sets no variable and makes the
    // user's home itself relative, which is reported as HOME.
    struct Case
    {
        std::map<std::string, std::string> env;
        std::string home;
        std::string named;
    } cases[] = {
        {{{"ZELVANE_PROMO_HOME", "relative/홈"}}, absolute("/home/operator"), "ZELVANE_PROMO_HOME=relative/홈"},
        {{{"ZELVANE_PROMO_HOME", "."}}, absolute("/home/operator"), "ZELVANE_PROMO_HOME=."},
        {{{"LOCALAPPDATA", "AppData"}}, absolute("/home/operator"), "LOCALAPPDATA=AppData"},
        {{}, "operator", "HOME=operator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        try {
            resolve_settings(sources(c.env, "/opt/zelvane/ZelvanePromoCollector", platform::path_from_utf8(c.home)));
            // FAIL leaves the test at once, so the later cases are not tried after a miss. An
            // exception of another type is not caught here and fails the test too.
            FAIL() << "a relative home was taken";
        } catch (const collector::RelativeHome& error) {
            EXPECT_EQ(error.message(), "기록 폴더가 절대 경로가 아닙니다: " + c.named +
                                           " — 드라이브나 / 부터 쓴 전체 경로로 정해 주세요.");
        }
    }
}

TEST(Settings, NothingIsCreatedWhenResolving)
{
    test_support::TempDir dir;
    auto s =
        resolve_settings(sources({{"ZELVANE_PROMO_HOME", (dir / "home").string()}}, dir / "ZelvanePromoCollector"));
    // The temporary folder is there but "home" inside it was not made by the test, so finding it
    // would mean that resolving had created it.
    EXPECT_FALSE(std::filesystem::exists(s.home));
}

TEST(Settings, PackageFileBesideTheProgramMakesAnInstalledBuild)
{
    test_support::TempDir dir;
    auto program = dir / "ZelvanePromoCollector";
    // Resolved before the package file is written: the same program path then gives both answers,
    // and the file is the sole difference.
    auto dev = resolve_settings(sources({}, program));
    EXPECT_FALSE(dev.installed_build);
    EXPECT_EQ(dev.here, dir.path());
    EXPECT_EQ(dev.bundle, dir.path());

    test_support::write_file(dir / "ZelvanePromoCollector.package.json", R"({"bundle": "data"})");
    auto installed = resolve_settings(sources({}, program));
    EXPECT_TRUE(installed.installed_build);
    EXPECT_EQ(installed.here, dir.path());
    // The bundle is taken relative to the program's folder. No "data" folder is made in this test,
    // so resolving must not depend on its presence.
    EXPECT_EQ(installed.bundle, dir / "data");

    // Another executable beside the package (a test program) is not the installed program.
    EXPECT_FALSE(resolve_settings(sources({}, dir / "collector_tests")).installed_build);
}

TEST(Settings, ABundleOutsideTheProgramFolderIsNotHonoured)
{
    test_support::TempDir dir;
    // Each entry is a complete JSON value with its own quotes: a path leading upwards, an absolute
    // path, a number and an empty string. They all fall back to the program's folder, yet the
    // build still counts as installed.
    for (std::string bundle : {R"("../elsewhere")", R"("/etc")", R"(7)", R"("")"}) {
        SCOPED_TRACE(bundle);
        test_support::write_file(dir / "ZelvanePromoCollector.package.json", R"({"bundle": )" + bundle + "}");
        auto s = resolve_settings(sources({}, dir / "ZelvanePromoCollector"));
        EXPECT_TRUE(s.installed_build);
        EXPECT_EQ(s.bundle, dir.path());
    }
}

TEST(Settings, TheRealLayoutsAreToldApart)
{
    auto process = collector::process_sources();
    auto with_program = [&](std::filesystem::path program) {
        SettingsSources s = process;
        // canonical follows symbolic links and throws when the file is absent, so both programs
        // have to be in place before this test runs.
        s.executable = [program] { return std::filesystem::canonical(program); };
        return resolve_settings(s);
    };
    auto development = with_program(test_support::built_program());
    EXPECT_FALSE(development.installed_build);
    EXPECT_EQ(development.bundle, development.here);

    auto installed = with_program(test_support::installed_program());
    EXPECT_TRUE(installed.installed_build);
    EXPECT_EQ(installed.bundle, installed.here / "data");
    EXPECT_TRUE(std::filesystem::is_directory(installed.bundle));
}

TEST(Settings, IdentityTexts)
{
    EXPECT_EQ(collector::APP_ID, "ZelvanePromoCollector");
    // Windows finds a named mutex by its exact text, within the session because of the Local
    // prefix. Copies of the program using different names would not notice each other.
    EXPECT_EQ(collector::APP_MUTEX, "Local\\ZelvanePromoCollector");
    EXPECT_EQ(collector::WINDOW_MUTEX, "Local\\ZelvanePromoCollector.Window");
    EXPECT_EQ(collector::NAVER_HOSTS, (std::vector<std::string>{"rss.blog.naver.com", "blog.naver.com"}));
    EXPECT_TRUE(collector::DEFAULT_SERVER.starts_with("https://"));
}

} // namespace
