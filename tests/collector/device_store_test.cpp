#include <gtest/gtest.h>

#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "platform/test_hooks.hpp"
#include "support/page_server.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using test_support::read_file;
using test_support::write_file;

// Tests below cut this to 39 or 42 characters to build bad tokens, so a change of length changes
// what they check.
const std::string STORED_TOKEN = "Abc_def-0123456789abcdefghijklmnopqrstuvwxy"; // 43 URL-safe characters

// Members are built in the order they are declared, and env reads keys.path() in its initializer,
// so keys has to stay above env.
class DeviceStore : public ::testing::Test
{
protected:
    test_support::TempHome home;
    test_support::VirtualTime time; // 2025-03-04 09:00:00 local
    test_support::TempDir keys;
    test_support::ScopedEnvironment env{
        {{"XDG_CONFIG_HOME", platform::path_to_utf8(keys.path())}, {"ZELVANE_PROMO_SERVER", std::nullopt}}};

    std::filesystem::path device_file() const { return home.settings().device_path; }
};

TEST_F(DeviceStore, SealingGivesTheTokenBackAndNeverHoldsItInTheClear)
{
    std::string sealed = collector::crypt(STORED_TOKEN, true);
    EXPECT_EQ(sealed.find(STORED_TOKEN), std::string::npos);
    EXPECT_EQ(collector::crypt(sealed, false), STORED_TOKEN);
    EXPECT_NE(collector::crypt(STORED_TOKEN, true), sealed) << "every seal is fresh";
    EXPECT_THROW(platform::unseal(sealed, "other entropy of 23 b.."), platform::OsError);

    std::string damaged = sealed;
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    try {
        collector::crypt(damaged, false);
        ADD_FAILURE() << "a damaged blob was opened";
    } catch (const platform::OsError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("윈도우 DPAPI 실패")) << error.what();
    }
}

TEST_F(DeviceStore, SaveWritesTheRecordInItsExactForm)
{
    // The id goes in as the number 17 and comes out as the text "17"; the member "extra" must not
    // reach the file.
    collector::save_device("https://agent.norvell.example", {{"id", 17}, {"label", "사무실 PC"}, {"extra", 1}},
                           STORED_TOKEN);
    Json record = collector::read_json(device_file());
    ASSERT_TRUE(record.is_object());
    std::vector<std::string> names;
    for (const auto& [key, value] : record.items())
        names.push_back(key);
    // Comparing vectors checks the order too. Json must keep insertion order for this: sorted
    // names would begin with deviceId instead of server.
    EXPECT_EQ(names, (std::vector<std::string>{"server", "deviceId", "label", "token", "pairedAt"}));
    EXPECT_EQ(record["server"], "https://agent.norvell.example");
    EXPECT_EQ(record["deviceId"], "17");
    EXPECT_EQ(record["label"], "사무실 PC");
    EXPECT_EQ(record["pairedAt"], "2025-03-04T09:00:00");
    // Writing the parsed record again must give the same bytes, which fixes the spacing and
    // escaping of the file as well as its values.
    EXPECT_EQ(read_file(device_file()), collector::json_text(record, collector::JsonForm::file));
    EXPECT_EQ(read_file(device_file()).find(STORED_TOKEN), std::string::npos);
    EXPECT_EQ(collector::device_token(record), STORED_TOKEN);
}

TEST_F(DeviceStore, MembersThatAreNotSetAreStoredAsEmptyText)
{
    // Covers missing members, null and false, zero and empty text, and an id without a label.
    for (const Json& device : {Json::object(), Json{{"id", nullptr}, {"label", false}}, Json{{"id", 0}, {"label", ""}},
                               Json{{"id", "dev-1"}}}) {
        SCOPED_TRACE(device.dump());
        collector::save_device("http://127.0.0.1:8787", device, STORED_TOKEN);
        Json record = collector::read_json(device_file());
        EXPECT_EQ(record["label"], "");
        // An id of 0 is stored as "" and not as "0", unlike the 17 of the test above, which
        // becomes text.
        EXPECT_EQ(record["deviceId"], device.contains("id") && device["id"] == "dev-1" ? "dev-1" : "");
    }
}

TEST_F(DeviceStore, ATokenOfTheWrongFormIsNeverStored)
{
    // A good record is saved first, so the test can show that a refused save leaves the earlier
    // pairing in place.
    collector::save_device("http://127.0.0.1:8787", {{"id", 1}}, STORED_TOKEN);
    std::string before = read_file(device_file());
    // The first two fail by length, 39 and 65 characters. The third has the 43 characters of the
    // good token, so just its "=" can be at fault. The last ends in a Hangul syllable, which takes
    // three bytes in UTF-8.
    for (std::string bad : {STORED_TOKEN.substr(0, 39), std::string(65, 'a'), STORED_TOKEN.substr(0, 42) + "=",
                            STORED_TOKEN.substr(0, 42) + "한"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(collector::save_device("http://127.0.0.1:8787", {{"id", 2}}, bad), collector::BadValue);
        EXPECT_EQ(read_file(device_file()), before);
    }
}

TEST_F(DeviceStore, LoadGivesOnlyUsableRecords)
{
    EXPECT_FALSE(collector::load_device()) << "no file";
    // A usable record needs a JSON object with a text token and a deviceId that isn't empty; "",
    // 0, null and {} count the same as no deviceId.
    const std::string absent[] = {
        "",
        "[]",
        R"({"deviceId": "1"})",
        R"({"deviceId": "1", "token": 5})",
        R"({"deviceId": "", "token": "x"})",
        R"({"deviceId": 0, "token": "x"})",
        R"({"deviceId": null, "token": "x"})",
        R"({"deviceId": {}, "token": "x"})",
        R"({"token": "x"})",
        "not json",
    };
    for (const auto& text : absent) {
        SCOPED_TRACE(text);
        write_file(device_file(), text);
        EXPECT_FALSE(collector::load_device());
    }
    // A nonzero number is good enough as deviceId, an empty server is accepted, and unknown
    // members are kept. The token is text but can't be decoded, which loading doesn't notice;
    // device_token throws on it.
    write_file(device_file(), R"({"server": "", "deviceId": 7, "token": "not base64!", "note": "kept"})");
    auto record = collector::load_device();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["note"], "kept");
    EXPECT_THROW(collector::device_token(*record), std::exception);
}

TEST_F(DeviceStore, DamagedFilesReadAsDamagedAndStayAsTheyAre)
{
    using State = collector::DeviceFile::State;
    // Absent and damaged are separate states in read_device, while load_device gives nothing for
    // both.
    EXPECT_EQ(collector::read_device().state, State::absent) << "no home folder";
    std::string valid = R"({"server": "", "deviceId": "7", "label": "", "token": "x", "pairedAt": ""})";
    struct Case
    {
        const char* name;
        std::optional<std::string> bytes; // nullopt: a folder in its place
        std::string problem;
    };
    // An empty file counts as damaged, not absent. The oversized case is a valid record followed
    // by spaces, which JSON allows, so its size alone is the reason for refusing it.
    const Case cases[] = {
        {"not JSON", "device", "JSON이 아닙니다(잘렸거나 깨졌습니다)"},
        {"truncated", valid.substr(0, valid.size() / 2), "JSON이 아닙니다(잘렸거나 깨졌습니다)"},
        {"empty", "", "JSON이 아닙니다(잘렸거나 깨졌습니다)"},
        {"an array", "[]", "연결 정보가 빠져 있습니다"},
        {"no token", R"({"deviceId": "7"})", "연결 정보가 빠져 있습니다"},
        {"a folder", std::nullopt, "파일이 아니라 폴더입니다"},
        {"too large", valid + std::string(collector::DEVICE_FILE_CAP, ' '), "너무 큽니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left a folder at this path, and a file can't be written over a
        // folder.
        std::filesystem::remove_all(device_file());
        // The folder case gets a subfolder, so the check after reading can tell that the contents
        // were left alone too.
        if (c.bytes)
            write_file(device_file(), *c.bytes);
        else
            std::filesystem::create_directories(device_file() / "inner");
        auto read = collector::read_device();
        EXPECT_EQ(read.state, State::damaged);
        EXPECT_EQ(read.problem, c.problem);
        EXPECT_FALSE(read.record);
        EXPECT_FALSE(collector::load_device());
        if (c.bytes)
            EXPECT_EQ(read_file(device_file()), *c.bytes) << "reading never changes the file";
        else
            EXPECT_TRUE(std::filesystem::is_directory(device_file() / "inner"));
    }
    std::filesystem::remove_all(device_file());
    // The record that was cut short and padded above reads as valid when whole, so those two
    // failures came from the alterations.
    write_file(device_file(), valid);
    EXPECT_EQ(collector::read_device().state, State::valid);
    EXPECT_EQ((*collector::read_device().record)["deviceId"], "7");
}

TEST_F(DeviceStore, ADamagedFileIsSetAsideUnderATimeStamp)
{
    write_file(device_file(), "broken 1");
    auto first = collector::set_damaged_device_aside();
    // The name takes its time from the virtual clock, which stands at 09:00:00.
    EXPECT_EQ(first, home / "device-damaged-20250304-090000.json");
    write_file(device_file(), "broken 2");
    // The clock hasn't moved, so the plain name is taken and the second file gets "-2" instead of
    // replacing the first.
    auto second = collector::set_damaged_device_aside();
    EXPECT_EQ(second, home / "device-damaged-20250304-090000-2.json");
    EXPECT_EQ(read_file(first), "broken 1");
    EXPECT_EQ(read_file(second), "broken 2");
    // The file is moved, not copied: the device path is free for a new pairing.
    EXPECT_FALSE(std::filesystem::exists(device_file()));
}

TEST_F(DeviceStore, ARecordSealedByAnotherUserIsUnpairedBeforeAnyRequest)
{
    if (platform::test_hooks::under_wine())
        GTEST_SKIP() << "DPAPI seals for the logged-on user, and Wine has no second user to unseal as";
    collector::save_device("http://127.0.0.1:9", {{"id", 1}}, STORED_TOKEN);
    auto record = collector::load_device();
    ASSERT_TRUE(record);

    test_support::TempDir other_user;
    test_support::ScopedEnvironment as_other(
        test_support::Environment{{"XDG_CONFIG_HOME", platform::path_to_utf8(other_user.path())}});
    EXPECT_THROW(collector::device_token(*record), platform::OsError);
    try {
        collector::api_for(*record);
        ADD_FAILURE() << "no failure";
    } catch (const collector::Unpaired& error) {
        EXPECT_EQ(std::string(error.what()), "이 PC의 연결 정보를 읽지 못했습니다. 다시 연결해 주세요.");
        EXPECT_EQ(error.status(), 0);
        EXPECT_FALSE(error.transient());
    }
}

TEST_F(DeviceStore, ARecordWithoutServerGoesToTheDefaultServerWhateverTheOverride)
{
    test_support::ScopedEnvironment override_server(
        test_support::Environment{{"ZELVANE_PROMO_SERVER", "http://127.0.0.1:8787"}});
    collector::save_device("", {{"id", 1}}, STORED_TOKEN);
    auto api = collector::api_for(*collector::load_device());
    EXPECT_EQ(api.server(), collector::DEFAULT_SERVER);

    collector::save_device("https://evil.example", {{"id", 1}}, STORED_TOKEN);
    EXPECT_THROW(collector::api_for(*collector::load_device()), collector::Unpaired);
}

TEST(Base64, StandardWithPaddingAndStrictDecoding)
{
    // The last pair reaches both symbols that differ in the URL-safe alphabet: FB FF splits into
    // the six-bit values 62, 63 and 60, which are "+", "/" and "8", and one "=" fills the group of
    // four.
    struct Case
    {
        std::string bytes;
        std::string text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(collector::base64_encode(c.bytes), c.text);
        EXPECT_EQ(collector::base64_decode(c.text), c.bytes);
    }
    // Refused are missing or misplaced padding, whitespace before or after, the URL-safe "-" and
    // "_", and two padded texts joined together.
    for (std::string bad : {"Zg=", "Zg", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "=Zm9", "Zg==Zg==", "Zm=v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(collector::base64_decode(bad).has_value());
    }
}

} // namespace
