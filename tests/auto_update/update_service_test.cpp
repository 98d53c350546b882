/*
 * Drives the update service against a loopback release server and checks its answers, the statuses
 * it reports on the way and the files it leaves under the updates folder. Tests publish a release
 * or spoil a response, build a service for a chosen running version, and call check, status or
 * pending on it. State passes between services through status.json, pending.json and
 * apply-result.json, so a second service on the same folder acts like a restarted program. Virtual
 * time moves the reuse window and the progress throttle without waiting. A final test covers the
 * atomic JSON writer by itself.
 */
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"
#include "release_fixture.hpp"
#include "support/child_roles.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using auto_update::UpdateService;
using collector::Json;
using ::testing::ElementsAre;

// Runs in a child process started by the busy test, with the lock file's path as its first
// argument. The line "held" is flushed after the lock is taken, so a parent that has read it knows
// the lock is in place. The lock then lives in this frame until the parent kills the process.
int hold_update_lock(const std::vector<std::string>& args)
{
    auto lock = auto_update::update_lock(platform::path_from_utf8(args.at(0)));
    std::cout << "held" << std::endl;
    test_support::park_forever();
    return 0;
}
ZELVANE_CHILD_ROLE("hold-update-lock", hold_update_lock);

using update_test::code_of;

class UpdateServiceTest : public ::testing::Test
{
protected:
    test_support::VirtualTime time;
    update_test::ReleaseChannel release;
    test_support::TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path updates = home / "updates";
    // 300003 bytes. The size tests serve one byte less or one more than this, while the manifest
    // keeps the true size.
    std::string installer = std::string(300000, 'i') + "end";

    // The constructor reads the bundle's channel file, so a test that rewrites the channel has to
    // build a new service afterwards. Each one shares the same home folder and with it the stored
    // status.
    UpdateService service(const std::string& running = "1.0.0", auto_update::Seams seams = {})
    {
        return UpdateService(home, release.bundle(), running, std::move(seams));
    }

    // Collects what the observer is told, not what check returns: a check that ends as "current"
    // gives just "checking", and an answer reused from disk gives an empty list.
    std::vector<std::string> statuses_of(UpdateService& updater, bool force = false)
    {
        std::vector<std::string> seen;
        updater.check(force, [&](const Json& status) { seen.push_back(status["status"]); });
        return seen;
    }

    // Counts fetches of the channel file apart from installer downloads, which tells a reused
    // answer from a new one. The cast is needed because server() is not a const member.
    std::size_t channel_requests() const
    {
        std::size_t count = 0;
        for (const auto& request : const_cast<update_test::ReleaseChannel&>(release).server().requests())
            count += request.target == "/latest.json";
        return count;
    }

    // Names of temporary files still in the updates folder. A folder that was never created counts
    // as having none.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        if (std::filesystem::exists(updates))
            for (const auto& entry : std::filesystem::directory_iterator(updates))
                if (entry.path().filename().string().ends_with(".tmp"))
                    names.push_back(entry.path().filename().string());
        return names;
    }

    // Marks the channel as prepared, which turns a 404 for latest.json from an error into
    // "not_published". Services built before this call keep the old channel.
    void prepare_channel()
    {
        Json channel = release.channel();
        channel["prepared"] = true;
        release.write_channel_text(collector::json_text(channel, collector::JsonForm::file));
    }
};

TEST_F(UpdateServiceTest, ANewerReleaseIsDownloadedVerifiedAndReady)
{
    // 1.10.0 against 1.9.9 needs a numeric comparison of the parts; compared as text, "1.10.0"
    // would sort first and no update would be found.
    Json manifest = release.publish("1.10.0", installer);
    auto updater = service("1.9.9");
    std::vector<Json> seen;
    Json result = updater.check(false, [&](const Json& status) { seen.push_back(status); });
    EXPECT_EQ(result["status"], "ready");
    EXPECT_EQ(result["latest"], "1.10.0");
    EXPECT_EQ(result["available"], "1.10.0");
    EXPECT_EQ(result["current"], "1.9.9");
    // Four reports are the least possible: checking, downloading at 0, downloading at the full
    // size, verifying. How many come between the two ends depends on timing, so the last ones are
    // indexed from the back.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front()["status"], "checking");
    EXPECT_EQ(seen[1]["status"], "downloading");
    EXPECT_EQ(seen[1]["downloaded"], 0);
    EXPECT_EQ(seen[1]["total"], installer.size());
    EXPECT_EQ(seen[seen.size() - 2]["status"], "downloading");
    EXPECT_EQ(seen[seen.size() - 2]["downloaded"], installer.size());
    EXPECT_EQ(seen.back()["status"], "verifying");
    EXPECT_EQ(collector::read_json(updates / "status.json"), result);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());

    auto pending = updater.pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->manifest, manifest);
    EXPECT_EQ(pending->installer, updates / auto_update::installer_name(manifest));
    EXPECT_EQ(test_support::read_file(pending->installer), installer);
    // The envelope stays beside its installer, the way back once this release runs.
    auto kept = auto_update::kept_envelope_path(pending->installer);
    auto name = auto_update::installer_name(manifest);
    // Dropping the last four characters removes the installer's extension, so the envelope shares
    // its stem and ends in .json.
    EXPECT_EQ(kept, updates / (name.substr(0, name.size() - 4) + ".json"));
    EXPECT_EQ(collector::read_json(kept), collector::read_json(updates / "pending.json"));

    // The verified installer on disk is never fetched again; its envelope is kept all the same.
    std::filesystem::remove(kept);
    // The forced check may add one request, the one for latest.json. A second one would mean the
    // installer was downloaded again.
    auto requests = release.server().requests().size();
    EXPECT_THAT(statuses_of(updater, true), ElementsAre("checking"));
    EXPECT_EQ(release.server().requests().size(), requests + 1);
    EXPECT_EQ(auto_update::verify_manifest(collector::read_json(kept), release.channel()), manifest);
}

TEST_F(UpdateServiceTest, TheSameOrAnOlderVersionIsCurrentAndNothingIsPending)
{
    release.publish("1.2.3", installer);
    auto updater = service("1.2.3");
    Json result = updater.check();
    EXPECT_EQ(result["status"], "current");
    EXPECT_EQ(result["latest"], "1.2.3");
    EXPECT_FALSE(updater.pending());
    EXPECT_EQ(service("1.3.0").check(true)["status"], "current");
    // The file name comes from a manifest built for the same version and bytes, so this proves the
    // installer was not downloaded for a version that is no update.
    EXPECT_FALSE(std::filesystem::exists(updates / auto_update::installer_name(release.manifest("1.2.3", installer))));
}

TEST_F(UpdateServiceTest, AFinalAnswerIsReusedForFifteenMinutesOfTheSameRunningVersion)
{
    release.publish("1.2.3", installer);
    auto updater = service("1.2.3");
    Json first = updater.check();
    time.clock.advance(100s);
    std::vector<std::string> seen;
    EXPECT_EQ(updater.check(false, [&](const Json& status) { seen.push_back(status["status"]); }), first);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(channel_requests(), 1u);

    EXPECT_THAT(statuses_of(updater, true), ElementsAre("checking"));
    EXPECT_EQ(channel_requests(), 2u);

    // The forced check restarted the window, so 901 seconds from there is one second past the 900
    // that an answer may be reused.
    time.clock.advance(901s);
    EXPECT_THAT(statuses_of(updater), ElementsAre("checking"));
    EXPECT_EQ(channel_requests(), 3u);

    // Another running version does not reuse it.
    auto newer = service("1.2.4");
    EXPECT_THAT(statuses_of(newer), ElementsAre("checking"));
    EXPECT_EQ(channel_requests(), 4u);

    // Nor does a time stamp from the future.
    Json future = collector::read_json(updates / "status.json");
    // The stamp now lies 100 seconds ahead, an age of -100. A bare "younger than 900 seconds" test
    // would accept it and could keep a wrong answer alive after the clock was set back.
    future["checked_at"] = future["checked_at"].get<double>() + 100;
    auto_update::atomic_json(updates / "status.json", future);
    EXPECT_THAT(statuses_of(newer), ElementsAre("checking"));
    EXPECT_EQ(channel_requests(), 5u);
}

TEST_F(UpdateServiceTest, ChannelFailuresByKindOfChannel)
{
    auto plain = service();
    // Nothing has been published yet, so the server has no latest.json to give and the plain
    // channel reports the HTTP failure as an error.
    EXPECT_EQ(plain.check()["code"], "DOWNLOAD_HTTP_ERROR");
    release.server().get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "https://127.0.0.1/other.json");
    });
    EXPECT_EQ(plain.check(true)["code"], "REDIRECT_REJECTED");

    prepare_channel();
    release.server().get("/latest.json",
                         [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    auto prepared = service();
    Json unpublished = prepared.check(true);
    EXPECT_EQ(unpublished["status"], "not_published");
    EXPECT_EQ(unpublished["code"], "CHANNEL_NOT_READY");
    // Being prepared excuses a missing file, not other answers: a redirect is still refused with
    // the same code as on the plain channel.
    release.server().get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "https://127.0.0.1/other.json");
    });
    EXPECT_EQ(prepared.check(true)["code"], "REDIRECT_REJECTED");
    release.server().page("/latest.json", "not json");
    EXPECT_EQ(prepared.check(true)["code"], "UPDATE_UNAVAILABLE");
    release.server().page("/latest.json", "{\"payload\": \"\", \"signature\": \"\"}");
    EXPECT_EQ(prepared.check(true)["code"], "INVALID_SIGNATURE_OR_MANIFEST");
}

TEST_F(UpdateServiceTest, AnUnreachableChannelThatIsNotPreparedIsAnError)
{
    int port = 0;
    {
        // The server lives just long enough to be given a port. After the block the port is closed
        // again, so a connection to it is refused instead of reaching some other service.
        test_support::LoopbackServer closed;
        port = closed.port();
    }
    Json channel = release.channel();
    channel["url"] = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
    release.write_channel_text(collector::json_text(channel, collector::JsonForm::file));
    Json result = service().check();
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["code"], "NETWORK_UNAVAILABLE");
}

TEST_F(UpdateServiceTest, AnInstallerOneByteShortLeavesNoPartialFile)
{
    Json manifest = release.publish("2.0.0", installer);
    // Replaces the page that publish set up, leaving the signed manifest alone: it promises 300003
    // bytes and the server now sends 300002.
    release.server().page("/" + auto_update::installer_name(manifest), installer.substr(1));
    auto updater = service();
    Json result = updater.check();
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["code"], "PACKAGE_SIZE_MISMATCH");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(updates / auto_update::installer_name(manifest)));
    EXPECT_FALSE(updater.pending());

    // One byte over the promised size ends in a different code from one byte under, because the
    // download runs into its limit before a size comparison is due.
    release.server().page("/" + auto_update::installer_name(manifest), installer + "x");
    EXPECT_EQ(updater.check(true)["code"], "DOWNLOAD_TOO_LARGE");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(UpdateServiceTest, DownloadProgressIsThrottledAndOnlyItsEndsAreStored)
{
    Json manifest = release.publish("2.0.0", "0123456789");
    auto_update::Seams seams;
    std::vector<double> stored_downloads;
    seams.download = [&](std::string_view url, std::uint64_t limit, const auto_update::DownloadOptions& options) {
        // A download without a file is the fetch of latest.json, which goes to the real server.
        // The installer's download is the one played below.
        if (!options.file)
            return auto_update::download(url, limit, options);
        options.progress(0);
        for (int i = 1; i <= 9; ++i) {
            time.clock.advance(200ms);
            options.file->write("0", 1);
            // Read before this step's report, so it shows what earlier reports left on disk. A
            // record without a byte count would give -1 and fail the check for 0.
            Json stored = collector::read_json(updates / "status.json");
            stored_downloads.push_back(stored.value("downloaded", -1.0));
            options.progress(static_cast<std::uint64_t>(i));
        }
        // Nine zeros and a 9 make ten bytes, the size the manifest promises, so the size check
        // passes and the hash is what fails.
        options.file->write("9", 1);
        options.progress(10);
        return auto_update::Downloaded{{}, 10};
    };
    test_support::write_file(release.folder() / "x", "");
    // The bytes written are not the release's, so the end is a hash mismatch: the reports are the point.
    auto updater = service("1.0.0", seams);
    std::vector<std::pair<std::string, int>> seen;
    Json result = updater.check(
        false, [&](const Json& status) { seen.emplace_back(status["status"], status.value("downloaded", -1)); });
    EXPECT_EQ(result["code"], "PACKAGE_HASH_MISMATCH");
    // The first 0 is the service's own report, the second comes from progress(0). Steps are 200 ms
    // apart: 200 and 400 ms after a report are held back and 600 ms passes, which gives 3, 6 and
    // 9. The 10 follows 9 with no time between them and still gets through because it is the end.
    EXPECT_THAT(seen, ElementsAre(std::pair{"checking", -1}, std::pair{"downloading", 0}, std::pair{"downloading", 0},
                                  std::pair{"downloading", 3}, std::pair{"downloading", 6}, std::pair{"downloading", 9},
                                  std::pair{"downloading", 10}, std::pair{"verifying", -1}));
    EXPECT_THAT(stored_downloads, ::testing::Each(0.0));
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(UpdateServiceTest, AFailedInstallHoldsAutomaticChecksUntilForced)
{
    Json manifest = release.publish("2.0.0", installer);
    auto updater = service();
    ASSERT_EQ(updater.check()["status"], "ready");
    // As the helper leaves it after putting the running version back.
    auto_update::atomic_json(updates / "apply-result.json", Json{{"status", "failed"},
                                                                 {"version", "2.0.0"},
                                                                 {"at", 1.0},
                                                                 {"code", "HEALTH_CHECK_FAILED"},
                                                                 {"rollback_ran", true},
                                                                 {"rollback_version", "1.0.0"},
                                                                 {"rollback_status", "installed"}});
    EXPECT_EQ(updater.status()["status"], "ready") << "no install of the running version to merge";
    auto requests = channel_requests();
    // The stored "ready" is held without asking the channel.
    Json held = updater.check();
    EXPECT_EQ(held["status"], "error");
    EXPECT_EQ(held["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(channel_requests(), requests);

    // Past the reuse time, the channel still offers the failed version: held again.
    time.clock.advance(901s);
    EXPECT_EQ(updater.check()["code"], "HEALTH_CHECK_FAILED");
    EXPECT_EQ(channel_requests(), requests + 1);

    // Without a code in the helper's result the hold falls back to INSTALL_FAILED. The clock moves
    // past the reuse time so that the answer is worked out anew.
    auto_update::atomic_json(updates / "apply-result.json", Json{{"status", "failed"}, {"version", "2.0.0"}});
    time.clock.advance(901s);
    EXPECT_EQ(updater.check()["code"], "INSTALL_FAILED");

    // The failed result is still on disk; force is what overrides the hold, so a user can try the
    // same version again.
    EXPECT_EQ(updater.check(true)["status"], "ready");
    // A newer release is offered again.
    time.clock.advance(901s);
    release.publish("2.0.1", installer + "2");
    EXPECT_EQ(updater.check(true)["available"], "2.0.1");
}

TEST_F(UpdateServiceTest, TheFirstStartOfAnInstalledVersionIsCurrentWithApplied)
{
    auto_update::atomic_json(
        updates / "status.json",
        Json{{"status", "ready"}, {"current", "1.0.0"}, {"checked_at", 5.0}, {"available", "2.0.0"}});
    auto_update::atomic_json(updates / "apply-result.json",
                             Json{{"status", "installed"}, {"version", "2.0.0"}, {"at", 7.5}});
    // The comparison is exact: the old record's available and checked_at must be gone, or the new
    // version would go on offering itself as an update.
    EXPECT_EQ(service("2.0.0").status(),
              (Json{{"status", "current"}, {"current", "2.0.0"}, {"applied", {{"version", "2.0.0"}, {"at", 7.5}}}}));
    // The older version still running reads its own record.
    EXPECT_EQ(service("1.0.0").status()["status"], "ready");
    // A broken result changes nothing.
    test_support::write_file(updates / "apply-result.json", "{");
    // Still "ready" for 2.0.0, which also shows that the merge above was made for the answer alone
    // and did not rewrite status.json.
    EXPECT_EQ(service("2.0.0").status()["status"], "ready");
}

TEST_F(UpdateServiceTest, ASecondCheckFromAnotherProcessIsBusyAndStoresNothing)
{
    release.publish("1.0.0", installer);
    auto updater = service();
    updater.check();
    auto before = test_support::read_file(updates / "status.json");
    auto holder = test_support::start_self("hold-update-lock", {platform::path_to_utf8(updates / "update.lock")});
    // Without this wait the check below could run before the child has the lock.
    ASSERT_TRUE(test_support::wait_for_output(holder, "held"));
    std::vector<Json> seen;
    EXPECT_EQ(updater.check(true, [&](const Json& status) { seen.push_back(status); }),
              (Json{{"status", "busy"}, {"current", "1.0.0"}}));
    // Busy is returned but not reported, and status.json keeps its bytes, so the losing process
    // cannot overwrite the progress of the one that holds the lock.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(test_support::read_file(updates / "status.json"), before);
    // Nothing is pending here, yet the code is UPDATE_BUSY: the lock is tried before the pending
    // update is looked at.
    EXPECT_EQ(code_of([&] { updater.launch_install(dir / "ZelvanePromoCollector.exe"); }), "UPDATE_BUSY");
    // A killed process runs no cleanup, so the operating system has to release the lock. Waiting
    // for its end first keeps the next check from meeting a lock about to go.
    holder.kill();
    holder.wait();
    EXPECT_EQ(updater.check(true)["status"], "current");

    // Within one process the lock excludes another handle too.
    auto lock = auto_update::update_lock(updates / "update.lock");
    EXPECT_EQ(updater.check(true)["status"], "busy");
}

TEST_F(UpdateServiceTest, ConstructionAndSmallOperations)
{
    EXPECT_EQ(code_of([&] { service("1.2"); }), "INVALID_VERSION");
    Json channel = release.channel();
    channel["enabled"] = false;
    release.write_channel_text(collector::json_text(channel, collector::JsonForm::file));
    EXPECT_EQ(code_of([&] { service(); }), "CHANNEL_NOT_READY");
    release.write_channel_text("{}");
    EXPECT_EQ(code_of([&] { service(); }), "INVALID_CHANNEL");
    // Puts the valid channel back, since the constructor would go on throwing with the broken one.
    release.write_channel_text(collector::json_text(release.channel(), collector::JsonForm::file));

    auto updater = service();
    EXPECT_EQ(updater.status(), Json::object());
    // The failure is stored as well as returned, so the next status() gives the same object.
    Json failed = updater.apply_failed();
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["code"], "UPDATE_APPLY_FAILED");
    EXPECT_EQ(updater.status(), failed);

    // pending() fails at three successive stages: text that does not parse, JSON that is no valid
    // envelope, and a properly signed envelope whose installer is not on disk.
    test_support::write_file(updates / "pending.json", "{");
    EXPECT_EQ(code_of([&] { updater.pending(); }), "INVALID_PENDING_UPDATE");
    test_support::write_file(updates / "pending.json", "{}");
    EXPECT_EQ(code_of([&] { updater.pending(); }), "INVALID_SIGNATURE_OR_MANIFEST");
    auto manifest = release.manifest("3.0.0", installer);
    auto_update::atomic_json(updates / "pending.json", release.envelope_of(manifest));
    EXPECT_EQ(code_of([&] { updater.pending(); }), "PACKAGE_UNAVAILABLE");

    // Two leases on one folder are held together without an error, so running copies of the
    // program do not shut each other out.
    auto lease = auto_update::application_lease(home / "state");
    auto second = auto_update::application_lease(home / "state");
    // A regular file stands where the folder should be, so no lease can be made there. The caller
    // sees this as an UpdateError, not as a bare file system error.
    test_support::write_file(dir / "not-a-folder", "");
    EXPECT_EQ(code_of([&] { auto_update::application_lease(dir / "not-a-folder"); }), "INSTALL_IN_PROGRESS");
}

TEST(AtomicJson, WritesWholeFilesAndLeavesNoTemporaryOnFailure)
{
    test_support::TempDir dir;
    // The folder "deep" does not exist yet, so the writer has to create the parents of its target.
    auto target = dir / "deep" / "status.json";
    auto_update::atomic_json(target, Json{{"text", "한글"}, {"n", 1}});
    EXPECT_EQ(test_support::read_file(target),
              collector::json_text(Json{{"text", "한글"}, {"n", 1}}, collector::JsonForm::file));
    // A folder that is not empty stands at the target's path, and a file cannot be renamed over
    // it. The write fails at its last step, when a temporary file would be left behind if nothing
    // removed it.
    std::filesystem::create_directories(dir / "blocked" / "status.json" / "inside");
    EXPECT_THROW(auto_update::atomic_json(dir / "blocked" / "status.json", Json::object()),
                 std::filesystem::filesystem_error);
    for (const auto& entry : std::filesystem::directory_iterator(dir / "blocked"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

} // namespace
