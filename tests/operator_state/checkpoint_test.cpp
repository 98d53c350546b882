/*
 * These tests pin down how a checkpoint of an unfinished collection is stored on disk and picked
 * up again. Constructing a Checkpoint reads the record and the journal under the temporary home. A
 * test therefore puts files in place first, constructs, then looks at the identity, cache and
 * resume(). save() writes the whole record, record() appends one page to the journal, and the next
 * save() folds those pages in and drops the journal. Times come from a virtual clock, so expected
 * start times are exact. Both size limits are tested at the exact byte and one past it.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "collector/api.hpp"
#include "collector/base64.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "operator_state/operator_state.hpp"
#include "operator_state/report_files_p.hpp"
#include "operator_state/uuid_check.hpp"
#include "oracle/oracle.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using operator_state::Checkpoint;
using test_support::read_file;

// Only deviceId ties a record to a device: it must equal the record's "device" member, and a later
// test constructs a checkpoint from an object holding nothing else.
const Json DEVICE = {{"server", ""}, {"deviceId", "dev-1"}, {"label", "PC"}, {"token", "x"}, {"pairedAt", ""}};
// The fetched count (3 here, then 4 and 5 in STATE_1 and STATE_2) tells the journal tests which
// page's state was restored.
const Json STATE = {{"run_id", "r-7"}, {"round", 2}, {"fetched", 3}};
const Json PAGE = {{"url", "https://blog.naver.com/a"}, {"status", 200}, {"gz", "H4sI"}};

using operator_state_test::is_uuid4_hex;

// Gives each test its own home folder and virtual clock, with helpers that reach the stored record
// without going through Checkpoint. GoogleTest builds a new fixture per test, so no record carries
// over from one test to another.
class CheckpointTest : public testing::Test
{
protected:
    std::filesystem::path file() const { return home.settings().state_dir / "pending-collection.json"; }
    void write(const Json& record) const { collector::write_json(file(), record); }
    Json stored() const { return collector::read_json(file()); }

    // A record of DEVICE as the program writes it, with the given members replaced or removed (null).
    Json record_with(const Json& changes) const
    {
        // The defaults form a record that is accepted whole: "QUJD" decodes to "ABC", and the run
        // id is kept although it is no version 4 UUID (its 13th digit is c, not 4). Tests that
        // expect a replaced identity compare against these values.
        Json record = {{"device", "dev-1"},
                       {"runId", "0123456789abcdef0123456789abcdef"},
                       {"startedAt", "2025-01-02T03:04:05.678+00:00"},
                       {"body", "QUJD"},
                       {"state", STATE},
                       {"seen", Json::object()}};
        // Only top-level members are replaced or removed. A null nested deeper, as under "seen",
        // stays in the record, while a member such as "state" is swapped whole, never merged.
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null())
                record.erase(key);
            else
                record[key] = value;
        }
        return record;
    }

    // Paths are built from this home's settings, so code under test and helpers must agree on the
    // state folder for a written record to be found.
    test_support::TempHome home;
    test_support::VirtualTime time;
};

// Without a stored record the checkpoint makes up its identity in memory. Neither constructing it
// nor asking it to resume creates a file.
TEST_F(CheckpointTest, FreshCheckpointHasANewIdentityAndNothingToResume)
{
    // The clock starts at 2025-03-04T00:00:00.000, so 5123 ms later the start time must read
    // 00:00:05.123, with milliseconds kept.
    time.clock.advance(std::chrono::milliseconds(5123));
    Checkpoint checkpoint(DEVICE);
    EXPECT_TRUE(is_uuid4_hex(checkpoint.run_id())) << checkpoint.run_id();
    EXPECT_EQ(checkpoint.started(), "2025-03-04T00:00:05.123+00:00");
    EXPECT_EQ(checkpoint.cache(), Json::object());
    EXPECT_FALSE(checkpoint.resume());
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Nothing was saved, so a second checkpoint for the same device has no record to take an id
    // from and must draw its own.
    Checkpoint other(DEVICE);
    EXPECT_NE(other.run_id(), checkpoint.run_id());
}

TEST_F(CheckpointTest, SaveWritesTheRecordInFileOrderAndTheNextCheckpointResumesIt)
{
    // The explicit length carries the string past the embedded NUL; built from the bare literal,
    // it would end after 15 bytes. The bytes \xff and \x80 are not valid UTF-8, which is why the
    // body has to be stored as base64.
    const std::string body("{\"runId\":\"r\"}\r\n\0\xff\x80 end", 21);
    const Json cache = {{"https://blog.naver.com/a", PAGE}};
    time.clock.advance(std::chrono::milliseconds(42));
    Checkpoint first(DEVICE);
    first.save(body, STATE, cache);

    Json record = stored();
    // Collecting the keys by iteration checks their order in the file, which comparing two objects
    // member by member would not show.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "runId", "startedAt", "body", "state", "seen"}));
    EXPECT_EQ(record["device"], "dev-1");
    EXPECT_EQ(record["runId"], first.run_id());
    EXPECT_EQ(record["startedAt"], "2025-03-04T00:00:00.042+00:00");
    EXPECT_EQ(collector::base64_decode(record["body"].get<std::string>()), body);
    EXPECT_EQ(record["state"], STATE);
    EXPECT_EQ(record["seen"], cache);
    EXPECT_EQ(read_file(file()), collector::json_text(record, collector::JsonForm::file));

    // The same checkpoint resumes what it saved last.
    auto again = first.resume();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, body);

    // Thirty hours on, the next checkpoint must still report the first one's id and start time:
    // the identity belongs to the collection, not to the process that resumes it.
    time.clock.advance(std::chrono::hours(30));
    Checkpoint next(DEVICE);
    EXPECT_EQ(next.run_id(), first.run_id());
    EXPECT_EQ(next.started(), "2025-03-04T00:00:00.042+00:00");
    EXPECT_EQ(next.cache(), cache);
    auto resumed = next.resume();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->body, body);
    EXPECT_EQ(resumed->state, STATE);
}

TEST_F(CheckpointTest, SaveWritesWhatThePlainWriterWouldAndKeepsBigIntegersExactly)
{
    // This is 2 to the power 64, one more than an unsigned 64-bit integer holds. A writer that
    // fell back to a double would lose the exact digits.
    const std::string big = "18446744073709551616";
    // The state is parsed from text because no C++ integer literal can hold these numbers.
    const Json state =
        collector::parse_json(R"({"run_id": )" + big + R"(, "round": 2, "fetched": -99999999999999999999})").value();
    Json cache = Json::object();
    cache["https://blog.naver.com/a"] = PAGE;
    cache["https://blog.naver.com/b"] = collector::parse_json(R"({"url": "https://blog.naver.com/b", "status": )" +
                                                              big + R"(, "error": "한글 \"😀\" \u0001\u007f"})")
                                            .value();
    // \xFF is invalid UTF-8 inside a text member, so the writer has to cope with strings that did
    // not come from a JSON parser.
    cache["https://blog.naver.com/c"] = {
        {"url", "https://blog.naver.com/c"}, {"status", 0}, {"error", std::string("bad \xFF")}};
    Checkpoint checkpoint(DEVICE);
    checkpoint.save("body", state, cache);

    Json expected = {{"device", "dev-1"},
                     {"runId", checkpoint.run_id()},
                     {"startedAt", checkpoint.started()},
                     {"body", "Ym9keQ=="},
                     {"state", state},
                     {"seen", cache}};
    // The expected text comes from the oracle's writer instead of collector::json_text, so a
    // mistake in the program's own writer cannot appear on both sides of the comparison.
    EXPECT_EQ(read_file(file()), oracle::json_text(expected, collector::JsonForm::file));
    EXPECT_NE(read_file(file()).find("\"run_id\": " + big + ","), std::string::npos);
    EXPECT_NE(read_file(file()).find("\"fetched\": -99999999999999999999"), std::string::npos);
    EXPECT_EQ(operator_state::history_line(state),
              R"({"run_id": )" + big + R"(, "round": 2, "fetched": -99999999999999999999})");

    Checkpoint next(DEVICE);
    // The expected cache goes through text and back as well, because the invalid byte in page c
    // need not return as it went in. A direct comparison with cache would demand too much.
    EXPECT_EQ(next.cache(), collector::parse_json(oracle::json_text(cache, collector::JsonForm::file)).value());
    EXPECT_EQ(next.resume()->state, state);
    EXPECT_EQ(collector::encode(next.resume()->state),
              R"({"run_id":)" + big + R"(,"round":2,"fetched":-99999999999999999999})");
}

TEST_F(CheckpointTest, ForeignOrMalformedFileIsIgnoredAndLeftInPlace)
{
    // Each content fails in one way: the device is another one, of the wrong type or absent, the
    // top level is not an object, or the text does not parse. The malformed one names the right
    // device but lacks its closing brace.
    struct Case
    {
        const char* name;
        std::string content;
    } cases[] = {
        {"other device", json_text(record_with({{"device", "dev-2"}}), collector::JsonForm::file)},
        {"device as a number", json_text(record_with({{"device", 1}}), collector::JsonForm::file)},
        {"no device", json_text(record_with({{"device", nullptr}}), collector::JsonForm::file)},
        {"array", "[\"dev-1\"]"},
        {"malformed", R"({"device": "dev-1", "body": "QUJD")"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(file(), c.content);
        Checkpoint checkpoint(DEVICE);
        EXPECT_NE(checkpoint.run_id(), "0123456789abcdef0123456789abcdef");
        EXPECT_TRUE(is_uuid4_hex(checkpoint.run_id()));
        EXPECT_EQ(checkpoint.started(), "2025-03-04T00:00:00.000+00:00");
        EXPECT_EQ(checkpoint.cache(), Json::object());
        EXPECT_FALSE(checkpoint.resume());
        // Reading must not clean up: a file that is not ours stays byte for byte until a save or a
        // clear.
        EXPECT_EQ(read_file(file()), c.content);
    }
}

TEST_F(CheckpointTest, RestoredCacheKeepsOnlyNaverAddressesWithObjectResults)
{
    // An address survives only with https, the host blog.naver.com or rss.blog.naver.com, no user
    // part, and the default port, which may be spelled out as 443. Its value must be an object: a
    // 404 result or even an empty object counts, while text, an array or null is dropped.
    write(record_with({{"seen",
                        {{"https://blog.naver.com/a", PAGE},
                         {"https://rss.blog.naver.com/b.xml", {{"status", 404}}},
                         {"https://blog.naver.com:443/c", Json::object()},
                         {"http://blog.naver.com/d", PAGE},
                         {"https://m.blog.naver.com/e", PAGE},
                         {"https://user@blog.naver.com/f", PAGE},
                         {"https://blog.naver.com:8443/g", PAGE},
                         {"https://example.com/h", PAGE},
                         {"https://blog.naver.com/text", "page"},
                         {"https://blog.naver.com/array", Json::array({PAGE})},
                         {"https://blog.naver.com/null", nullptr}}}}));
    EXPECT_EQ(Checkpoint(DEVICE).cache(), (Json{{"https://blog.naver.com/a", PAGE},
                                                {"https://rss.blog.naver.com/b.xml", {{"status", 404}}},
                                                {"https://blog.naver.com:443/c", Json::object()}}));

    // A "seen" of the wrong type costs only the cache. The record's identity is still taken over.
    write(record_with({{"seen", Json::array({PAGE})}}));
    Checkpoint not_an_object(DEVICE);
    EXPECT_EQ(not_an_object.cache(), Json::object());
    EXPECT_EQ(not_an_object.run_id(), "0123456789abcdef0123456789abcdef"); // the record itself still counts
}

TEST_F(CheckpointTest, ResumesOnlyAStrictBase64BodyWithAState)
{
    // An empty body is something to resume and differs from nullopt. Every other refused body
    // breaks strict base64: line breaks, spaces, the url-safe alphabet, and padding that is
    // missing, short or in the middle. A decoder that skips such characters would fail here.
    struct Case
    {
        const char* name;
        Json changes;
        std::optional<std::string> body; // nullopt: nothing to resume
    } cases[] = {
        {"plain", Json::object(), "ABC"},
        {"one pad", {{"body", "QUI="}}, "AB"},
        {"two pads", {{"body", "QQ=="}}, "A"},
        {"empty body", {{"body", ""}}, ""},
        {"trailing line break", {{"body", "QUJD\n"}}, std::nullopt},
        {"inner line break", {{"body", "QU\nJD"}}, std::nullopt},
        {"space", {{"body", "QUJD QUJD"}}, std::nullopt},
        {"url-safe alphabet", {{"body", "-_-_"}}, std::nullopt},
        {"missing padding", {{"body", "QQ"}}, std::nullopt},
        {"short padding", {{"body", "QQ="}}, std::nullopt},
        {"padding inside", {{"body", "QQ==QUJD"}}, std::nullopt},
        {"body a number", {{"body", 12}}, std::nullopt},
        {"no body", {{"body", nullptr}}, std::nullopt},
        {"no state", {{"state", nullptr}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(record_with(c.changes));
        auto resumed = Checkpoint(DEVICE).resume();
        // ASSERT ends the test on a mismatch, so c.body is not dereferenced below when it holds
        // nothing.
        ASSERT_EQ(resumed.has_value(), c.body.has_value());
        if (resumed) {
            EXPECT_EQ(resumed->body, *c.body);
            EXPECT_EQ(resumed->state, STATE);
        }
    }

    // The state is handed back as stored; the run decides what to make of it.
    write(record_with({{"state", "not a state"}}));
    auto resumed = Checkpoint(DEVICE).resume();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->state, "not a state");
}

TEST_F(CheckpointTest, StoredIdentityOfAnotherFormIsReplacedButTheRecordStillCounts)
{
    // The id has upper-case digits, and the time has no milliseconds and another offset. Each is
    // replaced by a fresh value, yet the body and state remain resumable.
    write(record_with({{"runId", "0123456789ABCDEF0123456789ABCDEF"}, {"startedAt", "2025-01-02T03:04:05+09:00"}}));
    Checkpoint checkpoint(DEVICE);
    EXPECT_TRUE(is_uuid4_hex(checkpoint.run_id()));
    EXPECT_EQ(checkpoint.started(), "2025-03-04T00:00:00.000+00:00");
    EXPECT_TRUE(checkpoint.resume());
}

TEST_F(CheckpointTest, BodyOfExactlyTheResumeLimitIsResumedOneByteMoreIsNot)
{
    // The tails below depend on this value: 22971520 is 3 * 7657173 + 1, leaving one byte for
    // "Yg==", and one more leaves two for "YmI=". If the limit changes, the tails must be worked
    // out again.
    ASSERT_EQ(operator_state::RESUME_CAP, 22971520u);
    // The file is put together by hand: a 30 MB text through the JSON writer would cost seconds.
    const std::string head = "YmJi"; // "bbb"
    struct Case
    {
        std::size_t size;
        const char* tail; // base64 of the last 1 or 2 bytes
    } cases[] = {{operator_state::RESUME_CAP, "Yg=="}, {operator_state::RESUME_CAP + 1, "YmI="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text;
        // Four characters for each full group of three bytes plus four for the tail, which is the
        // exact length of the encoded text.
        text.reserve(c.size / 3 * 4 + 4);
        for (std::size_t i = 0; i < c.size / 3; ++i)
            text += head;
        text += c.tail;
        std::string file_text = collector::json_text(record_with({{"body", "@"}}), collector::JsonForm::compact);
        // The "@" body is a placeholder. The three characters replaced are the @ and its two
        // quotes, so the long text has to bring its own quotes.
        file_text.replace(file_text.find("\"@\""), 3, "\"" + text + "\"");
        test_support::write_file(file(), file_text);

        auto resumed = Checkpoint(DEVICE).resume();
        ASSERT_EQ(resumed.has_value(), c.size == operator_state::RESUME_CAP);
        if (resumed) {
            EXPECT_EQ(resumed->body.size(), c.size);
            EXPECT_EQ(resumed->body.find_first_not_of('b'), std::string::npos);
        }
    }
}

TEST_F(CheckpointTest, RecordOverTheLimitIsNotSavedAndKeepsTheLastFile)
{
    // The limit is 64 MiB, measured on the escaped_flat form and not on the bytes that reach the
    // file.
    ASSERT_EQ(operator_state::RECORD_CAP, 67108864u);
    Checkpoint checkpoint(DEVICE);
    checkpoint.save("first", STATE, {{"https://blog.naver.com/a", PAGE}});
    const std::string saved = read_file(file());

    // One byte over the limit in the escaped form only: an astral character is 4 bytes of UTF-8
    // and in the file, but 12 escaped characters (a surrogate pair).
    Json cache = {{"https://blog.naver.com/a", {{"text", ""}}}};
    // Starting from the stored record keeps the id, start time and state that the next save will
    // write again. Only the body and cache are set to what that save will pass, so the measured
    // size is the real one.
    Json record = stored();
    record["body"] = collector::base64_encode("second");
    record["seen"] = cache;
    // The size is taken with an empty text, so the difference is exactly how many escaped
    // characters the filler must add to land one past the limit.
    std::size_t missing =
        operator_state::RECORD_CAP + 1 - collector::json_text(record, collector::JsonForm::escaped_flat).size();
    std::string filler;
    filler.reserve(missing / 3 + 12);
    // Each emoji accounts for 12 escaped characters and each 'a' for one. If 30 were missing, two
    // emoji and six 'a's would fill it.
    for (std::size_t i = 0; i < missing / 12; ++i)
        filler += "\xF0\x9F\x98\x80";
    filler.append(missing % 12, 'a');
    cache["https://blog.naver.com/a"]["text"] = filler;

    // One byte less is exactly the limit, which is saved.
    Json at_limit = cache;
    // Dropping the last byte lowers the escaped size by one only while the filler ends in an 'a';
    // a byte cut out of an emoji would leave broken UTF-8.
    at_limit["https://blog.naver.com/a"]["text"] = filler.substr(0, filler.size() - 1);
    checkpoint.save("second", STATE, at_limit);
    const std::string saved_at_limit = read_file(file());
    EXPECT_EQ(collector::json_text_size(stored(), collector::JsonForm::escaped_flat), operator_state::RECORD_CAP);

    // The refusal must be a filesystem_error whose text is the bare code, because reason() and
    // failure_kind() pass it on as it stands.
    try {
        checkpoint.save("second", STATE, cache);
        FAIL() << "saved a record over the limit";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_STREQ(error.what(), "CHECKPOINT_TOO_LARGE");
        auto failure = std::current_exception();
        EXPECT_EQ(collector::reason(failure), "CHECKPOINT_TOO_LARGE");
        EXPECT_EQ(collector::failure_kind(failure), "FileSystemError");
    }
    // EXPECT_TRUE on the comparison keeps a failure from printing both huge texts, as EXPECT_EQ
    // would.
    EXPECT_TRUE(read_file(file()) == saved_at_limit) << "the last record that fitted was replaced";
    // The refused save must also leave the checkpoint's own copy alone. Both it and a newly
    // constructed one still give the last record that fitted.
    auto resumed = checkpoint.resume();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->body, "second");
    EXPECT_EQ(Checkpoint(DEVICE).resume()->body, "second");
    EXPECT_NE(saved, saved_at_limit);
}

TEST_F(CheckpointTest, ClearDeletesTheFileAndRaisesOnlyRealFailures)
{
    // Clearing when no file exists is not an error, neither before the first save nor after an
    // earlier clear.
    Checkpoint checkpoint(DEVICE);
    EXPECT_NO_THROW(checkpoint.clear());

    checkpoint.save("body", STATE, Json::object());
    ASSERT_TRUE(std::filesystem::exists(file()));
    checkpoint.clear();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(checkpoint.resume());
    EXPECT_NO_THROW(checkpoint.clear());

    // A folder with content in the file's place cannot be deleted.
    test_support::write_file(file() / "inside", "x");
    // A file that is there but cannot be removed is a real failure and must reach the caller, with
    // the folder's content untouched.
    EXPECT_THROW(checkpoint.clear(), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::exists(file() / "inside"));
}

TEST_F(CheckpointTest, WriteFailureReachesTheCallerAndKeepsTheStoredRecord)
{
    write(record_with({}));
    // The order matters: the checkpoint has to read the record before the file gives way to a
    // folder with content, which then makes the save fail.
    Checkpoint checkpoint(DEVICE);
    std::filesystem::remove(file());
    test_support::write_file(file() / "inside", "x");
    EXPECT_THROW(checkpoint.save("new", STATE, Json::object()), std::filesystem::filesystem_error);
    // The path is now a folder, so "ABC" can only come from memory. save() may therefore replace
    // its copy only after the write has succeeded.
    auto resumed = checkpoint.resume();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->body, "ABC");
}

// ---- The journal of pages between two saves ----------------------------------------------------

const Json PAGE_B = {{"url", "https://rss.blog.naver.com/b.xml"}, {"status", 404}, {"error", "HTTP 404"}};
const Json STATE_1 = {{"run_id", "r-7"}, {"round", 3}, {"fetched", 4}};
const Json STATE_2 = {{"run_id", "r-7"}, {"round", 3}, {"fetched", 5}};

// Adds the journal that sits beside the record. Its first line ties it to one particular record,
// and each later line holds a page with the state after it.
class CheckpointJournal : public CheckpointTest
{
protected:
    std::filesystem::path journal() const { return home.settings().state_dir / "pending-collection.journal"; }

    // A saved record and two pages read after it.
    std::string save_and_read_two(Checkpoint& checkpoint) const
    {
        // The save must come first, since the journal continues from a saved record. The text
        // returned is that record before any page was added.
        checkpoint.save("the body", STATE, Json::object());
        std::string record = read_file(file());
        checkpoint.record("https://blog.naver.com/a", PAGE, STATE_1);
        checkpoint.record("https://rss.blog.naver.com/b.xml", PAGE_B, STATE_2);
        return record;
    }
};

TEST_F(CheckpointJournal, PagesGoIntoTheJournalOnlyAndTheNextCheckpointResumesWithThem)
{
    Checkpoint first(DEVICE);
    std::string record = save_and_read_two(first);
    EXPECT_EQ(read_file(file()), record) << "a page never rewrites the record";
    std::string lines = read_file(journal());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << "the tie and one line per page:\n" << lines;

    Checkpoint second(DEVICE);
    EXPECT_EQ(second.run_id(), first.run_id());
    EXPECT_EQ(second.cache(), (Json{{"https://blog.naver.com/a", PAGE}, {"https://rss.blog.naver.com/b.xml", PAGE_B}}));
    auto resumed = second.resume();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->body, "the body");
    EXPECT_EQ(resumed->state, STATE_2) << "the state after the last page";

    // The next save folds the pages into the record and drops the journal.
    second.save("the upload", STATE_2, second.cache());
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_EQ(stored()["seen"].size(), 2u);
    EXPECT_EQ(Checkpoint(DEVICE).resume()->state, STATE_2);

    // After a save, the next page starts a new journal, so clear() has both files to delete. A
    // leftover journal would outlive its record.
    second.record("https://blog.naver.com/c", PAGE, STATE_2);
    second.clear();
    EXPECT_FALSE(std::filesystem::exists(journal()));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(CheckpointJournal, ATornOrBadLineEndsTheJournalAndThePagesBeforeItCount)
{
    Checkpoint first(DEVICE);
    save_and_read_two(first);
    const std::string whole = read_file(journal());
    // A line counts only when it is complete, including its line break, and reading stops at the
    // first one that does not. In the garbage case the bad line goes in after the second line
    // break, so the intact second page behind it is lost too.
    struct Case
    {
        const char* name;
        std::string journal;
        std::size_t pages;
    } cases[] = {
        {"last line cut", whole.substr(0, whole.size() - 9), 1},
        {"last line without its line break", whole.substr(0, whole.size() - 1), 1},
        {"garbage after the first page",
         whole.substr(0, whole.find('\n', whole.find('\n') + 1) + 1) + "{\"url\"\n" +
             whole.substr(whole.find('\n', whole.find('\n') + 1) + 1),
         1},
        {"only the tie", whole.substr(0, whole.find('\n') + 1), 0},
        {"tie cut", whole.substr(0, 20), 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_file(journal(), c.journal);
        Checkpoint resumed(DEVICE);
        EXPECT_EQ(resumed.cache().size(), c.pages);
        // The state must match the pages that counted: STATE_1 after one page, or the record's own
        // STATE when none did. A broken journal never costs the record itself.
        EXPECT_EQ(resumed.resume()->state, c.pages == 0 ? STATE : STATE_1);
    }
}

TEST_F(CheckpointJournal, AJournalOfAnotherRecordIsIgnoredAndAnOlderProgramReadsTheRecordAlone)
{
    Checkpoint first(DEVICE);
    save_and_read_two(first);

    // What a program that knows no journal reads: the record as it was saved, without the pages.
    Json alone = stored();
    EXPECT_EQ(alone["seen"], Json::object());
    EXPECT_EQ(alone["state"], STATE);

    // Such a program goes on from the record and saves it again after a page of its own: the
    // journal no longer goes on from it.
    Json newer = alone;
    newer["state"] = STATE_1;
    newer["seen"] = {{"https://blog.naver.com/a", PAGE}};
    write(newer);
    Checkpoint after_older(DEVICE);
    EXPECT_EQ(after_older.cache(), newer["seen"]);
    EXPECT_EQ(after_older.resume()->state, STATE_1);

    // Another device's journal beside the right record, and a journal without a record.
    write(alone);
    write(record_with({{"device", "dev-2"}}));
    // The record now fits this device, but the journal was tied to another record, so its pages
    // must not leak into this cache.
    EXPECT_EQ(Checkpoint(Json{{"deviceId", "dev-2"}}).cache(), Json::object());
    std::filesystem::remove(file());
    EXPECT_EQ(Checkpoint(DEVICE).cache(), Json::object());
    EXPECT_FALSE(Checkpoint(DEVICE).resume());
}

TEST_F(CheckpointJournal, APageThatWouldTakeTheRecordOverTheLimitIsRefusedBeforeAnythingIsWritten)
{
    Checkpoint checkpoint(DEVICE);
    checkpoint.save("first", STATE, Json::object());
    checkpoint.record("https://rss.blog.naver.com/b.xml", PAGE_B, STATE_1);

    // The record that the next save would write holds both pages and the later state; the filler
    // is measured escaped, as the record is.
    const std::string url = "https://blog.naver.com/a";
    Json page = {{"url", url}, {"status", 200}, {"text", ""}};
    // The stored record holds neither page, since PAGE_B went only into the journal. State and
    // pages are therefore put in by hand to match what the next save would write.
    Json record = stored();
    record["state"] = STATE_2;
    record["seen"] = {{"https://rss.blog.naver.com/b.xml", PAGE_B}, {url, page}};
    std::size_t missing =
        operator_state::RECORD_CAP + 1 - collector::json_text(record, collector::JsonForm::escaped_flat).size();
    std::string filler;
    for (std::size_t i = 0; i < missing / 12; ++i)
        filler += "\xF0\x9F\x98\x80";
    filler.append(missing % 12, 'a');
    Json over = page;
    over["text"] = filler;
    Json at_limit = page;
    at_limit["text"] = filler.substr(0, filler.size() - 1);

    // Taken after the first page, so the comparison below shows that the refusal left neither a
    // partial line nor a changed one.
    const std::string journal_before = read_file(journal());
    try {
        checkpoint.record(url, over, STATE_2);
        FAIL() << "a page over the limit was written";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_STREQ(error.what(), "CHECKPOINT_TOO_LARGE");
    }
    EXPECT_EQ(read_file(journal()), journal_before);

    // The same checkpoint takes a page one character shorter, so the refused page must not have
    // been added to its running contents or size.
    checkpoint.record(url, at_limit, STATE_2);
    Checkpoint resumed(DEVICE);
    EXPECT_EQ(resumed.cache().size(), 2u);
    // Exactly the limit: the save that folds the journal in fits too.
    checkpoint.save("first", STATE_2, resumed.cache());
    EXPECT_EQ(collector::json_text_size(stored(), collector::JsonForm::escaped_flat), operator_state::RECORD_CAP);
}

} // namespace
