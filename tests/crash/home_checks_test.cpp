/*
 * Puts one known kind of damage into a temporary home and expects home_problems to name it, so
 * that an empty answer in the crash tests means something. The table test first shows that a home
 * with only a device record has no problem, then applies the damage and looks for its text. The
 * other two tests cover a run lock that is still held and the temporary files of writes cut short.
 * Paths come from collector::settings(), which follow the TempHome of the test, so that home must
 * exist before a path is built.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/run_lock.hpp"
#include "collector/settings.hpp"
#include "crash/home_checks.hpp"
#include "operator_state/operator_state.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;

// The checkpoint cases name the same dev-1, so belonging to another device is not what is wrong
// with them.
const Json DEVICE = {{"server", "http://127.0.0.1:1"},
                     {"deviceId", "dev-1"},
                     {"label", "테스트 PC"},
                     {"token", "AAAA"},
                     {"pairedAt", "2025-03-04 09:00"}};

// Built from the identity of DEVICE, so a report written here lies in the queue of the device that
// the tests store.
std::filesystem::path queue_folder()
{
    return collector::settings().home / "monitor" / "queue" / operator_state::queue_identity(DEVICE);
}

// The crash test passes only if these checks see what a kill could break; each damage here is one
// that a torn write, a lost rename or a lock left behind would leave.
TEST(HomeChecks, SeeEveryKindOfDamageAndPassAWholeHome)
{
    struct Case
    {
        const char* name;
        // Run later, not when the table is built: no TempHome exists yet at that point, so the
        // paths must be worked out inside the call.
        std::function<void()> damage;
        const char* problem;
    };
    const std::string report_id(32, 'a');
    const Case cases[] = {
        {"torn checkpoint",
         [] {
             test_support::write_file(collector::settings().state_dir / "pending-collection.json",
                                      "{\n \"device\": \"dev-1\",\n \"runId\": \"");
         },
         "state/pending-collection.json: not one JSON document"},
        {"checkpoint whose body is not base64",
         [] {
             // Whole JSON with the right device, so the parse check passes and the body is what
             // stops it from resuming.
             collector::write_json(collector::settings().state_dir / "pending-collection.json",
                                   Json{{"device", "dev-1"},
                                        {"runId", std::string(32, 'b')},
                                        {"startedAt", "2025-03-04T00:00:05.123+00:00"},
                                        {"body", "not base64!"},
                                        {"state", {{"run_id", nullptr}, {"round", 0}, {"fetched", 0}}},
                                        {"seen", Json::object()}});
         },
         "checkpoint: does not resume"},
        {"torn report", [&] { test_support::write_file(queue_folder() / (report_id + ".json"), "{\"reportId\": \""); },
         "not a whole report"},
        {"report named other than its id",
         [&] {
             // The file is named by 32 times "a" while the record inside says 32 times "c".
             collector::write_json(queue_folder() / (report_id + ".json"),
                                   Json{{"reportId", std::string(32, 'c')},
                                        {"reportedAt", "2025-03-04T00:00:05.123+00:00"},
                                        {"receipt", {{"receiptId", "r"}}}});
         },
         "not a whole report"},
        {"cut history line",
         [] {
             test_support::write_file(collector::settings().home / "monitor" / "runs.jsonl",
                                      "{\"id\": \"a\", \"status\": \"ok\"}\n{\"id\": \"b\", \"sta");
         },
         "monitor/runs.jsonl: the last line is cut"},
        {"last run without a status of the vocabulary",
         [] {
             collector::write_json(collector::settings().last_path, Json{{"status", "half"}});
         },
         "last-run.json: not a run result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so that damage does not add up.
        test_support::TempHome home;
        collector::write_json(home.settings().device_path, DEVICE);
        EXPECT_THAT(crash_test::home_problems(), IsEmpty()) << "a home with only a device is whole";
        c.damage();
        // Other problems may stand beside the expected one: a torn checkpoint can fail both to
        // parse and to resume.
        EXPECT_THAT(crash_test::home_problems(), Contains(HasSubstr(c.problem)));
    }
}

TEST(HomeChecks, SeeARunLockStillHeld)
{
    test_support::TempHome home;
    collector::write_json(home.settings().device_path, DEVICE);
    collector::RunLock held;
    ASSERT_TRUE(held.acquire());
    EXPECT_THAT(crash_test::home_problems(), Contains(HasSubstr("state/run.lock: still held")));
    // The same home passes after the release, so the held lock was its one problem.
    held.release();
    EXPECT_THAT(crash_test::home_problems(), IsEmpty());
}

TEST(HomeChecks, CountWritesCutShortByTheFileTheyWereToReplace)
{
    test_support::TempHome home;
    test_support::write_file(home.settings().state_dir / "pending-collection.json.4321.tmp", "{");
    // The id in the name is folded into "<report>.json", and the number before ".tmp" is dropped.
    test_support::write_file(queue_folder() / (std::string(32, 'a') + ".json.4321.tmp"), "");
    test_support::write_file(home / "last-run.json.17.tmp", "");
    EXPECT_EQ(crash_test::interrupted_writes(),
              (std::map<std::string, int>{{"<report>.json", 1}, {"last-run.json", 1}, {"pending-collection.json", 1}}));
}

} // namespace
