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
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using auto_update::UpdateService;
using collector::Json;

using update_test::code_of;

// One call of the start_helper seam, kept so that a test can compare the program, the arguments
// and the options.
struct Started
{
    std::filesystem::path program;
    std::vector<std::string> args;
    platform::ChildOptions options;
};

// A ready update of 2.0.0 for a running 1.0.0, and the stand-in helper where the program looks for
// Windows PowerShell.
class HandOff : public ::testing::Test
{
protected:
    test_support::VirtualTime time;
    update_test::ReleaseChannel release;
    test_support::TempDir dir;
    // The paths from here on are built from dir and from one another, so the order of declaration
    // matters.
    std::filesystem::path home = dir / "home";
    std::filesystem::path updates = home / "updates";
    std::filesystem::path executable = dir / "app" / "ZelvanePromoCollector.exe";
    std::optional<test_support::ScopedEnvironment> env;
    std::vector<Started> started;
    std::vector<std::filesystem::path> jobs_to_release;

    void SetUp() override
    {
        test_support::write_file(executable, "#!/bin/sh\nexit 1\n");
        release.publish("2.0.0", "#!/bin/sh\nexit 0\n");
        helper_mode("");
        // Stores the ready update under home. Tests make new service objects later and rely on
        // finding it there.
        ASSERT_EQ(service().check()["status"], "ready");
    }

    void TearDown() override
    {
        // Helpers wait for this process to end; the cancel marker lets them go now.
        for (const auto& job : jobs())
            test_support::write_file(job.string() + ".cancel", "cancelled");
        // ... and end before their folder goes.
        for (const auto& left : test_support::wait_for_processes_under({dir.path()}, 10s))
            ADD_FAILURE() << "a helper is still running: " << left.command;
    }

    void helper_mode(const std::string& mode)
    {
        env.reset();
        env.emplace(test_support::Environment{{"SystemRoot", ZELVANE_TEST_UPDATE_HELPER_ROOT},
                                              {"ZELVANE_HELPER_STANDIN", mode}});
    }

    // Each call makes a fresh service over the same folders. The running version is fixed at
    // 1.0.0, not taken from release_info.
    UpdateService service()
    {
        auto_update::Seams seams;
        seams.start_helper = [this](const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const platform::ChildOptions& options) {
            // Recorded before the start, so an attempt that throws can still be examined.
            started.push_back({program, args, options});
            return platform::Child::start(program, args, options);
        };
        return UpdateService(home, release.bundle(), "1.0.0", seams);
    }

    // Lets the helper process run while the program's clock waits.
    void give_real_time(std::chrono::milliseconds per_poll)
    {
        // Without this a virtual sleep costs no real time, and a wait for the helper could run out
        // before the helper has done anything.
        time.clock.on_sleep([per_poll](auto) { std::this_thread::sleep_for(per_poll); });
    }

    std::vector<std::filesystem::path> jobs() const
    {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(updates))
            for (const auto& entry : std::filesystem::directory_iterator(updates)) {
                auto name = entry.path().filename().string();
                // "job-", 32 characters and ".json" make 41. The suffix test leaves out the
                // markers, whose names go on after ".json", and the length leaves out other files
                // that merely look similar.
                if (name.starts_with("job-") && name.ends_with(".json") && name.size() == 4 + 32 + 5)
                    found.push_back(entry.path());
            }
        return found;
    }

    // Gives the error code, or "passed". The service is local, so whatever must outlast the call
    // is in the updates folder.
    std::string launch(bool show_progress = true)
    {
        auto updater = service();
        auto_update::LaunchOptions options;
        options.show_progress = show_progress;
        options.owner_window = 4242;
        return code_of([&] { updater.launch_install(executable, options); });
    }

    // An installer as the service keeps it: the file, and the envelope it came with beside it.
    std::filesystem::path keep_installer(const Json& manifest, const std::string& content, const Json& envelope)
    {
        auto installer = updates / auto_update::installer_name(manifest);
        test_support::write_file(installer, content);
        // The envelope has to lie at kept_envelope_path, because that is where the rollback check
        // looks for it.
        auto_update::atomic_json(auto_update::kept_envelope_path(installer), envelope);
        return installer;
    }

    // Cancels the helpers of earlier rounds. The marker is written before the job goes, because
    // jobs() no longer lists the job afterwards and TearDown could not release its helper.
    // Removing the job also lets the next round count from none.
    void release_jobs()
    {
        for (const auto& job : jobs()) {
            test_support::write_file(job.string() + ".cancel", "cancelled");
            std::filesystem::remove(job);
        }
    }

    // True for exactly one job whose marker holds this very text; with no job or with two it is
    // false, so loops must call release_jobs first.
    bool cancelled() const
    {
        auto found = jobs();
        return found.size() == 1 && std::filesystem::exists(found[0].string() + ".cancel") &&
               test_support::read_file(found[0].string() + ".cancel") == "cancelled";
    }
};

TEST_F(HandOff, AVisibleHandOffStartsTheHelperExactlyAndWaitsForItsWindow)
{
    give_real_time(20ms);
    auto updater = service();
    auto_update::LaunchOptions options;
    options.show_progress = true;
    options.owner_window = 4242;
    EXPECT_EQ(updater.launch_install(executable, options), "2.0.0");

    ASSERT_EQ(started.size(), 1u);
    auto root = std::filesystem::path(ZELVANE_TEST_UPDATE_HELPER_ROOT);
    EXPECT_EQ(started[0].program, root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    auto found = jobs();
    ASSERT_EQ(found.size(), 1u);
    // The order counts: PowerShell passes what follows the script's path after -File to the
    // script, so -Job must come last with the job's path.
    EXPECT_THAT(started[0].args,
                ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass", "-File",
                                       platform::path_to_utf8(updates / "apply-update.ps1"), "-Job",
                                       platform::path_to_utf8(found[0])));
    EXPECT_TRUE(started[0].options.no_window);
    EXPECT_TRUE(started[0].options.new_process_group);
    EXPECT_EQ(started[0].options.stdout_mode, platform::StreamMode::null_device);
    EXPECT_EQ(started[0].options.stderr_mode, platform::StreamMode::null_device);
    // The helper runs a copy in the updates folder, which must be the same text as the bundle's
    // script.
    EXPECT_EQ(test_support::read_file(updates / "apply-update.ps1"),
              test_support::read_file(release.bundle() / "apply-update.ps1"));

    Json job = collector::read_json(found[0]);
    auto manifest = updater.pending()->manifest;
    std::vector<std::string> keys;
    // Collected in file order, since the helper contract fixes the order of the keys as well as
    // their names.
    for (const auto& item : job.items())
        keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("parent_pid", "executable", "installer", "sha256", "size", "version",
                                             "home", "restart_viewer", "show_progress", "owner_window",
                                             "scheduled_after", "scheduled_day"));
    EXPECT_EQ(job["parent_pid"], platform::process_id());
    // The job holds resolved paths, so the expected ones must be resolved too; a temporary folder
    // may lie behind a symbolic link.
    EXPECT_EQ(job["executable"], platform::path_to_utf8(std::filesystem::canonical(executable)));
    EXPECT_EQ(job["installer"],
              platform::path_to_utf8(std::filesystem::canonical(updates / auto_update::installer_name(manifest))));
    EXPECT_EQ(job["sha256"], manifest["sha256"]);
    EXPECT_EQ(job["size"], manifest["size"]);
    EXPECT_EQ(job["version"], "2.0.0");
    EXPECT_EQ(job["home"], platform::path_to_utf8(std::filesystem::canonical(home)));
    EXPECT_EQ(job["restart_viewer"], true);
    EXPECT_EQ(job["show_progress"], true);
    EXPECT_EQ(job["owner_window"], 4242);
    EXPECT_EQ(job["scheduled_after"], false);
    EXPECT_EQ(job["scheduled_day"], nullptr);

    Json handoff = collector::read_json(updates / "handoff.json");
    EXPECT_EQ(handoff["version"], "2.0.0");
    // The record says that the window was seen while this process was still running, which is what
    // the visible hand-off waited for.
    EXPECT_EQ(handoff["window_shown_before_parent_exit"], true);
    EXPECT_EQ(handoff["topmost"], true);
    EXPECT_TRUE(handoff["helper_pid"].is_number_integer());
    EXPECT_TRUE(handoff["at"].is_number_float());
    EXPECT_FALSE(std::filesystem::exists(found[0].string() + ".cancel"));
}

TEST_F(HandOff, MarkersByTheirKind)
{
    struct Case
    {
        const char* mode;
        const char* code;
        bool cancel_marker;
    };
    // Marker and record exclude each other: a hand-off that passes leaves handoff.json and no
    // cancel marker, a failed one the reverse.
    const Case cases[] = {
        {"bom", "passed", false},
        {"other-pid", "HELPER_READY_INVALID", true},
        {"broken", "HELPER_READY_INVALID", true},
        {"exit", "HELPER_START_FAILED", true},
    };
    give_real_time(20ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        release_jobs();
        helper_mode(c.mode);
        EXPECT_EQ(launch(), c.code);
        EXPECT_EQ(cancelled(), c.cancel_marker);
        EXPECT_EQ(std::filesystem::exists(updates / "handoff.json"), !c.cancel_marker);
        // Taken away so that the next round's check cannot find the record of this one. Removing a
        // file that is not there is no error.
        std::filesystem::remove(updates / "handoff.json");
    }
}

TEST_F(HandOff, AHandOffRecordThatCannotBeWrittenCancelsTheHelper)
{
    // The window records the failure and keeps running, so the helper must not install after all.
    give_real_time(20ms);
    // A folder with something in it stands where the file should go, so writing the record fails
    // after the helper has already started.
    std::filesystem::create_directories(updates / "handoff.json" / "in-the-way");
    auto updater = service();
    auto_update::LaunchOptions options;
    options.show_progress = true;
    // The file system error comes through as it is, not as an UpdateError, which is why code_of is
    // not used here.
    EXPECT_THROW(updater.launch_install(executable, options), std::filesystem::filesystem_error);
    EXPECT_TRUE(cancelled());
}

TEST_F(HandOff, AHelperThatShowsNothingForFifteenSecondsIsNotVisible)
{
    // No real time is given to the polls, so the 15 seconds pass on the virtual clock at once.
    helper_mode("never");
    auto start = time.clock.elapsed();
    EXPECT_EQ(launch(), "HELPER_NOT_VISIBLE");
    EXPECT_GE(time.clock.elapsed() - start, 15s);
    // One second of slack allows for the last poll reaching past the limit.
    EXPECT_LT(time.clock.elapsed() - start, 16s);
    EXPECT_TRUE(cancelled());
}

TEST_F(HandOff, ASilentHandOffReturnsOnceTheHelperHasStarted)
{
    helper_mode("never");
    auto start = time.clock.elapsed();
    EXPECT_EQ(launch(false), "passed");
    // The virtual clock stands still unless something sleeps or advances it, so equality proves
    // that there was no wait at all.
    EXPECT_EQ(time.clock.elapsed(), start) << "no wait for a marker";
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(updates / "handoff.json"));
    EXPECT_FALSE(cancelled());
}

TEST_F(HandOff, OnlyTheInstalledExecutableHandsOff)
{
    // The name must match to the letter: no suffix, another name and a lower-case spelling are
    // refused. The last path has the right name but is never created.
    for (const auto& other :
         {dir / "app" / "ZelvanePromoCollector", dir / "app" / "other.exe", dir / "app" / "zelvanepromocollector.exe",
          dir / "missing" / "ZelvanePromoCollector.exe"}) {
        SCOPED_TRACE(other);
        if (other.parent_path() == dir / "app")
            test_support::write_file(other, "");
        auto updater = service();
        EXPECT_EQ(code_of([&] { updater.launch_install(other); }), "INSTALLED_EXE_REQUIRED");
    }
    // A folder with the right name is refused as well, so existing under that name is not enough.
    std::filesystem::create_directories(dir / "folder" / "ZelvanePromoCollector.exe");
    EXPECT_EQ(code_of([&] { service().launch_install(dir / "folder" / "ZelvanePromoCollector.exe"); }),
              "INSTALLED_EXE_REQUIRED");
    // The refusal comes before any effect: no helper, no job file and no copy of the script.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(std::filesystem::exists(updates / "apply-update.ps1"));
}

TEST_F(HandOff, AHelperThatCannotStartLeavesNoJobAndNoUpdateNothingStarts)
{
    env.reset();
    // Points to a folder that does not exist, so starting the program fails after the job was
    // prepared, and the job must be gone again.
    env.emplace(test_support::Environment{{"SystemRoot", platform::path_to_utf8(dir / "no-windows")}});
    EXPECT_EQ(launch(), "HELPER_START_FAILED");
    EXPECT_TRUE(jobs().empty());
    EXPECT_FALSE(cancelled());

    // Without SystemRoot the program is looked for in the usual Windows folder. Where that folder
    // holds a PowerShell of its own (Windows, Wine), it is what starts.
    env.reset();
    env.emplace(test_support::Environment{{"SystemRoot", std::nullopt}});
    const auto usual =
        std::filesystem::path("C:\\Windows") / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    const std::string code = launch();
    if (!std::filesystem::exists(usual)) {
        EXPECT_EQ(code, "HELPER_START_FAILED");
    }
    // Holds whether or not the start succeeded, because the seam notes the program first.
    EXPECT_EQ(started.back().program, usual);

    // The stored update is what launch_install works from; without this file there is nothing to
    // install, and the helper is not started.
    std::filesystem::remove(updates / "pending.json");
    started.clear();
    EXPECT_EQ(launch(), "NO_PENDING_UPDATE");
    EXPECT_TRUE(started.empty());
}

TEST_F(HandOff, OnlyTheRunningVersionsInstallerThatVerifiesNowIsOfferedForRollback)
{
    const std::string previous = "#!/bin/sh\necho previous\n";
    Json running = release.manifest("1.0.0", previous);
    // Has the same content as the running version's installer, so size and hash agree and the
    // version is what sets them apart.
    Json older = release.manifest("0.9.0", previous);
    auto forger = release_signer::generate_key_pair();
    auto running_installer = updates / auto_update::installer_name(running);
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        bool offered;
    };
    const Case cases[] = {
        {"verified", [&] { keep_installer(running, previous, release.envelope_of(running)); }, true},
        {"envelope missing", [&] { test_support::write_file(running_installer, previous); }, false},
        {"forged envelope",
         [&] {
             keep_installer(running, previous,
                            release_signer::envelope(collector::json_text(running, collector::JsonForm::compact),
                                                     forger.private_pem.view()));
         },
         false},
        // The first way back ran "the newest older installer": an older release lying about is none.
        {"an older version", [&] { keep_installer(older, previous, release.envelope_of(older)); }, false},
        {"an older version's envelope under the running name",
         [&] {
             // The file sits under the right name, but its envelope is signed for 0.9.0. The
             // signature is good, so the version inside has to be compared.
             test_support::write_file(running_installer, previous);
             auto_update::atomic_json(auto_update::kept_envelope_path(running_installer), release.envelope_of(older));
         },
         false},
        {"file changed since",
         [&] {
             keep_installer(running, previous, release.envelope_of(running));
             std::string changed = previous;
             // Both words have 8 letters, so the size stays the same and just the hash can show
             // the change.
             changed.replace(changed.find("previous"), 8, "tampered");
             test_support::write_file(running_installer, changed);
         },
         false},
    };
    helper_mode("never");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release_jobs();
        // Clears what the previous row left behind; otherwise the good envelope of the first row
        // would still be there for the next one.
        for (const auto& manifest : {running, older}) {
            auto installer = updates / auto_update::installer_name(manifest);
            std::filesystem::remove(installer);
            std::filesystem::remove(auto_update::kept_envelope_path(installer));
        }
        c.arrange();
        // A missing rollback does not stop the update: the hand-off passes in every row, and just
        // the job's content differs.
        ASSERT_EQ(launch(false), "passed");
        ASSERT_EQ(jobs().size(), 1u);
        Json job = collector::read_json(jobs()[0]);
        if (!c.offered) {
            EXPECT_FALSE(job.contains("rollback"));
            continue;
        }
        // After the keys the helper contract names, which keep their order.
        std::vector<std::string> keys;
        for (const auto& item : job.items())
            keys.push_back(item.key());
        EXPECT_THAT(keys, ::testing::ElementsAre("parent_pid", "executable", "installer", "sha256", "size", "version",
                                                 "home", "restart_viewer", "show_progress", "owner_window",
                                                 "scheduled_after", "scheduled_day", "rollback"));
        EXPECT_EQ(job["rollback"],
                  (Json{{"installer", platform::path_to_utf8(std::filesystem::canonical(running_installer))},
                        {"sha256", running["sha256"]},
                        {"size", running["size"]},
                        {"version", "1.0.0"}}));
    }
}

// The scheduled update step, as the entry runs it, for this process's settings.
class ScheduledStep : public HandOff
{
protected:
    // Taken while the fixture is built, before SetUp replaces the settings, so TearDown can put
    // the original ones back.
    collector::Settings previous = collector::settings();
    // One patch above the real version, for example 1.4.8 for 1.4.7. The step compares with
    // release_info::VERSION, so a fixed number could stop being newer.
    std::string offered = [] {
        auto v = auto_update::version(release_info::VERSION);
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
    }();

    // Does not call the base SetUp: no check has been made beforehand, so the step under test has
    // to find the published update by itself.
    void SetUp() override
    {
        test_support::write_file(executable, "");
        helper_mode("never");
        auto settings = collector::settings_for_home(home);
        settings.bundle = release.bundle();
        settings.installed_build = true;
        collector::replace_settings_for_tests(settings);
        release.publish(offered, "#!/bin/sh\nexit 0\n");
    }
    void TearDown() override
    {
        // The helpers are released and waited for first; the settings go back after that.
        HandOff::TearDown();
        collector::replace_settings_for_tests(previous);
    }

    bool step(bool window_open)
    {
        auto_update::StepSeams seams;
        // The running program is the test itself, whose name launch_install would refuse, so the
        // seam names the prepared executable.
        seams.executable = [this] { return executable; };
        return auto_update::scheduled_update_step([window_open] { return window_open; }, seams);
    }

    Json record() const { return collector::read_json(updates / auto_update::SCHEDULED_HANDOFF_FILE); }

    // The helper runs in real time; the step looks at it only once it has ended.
    void wait_for_helper() const
    {
        long pid = record().value("helper_pid", 0L);
        for (int i = 0; i < 400 && platform::process_running(pid); ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_FALSE(platform::process_running(pid));
    }

    std::string log() const
    {
        auto path = home / "logs" / "collector.log";
        return std::filesystem::exists(path) ? test_support::read_file(path) : "";
    }
};

TEST_F(ScheduledStep, AReadyUpdateWithoutAWindowIsHandedOffSilently)
{
    EXPECT_TRUE(step(false));
    auto found = jobs();
    ASSERT_EQ(found.size(), 1u);
    Json job = collector::read_json(found[0]);
    // The job differs from a visible hand-off: no progress window, no owner window and no restart
    // of the viewer, but scheduled_after is set.
    EXPECT_EQ(job["version"], offered);
    EXPECT_EQ(job["restart_viewer"], false);
    EXPECT_EQ(job["show_progress"], false);
    EXPECT_EQ(job["scheduled_after"], true);
    EXPECT_EQ(job["owner_window"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(updates / "handoff.json"));
}

TEST_F(ScheduledStep, AnOpenWindowOrNoUpdateLeavesItForLaterWithoutALogLine)
{
    // A newer version is published here, so the open window is what holds the step back.
    EXPECT_FALSE(step(true));
    EXPECT_TRUE(jobs().empty());
    release.publish(std::string(release_info::VERSION), "same");
    time.clock.advance(1000s);
    EXPECT_FALSE(step(false));
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(test_support::read_file(home / "logs" / "collector.log"), "");
}

TEST_F(ScheduledStep, AChannelThatIsOffOrBrokenCostsOnlyTheUpdate)
{
    // The first text is valid and switched off, the second breaks off. Both make the step return
    // false rather than throw, and each adds one line to the log, hence the count of 2.
    for (const std::string& text : {std::string("{\"enabled\": false}"), std::string("{")}) {
        release.write_channel_text(text);
        EXPECT_FALSE(step(false));
    }
    auto log = test_support::read_file(home / "logs" / "collector.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    EXPECT_THAT(log, ::testing::HasSubstr("업데이트 확인에 실패해 현재 버전으로 수집합니다."));
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ScheduledStep, AHelperThatEndsWithoutAResultCostsOneRunThenRetriesOnceADayThreeTimesInAll)
{
    helper_mode("exit");
    const std::string failed = "업데이트(" + offered + ")를 설치하지 못했습니다(업데이트 도우미가 결과 없이 끝남)";
    for (int day = 1; day <= 3; ++day) {
        SCOPED_TRACE(day);
        ASSERT_TRUE(step(false));
        EXPECT_EQ(jobs().size(), 1u);
        wait_for_helper();
        // The next run collects and says why; later runs of the same day hand nothing over.
        EXPECT_FALSE(step(false));
        EXPECT_FALSE(step(false));
        EXPECT_TRUE(jobs().empty());
        EXPECT_EQ(record()["failures"], day);
        auto text = log();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), day) << text;
        EXPECT_THAT(text, ::testing::HasSubstr(failed));
        time.clock.advance(24h);
    }
    EXPECT_THAT(log(), ::testing::HasSubstr("세 번 실패해 새 버전이 나올 때까지 다시 시도하지 않습니다."));
    EXPECT_FALSE(step(false));
    time.clock.advance(24h);
    EXPECT_FALSE(step(false));
    EXPECT_TRUE(jobs().empty());

    // A newer release is handed over again.
    auto v = auto_update::version(offered);
    release.publish(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1),
                    "#!/bin/sh\nexit 0\n");
    time.clock.advance(24h);
    EXPECT_TRUE(step(false));
    EXPECT_EQ(record()["failures"], 0);
}

TEST_F(ScheduledStep, WhileTheHelperRunsNothingIsHandedOverAgainAndItsResultClearsTheRecord)
{
    ASSERT_TRUE(step(false));
    auto job = jobs().at(0);
    EXPECT_FALSE(step(false));
    EXPECT_EQ(jobs(), std::vector<std::filesystem::path>{job});
    EXPECT_EQ(log(), "");

    // The helper gives up (the program's cancel) after writing its result: no failure is counted.
    auto_update::atomic_json(updates / "apply-result.json",
                             Json{{"status", "failed"}, {"version", offered}, {"at", 9e12}, {"code", "X"}});
    test_support::write_file(job.string() + ".cancel", "cancelled");
    wait_for_helper();
    EXPECT_FALSE(step(false));
    EXPECT_EQ(record()["open"], false);
    EXPECT_EQ(record()["failures"], 0);
    EXPECT_EQ(log(), "");
}

TEST_F(ScheduledStep, JobFilesOfEarlierHandOffsGoOnceADayOld)
{
    auto old_job = updates / ("job-" + std::string(32, 'a') + ".json");
    auto fresh_job = updates / ("job-" + std::string(32, 'b') + ".json");
    for (const auto& job : {old_job, fresh_job})
        test_support::write_file(job, "{}");
    test_support::write_file(old_job.string() + ".ready.json", "{}");
    std::filesystem::last_write_time(old_job, std::filesystem::file_time_type::clock::now() - 25h);
    release.write_channel_text("{\"enabled\": false}");
    EXPECT_FALSE(step(false));
    EXPECT_FALSE(std::filesystem::exists(old_job));
    EXPECT_FALSE(std::filesystem::exists(old_job.string() + ".ready.json"));
    EXPECT_TRUE(std::filesystem::exists(fresh_job));
}

} // namespace
