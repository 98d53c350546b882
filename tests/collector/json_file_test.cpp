/*
 * Checks JSON writing, stale-temporary clean-up and tolerant reading against real files in a
 * temporary folder or home. The write tests compare the file with json_text's file form and then
 * list its folder, since a leftover temporary would show only there. The read tests plant contents
 * by hand and expect the caller's default wherever no valid document can be had. The last test
 * joins both sides: a child process runs rewrite_forever on one path while the parent keeps
 * reading it, so a replacement that is not atomic would surface as the default.
 */
#include <gtest/gtest.h>

#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"
#include "platform/test_hooks.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using test_support::read_file;
using test_support::write_file;

// Gives bare names, in the unspecified order of directory_iterator; callers therefore compare the
// whole list only where one entry is expected, and otherwise its size.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

TEST(WriteJson, WritesTheFileFormIntoNewFoldersAndLeavesNoTemporaryFile)
{
    test_support::TempDir dir;
    auto path = dir / "a" / "b" / "last-run.json";
    Json value = {
        {"status", "ok"}, {"message", "수집 완료 ✓"}, {"rounds", 2}, {"seconds", 1.5}, {"seen", Json::object()}};
    collector::write_json(path, value);
    EXPECT_EQ(read_file(path), collector::json_text(value, collector::JsonForm::file));
    EXPECT_EQ(entries(path.parent_path()), std::vector<std::filesystem::path>{"last-run.json"});
    // A leading byte-order mark would make the file unreadable to read_json, which gives the
    // default for one.
    EXPECT_FALSE(read_file(path).starts_with("\xEF\xBB\xBF"));

    // The second write replaces a longer document: "[]" must be all that is left, with no tail of
    // the old text behind it.
    collector::write_json(path, Json::array());
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(entries(path.parent_path()).size(), 1u);
}

TEST(WriteJson, FailureIsAFileSystemErrorAndKeepsTheOldFile)
{
    test_support::TempDir dir;
    // A regular file stands where a parent folder is needed, so the folders for state.json cannot
    // be made.
    write_file(dir / "blocker", "not a folder");
    EXPECT_THROW(collector::write_json(dir / "blocker" / "state.json", Json::object()),
                 std::filesystem::filesystem_error);

    // The target is a folder: the rename fails, and the temporary file goes all the same.
    std::filesystem::create_directories(dir / "target.json" / "inside");
    EXPECT_THROW(collector::write_json(dir / "target.json", Json::object()), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target.json" / "inside"));
    // The two entries are blocker and target.json; a third would be a leftover.
    EXPECT_EQ(entries(dir.path()).size(), 2u) << "no temporary file beside the target";
}

TEST(WriteJson, AFullDiskLeavesTheOldFileAndNoTemporaryAndNamesTheTarget)
{
    test_support::TempDir dir;
    auto path = dir / "device.json";
    collector::write_json(path, {{"deviceId", "old"}});
    const std::string before = read_file(path);
    // A value big enough for the writer's buffer to go out in several writes, any of which fails.
    Json big = Json::array();
    for (int i = 0; i < 12000; ++i)
        big.push_back(std::string(100, 'x'));
    for (long writes : {0L, 1L}) {
        SCOPED_TRACE(writes);
        // The guard lives for one pass of the loop, so the next pass sets its own count afresh.
        platform::test_hooks::ScopedFullDisk full(writes);
        try {
            collector::write_json(path, big);
            FAIL() << "written on a full disk";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_TRUE(platform::is_disk_full(error.code())) << error.what();
            // The error must carry the path the caller asked for, not that of the temporary file,
            // because reason() puts it into the message shown to the user.
            EXPECT_EQ(error.path1(), path);
            // current_exception holds the error only while the handler runs, so it is taken here
            // and not after the catch.
            auto failure = std::current_exception();
            EXPECT_EQ(collector::reason(failure), "디스크 공간이 모자랍니다 (" + platform::path_to_utf8(path) + ")");
        }
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(entries(dir.path()), std::vector<std::filesystem::path>{"device.json"});
    }
}

TEST(StaleTemporaries, OnlyThoseOfProcessesThatNoLongerRunAreRemoved)
{
    test_support::TempHome home;
    const std::string gone = "2147483647"; // no process has this id
    // This process is certainly running, so files that carry its id must survive.
    const std::string self = std::to_string(platform::process_id());
    // Two name shapes carry an id: name.id.tmp and .write-check.id. The entries also cover the
    // places searched: the home itself, its state folder and a folder directly under
    // monitor/queues.
    const std::vector<std::filesystem::path> stale = {
        "device.json." + gone + ".tmp",
        ".write-check." + gone,
        std::filesystem::path("state") / ("pending-collection.json." + gone + ".tmp"),
        std::filesystem::path("monitor") / "queues" / "abc" / ("r.json." + gone + ".tmp"),
    };
    // Near misses of the stale names: a live id, no id at all, an id with a leading zero
    // (02147483647), and a stale name one folder deeper than the clean-up goes.
    const std::vector<std::filesystem::path> kept = {
        "device.json",
        "last-run.json." + self + ".tmp",
        ".write-check." + self,
        "notes.tmp",
        "a.b.0" + gone + ".tmp",
        ".update-0123.tmp",
        std::filesystem::path("monitor") / "queues" / "abc" / "deeper" / ("r.json." + gone + ".tmp"),
    };
    for (const auto& name : stale)
        write_file(home / name, "");
    for (const auto& name : kept)
        write_file(home / name, "x");

    // The result counts the removed files, here 4, so removing a kept file would already show in
    // this number.
    EXPECT_EQ(collector::remove_stale_temporaries(), stale.size());
    for (const auto& name : stale)
        EXPECT_FALSE(std::filesystem::exists(home / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(home / name)) << name;
}

TEST(ReadJson, GivesTheDefaultForAnythingUnreadable)
{
    test_support::TempDir dir;
    // No content below parses to this value, so getting it back proves that the default was used.
    const Json fallback = {{"default", true}};
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // nullopt: no file at all
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"not JSON", "last run: ok"},
        {"truncated", "{\"status\": \"ok\""},
        {"byte-order mark", "\xEF\xBB\xBF{\"status\": \"ok\"}"},
        {"not UTF-8", "{\"status\": \"\xB1\xDD\"}"},
        {"trailing data", "{} x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / (std::string(c.name) + ".json");
        if (c.content)
            write_file(path, *c.content);
        EXPECT_EQ(collector::read_json(path, fallback), fallback);
        // Without a second argument the default is null, which a caller cannot tell from a file
        // that holds null.
        EXPECT_TRUE(collector::read_json(path).is_null());
        if (c.content) {
            EXPECT_EQ(read_file(path), *c.content) << "a bad file is never destroyed";
        }
    }
    EXPECT_EQ(collector::read_json(dir.path(), fallback), fallback) << "a folder";
}

TEST(ReadJson, GivesAnyTypeBackAndTheTypeTestIsTheCallers)
{
    test_support::TempDir dir;
    write_file(dir / "array.json", "[1, \"둘\", {\"x\": null}]");
    write_file(dir / "number.json", "42");
    // The default is an object and the file an array: the array still comes back, so the default's
    // type filters nothing.
    EXPECT_EQ(collector::read_json(dir / "array.json", Json::object()), Json::parse("[1, \"둘\", {\"x\": null}]"));
    EXPECT_EQ(collector::read_json(dir / "number.json"), Json(42));
}

TEST(ReadJson, ReadsBackWhatWriteJsonWrote)
{
    test_support::TempDir dir;
    // 18446744073709551615 is the largest unsigned 64-bit number; a detour through double would
    // round it up to 2^64 and fail the comparison.
    Json value = {{"텍스트", "줄\n바꿈"}, {"list", {1, 2.5, nullptr, false}}, {"big", 18446744073709551615ull}};
    collector::write_json(dir / "x.json", value);
    EXPECT_EQ(collector::read_json(dir / "x.json"), value);
}

// Rewrites the file over and over with two documents of different sizes until killed.
int rewrite_forever(const std::vector<std::string>& args)
{
    auto path = platform::path_from_utf8(args.at(0));
    Json small = {{"generation", "small"}};
    Json large = {{"generation", "large"}, {"filler", std::string(200000, 'x')}};
    // Written before the line on stdout, which the parent waits for, so its first read already
    // finds a file.
    collector::write_json(path, small);
    platform::write_stdout("writing\n");
    // The bound lets the child end by itself should nobody kill it.
    for (int i = 0; i < 1000000; ++i)
        collector::write_json(path, i % 2 ? small : large);
    return 0;
}
// The name must match the one given to start_self below.
ZELVANE_CHILD_ROLE("rewrite-json-forever", rewrite_forever);

TEST(WriteJson, AReaderInAnotherProcessNeverSeesAPartialDocument)
{
    test_support::TempDir dir;
    auto path = dir / "state.json";
    auto writer = test_support::start_self("rewrite-json-forever", {platform::path_to_utf8(path)});
    ASSERT_TRUE(test_support::wait_for_output(writer, "writing"));
    int reads = 0;
    for (; reads < 2000; ++reads) {
        // The default is a string while both documents are objects, so is_object() fails whenever
        // a read falls back to it.
        Json value = collector::read_json(path, "torn");
        ASSERT_TRUE(value.is_object()) << "read " << reads << " saw a torn or missing file";
        ASSERT_TRUE(value["generation"] == "small" || value["generation"] == "large");
    }
    // Killed first: waiting alone would last until the child had finished its million rewrites.
    writer.kill();
    writer.wait();
}

} // namespace
