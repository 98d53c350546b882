/*
 * Checks that the collector's JSON reader and writers lose nothing and write exact bytes. Integers
 * too large for 64 bits go through parsing, each text form and a state file and must come back
 * digit for digit. Random values from Values are written by the collector and by a plain writer in
 * the oracle, and the two outputs are compared byte by byte. The file tests also check when a size
 * limit keeps the old file in place.
 */
#include <random>

#include <gtest/gtest.h>

#include "collector/api.hpp"
#include "collector/device.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "oracle/oracle.hpp"
#include "support/temp_dir.hpp"

namespace {

using collector::Json;
using collector::json_text;
using collector::JsonForm;

constexpr JsonForm FORMS[] = {JsonForm::file, JsonForm::compact, JsonForm::escaped_flat};

Json parsed(std::string_view text)
{
    // value() throws when the text is malformed, so a bad test input fails its test at once
    // instead of yielding an empty value.
    return collector::parse_json(text).value();
}

std::string read_all(const std::filesystem::path& path)
{
    return collector::read_file_capped(path, SIZE_MAX).value();
}

TEST(BigIntegers, ComeBackExactlyThroughEveryWriter)
{
    // 400 digits exceed the range of a double, which ends near 1.8e308, so a detour through
    // floating point could not even keep the magnitude.
    const std::string digits400 = "9" + std::string(399, '1');
    // The values sit around the points where a number type gives out: 18446744073709551616 is one
    // above the unsigned 64-bit maximum, -9223372036854775809 is one below the signed minimum, and
    // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour.
    const std::string integers[] = {
        "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890", digits400,
        "-" + digits400,        "18446744073709551615", // the largest 64-bit ones stay integers
        "-9223372036854775808", "9007199254740993",
    };
    test_support::TempDir folder;
    for (const auto& n : integers) {
        SCOPED_TRACE(n.substr(0, 30));
        // The number stands as a member, as an array element, in a nested object and as a string.
        // The string has to keep its quotes, so a big integer and the text of its digits must stay
        // distinct.
        const std::string compact = R"({"id":)" + n + R"(,"list":[)" + n + R"(,{"n":)" + n + R"(}],"s":")" + n + "\"}";
        Json value = parsed(R"({"id": )" + n + R"(, "list": [)" + n + R"(, {"n": )" + n + R"(}], "s": ")" + n + "\"}");
        EXPECT_EQ(json_text(value, JsonForm::compact), compact);
        EXPECT_EQ(collector::encode(value), compact);
        EXPECT_EQ(json_text(value, JsonForm::escaped_flat),
                  R"({"id": )" + n + R"(, "list": [)" + n + R"(, {"n": )" + n + R"(}], "s": ")" + n + "\"}");
        EXPECT_TRUE(collector::is_set(value["id"]));

        // A state file rewritten keeps it too, and reads back as the same value.
        auto path = folder.path() / "state.json";
        collector::write_json(path, value);
        EXPECT_EQ(read_all(path), json_text(value, JsonForm::file));
        EXPECT_NE(read_all(path).find(" \"id\": " + n + ","), std::string::npos);
        Json back = collector::read_json(path);
        EXPECT_EQ(back, value);
        EXPECT_EQ(collector::encode(back), compact);
    }
    Json big = parsed("18446744073709551616");
    EXPECT_EQ(collector::big_integer_text(big), "18446744073709551616");
    EXPECT_FALSE(big.is_number()) << "no 64-bit or double value stands for it";
    EXPECT_TRUE(parsed("18446744073709551615").is_number_unsigned());
    // A big integer has its own representation, and a plain binary value must not be mistaken for
    // one.
    EXPECT_FALSE(collector::big_integer_text(Json::binary({1, 2})).has_value());
    EXPECT_EQ(json_text(Json::binary({1, 2}), JsonForm::compact), "null") << "other binary values are not JSON";
}

TEST(ParseJson, AnythingButWhiteSpaceAfterTheTextIsMalformed)
{
    // The explicit lengths keep the NUL bytes, which a plain literal would end at: "{}\0junk" is 7
    // bytes. A reader that stopped at the NUL would wrongly accept the valid text before it. The
    // form feed case is refused because JSON's white space is only space, tab, line feed and
    // carriage return.
    const std::string refused[] = {
        std::string("{}\0junk", 7),
        std::string("{}\0", 3),
        std::string("[1]\0", 4),
        std::string("\0{}", 3),
        std::string("{\"a\":\"x\0\"}", 10),
        "{} x",
        "{}}",
        "[1] [2]",
        "1 2",
        "\"a\" \"b\"",
        "{}\f",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(collector::parse_json(text).has_value());
    }
    for (const char* text : {"{} ", "{}\r\n", "\t[1]\t", "{}\n\n"})
        EXPECT_TRUE(collector::parse_json(text).has_value()) << testing::PrintToString(text);
}

// Random values of every kind, with texts built from the pieces that each take another path of the writer.
class Values
{
public:
    // A fixed seed repeats the same values from run to run, so a failing index can be looked at
    // again. The distribution's algorithm is left to the standard library, so another library may
    // give other values.
    explicit Values(unsigned seed) : random_(seed) {}

    std::string text(std::size_t pieces)
    {
        // Besides plain text, escapes and control characters, the later pieces are invalid UTF-8:
        // stray bytes, cut-off sequences, an encoded surrogate, a code point above U+10FFFF and an
        // overlong form. Joined at random, they also test how a writer picks up again after a bad
        // sequence.
        static const std::string PIECES[] = {
            "a",
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
            "\"",
            "\\",
            "/",
            std::string("\0", 1),
            "\x01",
            "\x1f",
            "\n",
            "\r",
            "\t",
            "\b",
            "\f",
            "\x7f",
            " ~",
            "é",
            "한글",
            "\xF0\x9F\x98\x80",
            "\xEF\xBF\xBF",
            "\xFF",
            "\xC3",
            "\xED\xA0\x80",
            "\xF4\x90\x80\x80",
            "\xE0\x80",
            "\xC0\xAF",
            "\xF0\x9F\x98",
        };
        std::string out;
        for (std::size_t i = 0; i < pieces; ++i)
            out += PIECES[pick(std::size(PIECES))];
        return out;
    }

    Json value(int depth)
    {
        // Cases 8 and 9 are the containers and are drawn only while depth is above 0. Each level
        // passes depth - 1, so the recursion ends: value(4) nests at most four containers.
        switch (pick(depth > 0 ? 10 : 8)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 1;
        case 2: {
            const Json integers[] = {
                0, -1, 7, INT64_MIN, INT64_MAX, UINT64_MAX, collector::big_integer("-123456789012345678901234567890")};
            return integers[pick(std::size(integers))];
        }
        case 3: {
            const double floats[] = {0.5, -0.0, 1e-7, 1e16, 1e22, 123456789.125, 0.1, 5e-324, 1.7976931348623157e308};
            // Includes negative zero, the smallest subnormal and the largest finite double, where
            // shortest-digit output and exponent form are easiest to get wrong.
            return floats[pick(std::size(floats))];
        }
        case 4:
        case 5:
            return text(pick(40));
        case 6:
            return text(pick(3000));
        case 7:
            // Puts one piece after 0 to 99 plain characters and before up to 39 more, so a
            // character that needs escaping turns up at many different offsets in a long plain
            // run.
            return std::string(pick(100), 'x') + text(1) + std::string(pick(40), 'y');
        case 8: {
            Json array = Json::array();
            for (std::size_t i = pick(6); i > 0; --i)
                array.push_back(value(depth - 1));
            return array;
        }
        default: {
            Json object = Json::object();
            // Keys may be empty or drawn twice; a repeated key overwrites the earlier value, so
            // the object can have fewer members than passes of the loop.
            for (std::size_t i = pick(6); i > 0; --i)
                object[text(pick(4))] = value(depth - 1);
            return object;
        }
        }
    }

private:
    // Gives an index from 0 to count - 1. count must be at least 1, since 0 would wrap round to
    // the largest std::size_t.
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

    std::mt19937 random_;
};

TEST(JsonText, EveryFormIsByteIdenticalToThePlainWriter)
{
    test_support::TempDir folder;
    Values values(20240615);
    for (int i = 0; i < 400; ++i) {
        Json value = values.value(4);
        SCOPED_TRACE(i);
        for (JsonForm form : FORMS) {
            std::string expected = oracle::json_text(value, form);
            ASSERT_EQ(json_text(value, form), expected) << static_cast<int>(form);
            // The size computed on its own has to agree with the bytes actually written, invalid
            // UTF-8 and escapes included.
            ASSERT_EQ(collector::json_text_size(value, form), expected.size());
        }
        auto path = folder.path() / "value.json";
        collector::write_json(path, value);
        ASSERT_EQ(read_all(path), oracle::json_text(value, JsonForm::file));
    }
}

TEST(JsonText, AnObjectOfMembersIsWrittenAsTheObjectWouldBe)
{
    test_support::TempDir folder;
    Values values(7);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        Json a = values.value(3);
        Json b = values.value(3);
        Json c = values.text(20);
        std::string key = values.text(3);
        const collector::JsonMember members[] = {{"first", a}, {key, b}, {"é\"\x01", c}};
        Json object = {{"first", a}, {key, b}, {"é\"\x01", c}};
        // The escaped measure counted while the file form streams out decides whether the file is replaced.
        auto path = folder.path() / "object.json";
        collector::write_json(path, "before");
        std::size_t measure = oracle::json_text(object, JsonForm::escaped_flat).size();
        // A limit one byte below the measure makes the write fail, and the old content has to
        // survive whole.
        EXPECT_FALSE(collector::write_json_object(path, members, measure - 1));
        EXPECT_EQ(read_all(path), "\"before\"");
        // The limit is inclusive: a measure equal to it still replaces the file.
        EXPECT_TRUE(collector::write_json_object(path, members, measure));
        EXPECT_EQ(read_all(path), oracle::json_text(object, JsonForm::file));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "no temporary file left";
    }
    auto path = folder.path() / "empty.json";
    // The empty object takes two bytes, so a limit of 2 is just enough.
    EXPECT_TRUE(collector::write_json_object(path, {}, 2));
    EXPECT_EQ(read_all(path), "{}");
}

TEST(JsonText, AnUploadBodyOfBase64PagesIsByteIdentical)
{
    Values values(99);
    Json results = Json::array();
    std::mt19937 random(3);
    for (int i = 0; i < 30; ++i) {
        // Makes up to 300000 characters and overwrites each with one from the base64 alphabet,
        // giving long runs without anything to escape. The 404 entries between them carry short
        // texts that may need escaping or hold invalid UTF-8.
        std::string gz(std::uniform_int_distribution<std::size_t>(0, 300000)(random), 'A');
        for (char& c : gz)
            c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[random() % 64];
        results.push_back({{"url", "https://blog.naver.com/p/" + std::to_string(i)}, {"status", 200}, {"gz", gz}});
        results.push_back({{"url", values.text(5)}, {"status", 404}, {"error", "HTTP 404"}});
    }
    Json body = {{"runId", "r"}, {"round", 3}, {"results", results}};
    // Compares inside EXPECT_TRUE so that a mismatch prints only the form's number and not two
    // bodies of several million characters.
    for (JsonForm form : FORMS)
        EXPECT_TRUE(json_text(body, form) == oracle::json_text(body, form)) << static_cast<int>(form);
}

} // namespace
