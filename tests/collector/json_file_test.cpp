#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using test_support::read_file;
using test_support::write_file;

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
    EXPECT_FALSE(read_file(path).starts_with("\xEF\xBB\xBF"));

    collector::write_json(path, Json::array());
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(entries(path.parent_path()).size(), 1u);
}

TEST(WriteJson, FailureIsAFileSystemErrorAndKeepsTheOldFile)
{
    test_support::TempDir dir;
    write_file(dir / "blocker", "not a folder");
    EXPECT_THROW(collector::write_json(dir / "blocker" / "state.json", Json::object()),
                 std::filesystem::filesystem_error);

    // The target is a folder: the rename fails, the temporary file stays as the contract says.
    std::filesystem::create_directories(dir / "target.json" / "inside");
    EXPECT_THROW(collector::write_json(dir / "target.json", Json::object()), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target.json" / "inside"));
}

TEST(ReadJson, GivesTheDefaultForAnythingUnreadable)
{
    test_support::TempDir dir;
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
    EXPECT_EQ(collector::read_json(dir / "array.json", Json::object()), Json::parse("[1, \"둘\", {\"x\": null}]"));
    EXPECT_EQ(collector::read_json(dir / "number.json"), Json(42));
}

TEST(ReadJson, ReadsBackWhatWriteJsonWrote)
{
    test_support::TempDir dir;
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
    collector::write_json(path, small);
    platform::write_stdout("writing\n");
    for (int i = 0; i < 1000000; ++i)
        collector::write_json(path, i % 2 ? small : large);
    return 0;
}
ZELVANE_CHILD_ROLE("rewrite-json-forever", rewrite_forever);

TEST(WriteJson, AReaderInAnotherProcessNeverSeesAPartialDocument)
{
    test_support::TempDir dir;
    auto path = dir / "state.json";
    auto writer = test_support::start_self("rewrite-json-forever", {platform::path_to_utf8(path)});
    ASSERT_TRUE(test_support::wait_for_output(writer, "writing"));
    int reads = 0;
    for (; reads < 2000; ++reads) {
        Json value = collector::read_json(path, "torn");
        ASSERT_TRUE(value.is_object()) << "read " << reads << " saw a torn or missing file";
        ASSERT_TRUE(value["generation"] == "small" || value["generation"] == "large");
    }
    writer.kill();
    writer.wait();
}

} // namespace
