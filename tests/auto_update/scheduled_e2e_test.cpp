#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"
#include "release_fixture.hpp"
#include "release_info/release_info.hpp"
#include "support/processes.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using collector::Json;

// The installed layout under a name that hands off ("ZelvanePromoCollector.exe"), with a data
// folder whose channel is the loopback release server, run as the Task Scheduler would.
class ScheduledRun : public ::testing::Test
{
protected:
    update_test::ReleaseChannel release;
    test_support::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path app = dir / "app";
    std::filesystem::path program = app / "ZelvanePromoCollector.exe";
    std::filesystem::path runtime = dir / "runtime";
    // The manifests of the installers the test made, whose names (they hold each file's digest)
    // the role variable gives where installers are copies of this test executable.
    std::vector<Json> installers;
    // Update helpers the test started itself (under Wine only, see run_scheduled).
    std::vector<platform::Child> helpers;
    // How the stand-in helper behaves (see tools/update_helper_standin); empty: as the script does.
    std::string helper_mode;
    std::string offered = [] {
        auto v = auto_update::version(release_info::VERSION);
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
    }();

    void SetUp() override
    {
        auto stage = test_support::installed_program().parent_path();
        std::filesystem::create_directories(app / "data");
        std::filesystem::copy_file(test_support::installed_program(), program);
        // The libraries and plugins a Windows program finds beside itself.
        for (const auto& entry : std::filesystem::directory_iterator(stage)) {
            const auto name = entry.path().filename();
            if (entry.path().extension() == ".dll")
                std::filesystem::copy_file(entry.path(), app / name);
            else if (name == "platforms" || name == "imageformats" || name == "styles")
                std::filesystem::copy(entry.path(), app / name, std::filesystem::copy_options::recursive);
        }
        std::filesystem::copy_file(stage / "ZelvanePromoCollector.package.json",
                                   app / "ZelvanePromoCollector.package.json");
        std::filesystem::copy_file(release.bundle() / "update-channel.json", app / "data" / "update-channel.json");
        std::filesystem::copy_file(stage / "data" / "apply-update.ps1", app / "data" / "apply-update.ps1");
        std::filesystem::create_directories(runtime);
    }

    // The helper and what it starts outlive the run: the test lets its folder go only after them.
    void TearDown() override
    {
        for (auto& helper : helpers)
            if (!helper.wait_for(20s))
                ADD_FAILURE() << "the update helper is still running";
        for (const auto& left : test_support::wait_for_processes_under({dir.path()}, 20s))
            ADD_FAILURE() << "still running: " << left.command;
    }

    test_support::ProgramOptions run_options() const
    {
        test_support::ProgramOptions options{home};
        options.env = release.environment();
        options.env.emplace_back("SystemRoot", ZELVANE_TEST_UPDATE_HELPER_ROOT);
        options.env.emplace_back("ZELVANE_HELPER_STANDIN", helper_mode);
        options.env.push_back(update_test::fake_installer_roles(installers));
        // Named mutexes of this test alone.
        options.env.emplace_back("XDG_RUNTIME_DIR", platform::path_to_utf8(runtime));
        return options;
    }

    platform::ChildResult run_scheduled()
    {
        auto before = jobs();
        auto result = test_support::run_program(program, {"--scheduled"}, run_options());
        // Wine sets SystemRoot afresh in every process it starts, so there the program finds Wine's
        // own powershell.exe (a stub that exits at once), never the stand-in. The test starts the
        // stand-in in its place, as the program does: same arguments, the program's environment,
        // no output. What the program starts, and how, the hand-off tests show in-process.
        if (result.exit_code == 20 && platform::test_hooks::under_wine())
            for (const auto& job : jobs())
                if (std::find(before.begin(), before.end(), job) == before.end())
                    start_helper_in_place_of_the_program(job);
        return result;
    }

    void start_helper_in_place_of_the_program(const std::filesystem::path& job)
    {
        auto options = run_options();
        options.stdout_mode = platform::StreamMode::null_device;
        options.stderr_mode = platform::StreamMode::null_device;
        auto standin = std::filesystem::path(ZELVANE_TEST_UPDATE_HELPER_ROOT) / "System32" / "WindowsPowerShell" /
                       "v1.0" / "powershell.exe";
        helpers.push_back(test_support::start_program(
            standin,
            {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass", "-File",
             platform::path_to_utf8(home / "updates" / "apply-update.ps1"), "-Job", platform::path_to_utf8(job)},
            options));
    }

    std::vector<std::filesystem::path> jobs() const
    {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(home / "updates"))
            for (const auto& entry : std::filesystem::directory_iterator(home / "updates"))
                if (entry.path().filename().string().starts_with("job-") && entry.path().extension() == ".json")
                    found.push_back(entry.path());
        return found;
    }

    // The helper outlives the run; its result arrives in real time.
    Json wait_for_result() const
    {
        auto path = home / "updates" / "apply-result.json";
        for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(50ms);
        return collector::read_json(path);
    }

    std::string log() const { return test_support::read_file(home / "logs" / "collector.log"); }

    // An installer that notes its name in updates/installers-ran when it runs.
    static std::string noting(const std::string& name)
    {
        return update_test::fake_installer({{"note", "installers-ran", name}});
    }

    // Serves the offered version with this installer.
    void publish(const std::string& installer) { installers.push_back(release.publish(offered, installer)); }

    // The running version's installer as the service of the version before kept it.
    std::filesystem::path keep_running_installer()
    {
        Json manifest = release.manifest(std::string(release_info::VERSION), noting("previous"));
        installers.push_back(manifest);
        auto installer = home / "updates" / auto_update::installer_name(manifest);
        test_support::write_file(installer, noting("previous"));
        auto_update::atomic_json(auto_update::kept_envelope_path(installer), release.envelope_of(manifest));
        return installer;
    }

    std::string installers_ran() const
    {
        auto path = home / "updates" / "installers-ran";
        return std::filesystem::exists(path) ? test_support::read_file(path) : "";
    }
};

TEST_F(ScheduledRun, AReadyUpdateIsHandedOffWithTwentyAndTheHelpersFailureHoldsTheNextRun)
{
    // The installer waits for the test's word, so that nothing the helper starts afterwards can race
    // the checks of the handing-off run.
    publish(update_test::fake_installer({{"wait", "go"}, {"write", "installer-ran", "installed"}}));
    auto result = run_scheduled();
    EXPECT_EQ(result.exit_code, 20) << result.out << result.err << log();
    EXPECT_FALSE(std::filesystem::exists(home / "last-run.json"));
    test_support::write_file(home / "updates" / "go", "");
    ASSERT_EQ(jobs().size(), 1u);
    Json job = collector::read_json(jobs()[0]);
    EXPECT_EQ(job["scheduled_after"], true);
    EXPECT_EQ(job["show_progress"], false);
    EXPECT_EQ(job["executable"], platform::path_to_utf8(std::filesystem::canonical(program)));

    // The stand-in installs once the run has ended; the copied program is not the offered
    // version, so its health check fails and the helper says so.
    Json applied = wait_for_result();
    EXPECT_EQ(applied["status"], "failed");
    EXPECT_EQ(applied["version"], offered);
    EXPECT_EQ(applied["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(applied["rollback_ran"], false) << "no earlier installer verifies";
    EXPECT_TRUE(std::filesystem::exists(home / "updates" / "installer-ran"));

    // The helper then runs the skipped collection, which the failed version's hold lets collect.
    for (int i = 0; i < 600 && !std::filesystem::exists(home / "last-run.json"); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
    std::filesystem::remove(home / "last-run.json");

    // So does the next scheduled run.
    auto next = run_scheduled();
    EXPECT_NE(next.exit_code, 20) << next.out << next.err;
    EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
    EXPECT_EQ(collector::read_json(home / "updates" / "status.json")["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(ScheduledRun, AnInstalledUpdatePassesItsHealthCheck)
{
    // The installed layout's fonts and icon, which the self-check of the new version looks for.
    auto stage = test_support::installed_program().parent_path();
    std::filesystem::copy(stage / "data" / "fonts", app / "data" / "fonts");
    std::filesystem::copy_file(stage / "data" / "icon.ico", app / "data" / "icon.ico");
    ASSERT_EQ(offered, ZELVANE_TEST_NEXT_VERSION);
    // The installer puts the offered version's program in place.
    publish(update_test::fake_installer({{"copy", ZELVANE_TEST_NEXT_PROGRAM, platform::path_to_utf8(program)}}));
    auto result = run_scheduled();
    ASSERT_EQ(result.exit_code, 20) << result.out << result.err << log();

    Json applied = wait_for_result();
    EXPECT_EQ(applied["status"], "installed") << applied.dump();
    EXPECT_EQ(applied["version"], offered);
    EXPECT_FALSE(applied.contains("code"));
    auto health = test_support::run_program(program, {"--update-health", offered}, {home});
    EXPECT_EQ(health.exit_code, 0) << health.out;

    // The skipped collection follows with the new version.
    for (int i = 0; i < 600 && !std::filesystem::exists(home / "last-run.json"); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
}

TEST_F(ScheduledRun, AnInstallerChangedAfterTheHandOffIsNeverRun)
{
    const std::string installer = update_test::fake_installer({{"write", "installer-ran", "ran"}});
    publish(installer);
    // A collection in progress keeps the helper waiting while the file is changed under it.
    std::filesystem::create_directories(home / "state");
    auto run_lock = platform::ByteLock::try_acquire(home / "state" / "run.lock");
    ASSERT_TRUE(run_lock.held());
    auto result = run_scheduled();
    ASSERT_EQ(result.exit_code, 20) << result.out << result.err << log();
    ASSERT_EQ(jobs().size(), 1u);
    auto path = platform::path_from_utf8(collector::read_json(jobs()[0])["installer"].get<std::string>());
    std::string changed = installer;
    changed.replace(changed.rfind("ran"), 3, "bad");
    test_support::write_file(path, changed);
    run_lock = {};

    Json applied = wait_for_result();
    EXPECT_EQ(applied["status"], "failed");
    EXPECT_EQ(applied["code"], "PACKAGE_HASH_MISMATCH");
    EXPECT_FALSE(std::filesystem::exists(home / "updates" / "installer-ran"));
    // The skipped collection still follows.
    for (int i = 0; i < 600 && !std::filesystem::exists(home / "last-run.json"); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
}

TEST_F(ScheduledRun, AFailedHealthCheckReinstallsTheVerifiedInstallerOfTheRunningVersion)
{
    auto previous = keep_running_installer();
    publish(noting("offered"));
    auto result = run_scheduled();
    ASSERT_EQ(result.exit_code, 20) << result.out << result.err << log();
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(collector::read_json(jobs()[0])["rollback"]["installer"],
              platform::path_to_utf8(std::filesystem::canonical(previous)));

    // The copied program is not the offered version, so its health check fails.
    Json applied = wait_for_result();
    EXPECT_EQ(applied["status"], "failed");
    EXPECT_EQ(applied["version"], offered);
    EXPECT_EQ(applied["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(applied["rollback_ran"], true);
    EXPECT_EQ(applied["rollback_version"], release_info::VERSION);
    EXPECT_EQ(applied["rollback_status"], "installed");
    EXPECT_FALSE(applied.contains("rollback_code"));
    EXPECT_EQ(installers_ran(), "offered\nprevious\n");

    // The failed version stays held: the next run collects and hands nothing off.
    for (int i = 0; i < 600 && !std::filesystem::exists(home / "last-run.json"); ++i)
        std::this_thread::sleep_for(50ms);
    auto next = run_scheduled();
    EXPECT_NE(next.exit_code, 20) << next.out << next.err;
    EXPECT_EQ(collector::read_json(home / "updates" / "status.json")["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(installers_ran(), "offered\nprevious\n");
}

TEST_F(ScheduledRun, ARollbackInstallerChangedAfterTheHandOffIsNeverRun)
{
    auto previous = keep_running_installer();
    publish(noting("offered"));
    std::filesystem::create_directories(home / "state");
    auto run_lock = platform::ByteLock::try_acquire(home / "state" / "run.lock");
    ASSERT_TRUE(run_lock.held());
    auto result = run_scheduled();
    ASSERT_EQ(result.exit_code, 20) << result.out << result.err << log();
    ASSERT_EQ(jobs().size(), 1u);
    ASSERT_TRUE(collector::read_json(jobs()[0]).contains("rollback"));
    test_support::write_file(previous, noting("tampered"));
    run_lock = {};

    Json applied = wait_for_result();
    EXPECT_EQ(applied["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(applied["rollback_ran"], false);
    EXPECT_EQ(applied["rollback_status"], "failed");
    EXPECT_EQ(applied["rollback_code"], "PACKAGE_HASH_MISMATCH");
    EXPECT_EQ(installers_ran(), "offered\n");
}

TEST_F(ScheduledRun, WithTheWindowOpenTheRunCollects)
{
    publish(update_test::fake_installer({}));
    test_support::ScopedEnvironment mine({{"XDG_RUNTIME_DIR", platform::path_to_utf8(runtime)}});
    auto window = platform::NamedMutex::create(collector::WINDOW_MUTEX);
    ASSERT_TRUE(window.handle.valid());
    auto result = run_scheduled();
    EXPECT_NE(result.exit_code, 20) << result.out << result.err;
    EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(collector::read_json(home / "updates" / "status.json")["status"], "ready");
    EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("업데이트 확인에 실패해")));
}

TEST_F(ScheduledRun, ASwitchedOffChannelLogsAndCollects)
{
    test_support::write_file(app / "data" / "update-channel.json", "{\"enabled\": false}");
    auto result = run_scheduled();
    EXPECT_NE(result.exit_code, 20) << result.out << result.err;
    EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
    EXPECT_THAT(log(), ::testing::HasSubstr("업데이트 확인에 실패해 현재 버전으로 수집합니다."));
}

TEST_F(ScheduledRun, AHelperThatNeverInstallsCostsOneRunADayNotTheCollection)
{
    // Under Wine the program starts Wine's stub PowerShell, which ends at once as this helper does.
    helper_mode = "exit";
    publish(update_test::fake_installer({}));
    auto first = run_scheduled();
    ASSERT_EQ(first.exit_code, 20) << first.out << first.err << log();
    auto record_path = home / "updates" / auto_update::SCHEDULED_HANDOFF_FILE;
    long pid = collector::read_json(record_path).value("helper_pid", 0L);
    for (auto& helper : helpers)
        helper.wait_for(20s);
    for (int i = 0; i < 400 && platform::process_running(pid); ++i)
        std::this_thread::sleep_for(50ms);

    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        auto next = run_scheduled();
        EXPECT_NE(next.exit_code, 20) << next.out << next.err << log();
        EXPECT_TRUE(std::filesystem::exists(home / "last-run.json"));
        std::filesystem::remove(home / "last-run.json");
        EXPECT_TRUE(jobs().empty());
    }
    auto text = log();
    auto line = "업데이트(" + offered + ")를 설치하지 못했습니다(업데이트 도우미가 결과 없이 끝남)";
    ASSERT_THAT(text, ::testing::HasSubstr(line));
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;

    // A day later the hand-off is tried again.
    Json record = collector::read_json(record_path);
    record["day"] = "2000-01-01";
    auto_update::atomic_json(record_path, record);
    auto fourth = run_scheduled();
    EXPECT_EQ(fourth.exit_code, 20) << fourth.out << fourth.err << log();
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(home / "last-run.json"));
}

} // namespace
