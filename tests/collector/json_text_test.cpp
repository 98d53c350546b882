/*
 * Pins down the text json_text writes and the input parse_json accepts, mostly against strings
 * written out by hand. Each row of the form table holds a JSON source and its three expected
 * texts; the source goes through parse_json first, so a wrong parse fails that test as well. The
 * later tests cover key order, exact floats, invalid UTF-8, the nesting limit and numbers too
 * large for a double or for 64 bits, which are still accepted. The tests share no changing state.
 */
#include <charconv>
#include <limits>

#include <gtest/gtest.h>

#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace {

using collector::Json;
using collector::json_text;
using collector::JsonForm;

// The platform's line breaks, from a text written with "\n".
std::string with_breaks(std::string text)
{
    std::string result;
    // Only real newline characters are replaced. An escaped one inside a JSON string is a
    // backslash and an n, and passes through as it is.
    for (char c : text) {
        if (c == '\n')
            result += platform::line_break();
        else
            result += c;
    }
    return result;
}

// For sources that must parse: value() throws on a refusal, so a bad source ends the test instead
// of comparing an empty value.
Json parsed(std::string_view text)
{
    return collector::parse_json(text).value();
}

struct FormCase
{
    const char* name;
    std::string source; // JSON text of the value, parsed with duplicates and order as written
    // Indented by one space a level, and the one form with line breaks, so it goes through
    // with_breaks before comparing.
    std::string file;
    // No space after a comma or colon; text outside ASCII stays as UTF-8.
    std::string compact;
    std::string escaped_flat;
};

// 9007199254740993 is 2^53 + 1, which no double holds, so it shows that whole numbers do not pass
// through one. Floats are written plainly from 0.0001 up to below 1e16 and with an exponent of at
// least two digits outside that: 1e15 gives 1000000000000000.0, 1e16 gives 1e+16 and 0.00001 gives
// 1e-05.
const FormCase FORM_CASES[] = {
    {"empty object", "{}", "{}", "{}", "{}"},
    {"empty array", "[]", "[]", "[]", "[]"},
    {"empty members", R"({"a": {}, "b": []})", "{\n \"a\": {},\n \"b\": []\n}", R"({"a":{},"b":[]})",
     R"({"a": {}, "b": []})"},
    {"texts",
     "{\"name\": \"한글 텍스트\", \"emoji\": \"🐢\", \"ctl\": \"\\u0000\\u0001\\u001f\x7f\\n\\r\\t\\b\\f\\\"\\\\/\"}",
     "{\n \"name\": \"한글 텍스트\",\n \"emoji\": \"🐢\",\n \"ctl\": "
     "\"\\u0000\\u0001\\u001f\x7f\\n\\r\\t\\b\\f\\\"\\\\/\"\n}",
     "{\"name\":\"한글 텍스트\",\"emoji\":\"🐢\",\"ctl\":\"\\u0000\\u0001\\u001f\x7f\\n\\r\\t\\b\\f\\\"\\\\/\"}",
     "{\"name\": \"\\ud55c\\uae00 \\ud14d\\uc2a4\\ud2b8\", \"emoji\": \"\\ud83d\\udc22\", \"ctl\": "
     "\"\\u0000\\u0001\\u001f\\u007f\\n\\r\\t\\b\\f\\\"\\\\/\"}"},
    {"integers", "[1, -2, 0, 9007199254740993, 18446744073709551615]",
     "[\n 1,\n -2,\n 0,\n 9007199254740993,\n 18446744073709551615\n]",
     "[1,-2,0,9007199254740993,18446744073709551615]", "[1, -2, 0, 9007199254740993, 18446744073709551615]"},
    {"floats", "[1.0, 0.5, -0.0, 1e-7, 1e16, 1e15, 123456789.125, 0.0001, 0.00001, 1.5e300, 2.5e-300]",
     "[\n 1.0,\n 0.5,\n -0.0,\n 1e-07,\n 1e+16,\n 1000000000000000.0,\n 123456789.125,\n 0.0001,\n 1e-05,\n"
     " 1.5e+300,\n 2.5e-300\n]",
     "[1.0,0.5,-0.0,1e-07,1e+16,1000000000000000.0,123456789.125,0.0001,1e-05,1.5e+300,2.5e-300]",
     "[1.0, 0.5, -0.0, 1e-07, 1e+16, 1000000000000000.0, 123456789.125, 0.0001, 1e-05, 1.5e+300, 2.5e-300]"},
    {"literals and nesting", R"({"t": true, "f": false, "n": null, "nested": {"deep": [[{"x": [1]}]]}})",
     "{\n \"t\": true,\n \"f\": false,\n \"n\": null,\n \"nested\": {\n  \"deep\": [\n   [\n    {\n     \"x\": [\n"
     "      1\n     ]\n    }\n   ]\n  ]\n }\n}",
     R"({"t":true,"f":false,"n":null,"nested":{"deep":[[{"x":[1]}]]}})",
     R"({"t": true, "f": false, "n": null, "nested": {"deep": [[{"x": [1]}]]}})"},
    {"duplicate keys keep the first place and the last value", R"({"a": 1, "b": 2, "a": 3})",
     "{\n \"a\": 3,\n \"b\": 2\n}", R"({"a":3,"b":2})", R"({"a": 3, "b": 2})"},
};

TEST(JsonText, EachFormMatchesItsReference)
{
    for (const auto& c : FORM_CASES) {
        SCOPED_TRACE(c.name);
        Json value = parsed(c.source);
        EXPECT_EQ(json_text(value, JsonForm::file), with_breaks(c.file));
        EXPECT_EQ(json_text(value, JsonForm::compact), c.compact);
        EXPECT_EQ(json_text(value, JsonForm::escaped_flat), c.escaped_flat);
    }
}

TEST(JsonText, KeysKeepTheOrderTheyWereGiven)
{
    // These keys are not in alphabetical order; an object that sorted them would put message
    // first.
    Json value;
    value["status"] = "ok";
    value["ok"] = true;
    value["message"] = "수집을 마쳤습니다.";
    EXPECT_EQ(json_text(value, JsonForm::compact), R"({"status":"ok","ok":true,"message":"수집을 마쳤습니다."})");
}

TEST(JsonText, FloatsReadBackToTheSameValue)
{
    // The list includes the smallest and the largest positive double, and values such as 0.1 that
    // have no exact binary form. The comparison is exact, so the text must carry enough digits to
    // find the same double again.
    for (double value : {0.1, 1.0 / 3, 2.0 / 3 * 1e20, 5e-324, 1.7976931348623157e308, -123.456, 1e22, 4.35}) {
        std::string text = json_text(Json(value), JsonForm::compact);
        SCOPED_TRACE(text);
        double back = 0;
        // from_chars ignores the locale and leaves back at 0 when it fails, which equals none of
        // the values.
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, value);
    }
}

TEST(JsonText, InvalidUtf8InAStringIsReplacedNotFatal)
{
    // 0xFF never occurs in UTF-8; it comes out as U+FFFD, the bytes EF BF BD.
    Json value = std::string("a\xFF");
    EXPECT_EQ(json_text(value, JsonForm::compact), "\"a\xEF\xBF\xBD\"");
}

TEST(ParseJson, RefusesWhatIsNotOneCleanDocument)
{
    const std::string refused[] = {
        "",
        "{",
        "{} {}",
        "\xEF\xBB\xBF{}",
        "[\"\xFF\"]",
        "{\"a\": NaN}",
        std::string(collector::JSON_DEPTH_LIMIT + 1, '[') + std::string(collector::JSON_DEPTH_LIMIT + 1, ']'),
    };
    for (const auto& text : refused) {
        // Cut short because the nested case would fill the trace with brackets.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(collector::parse_json(text).has_value());
    }
    // Exactly the limit is accepted and one level more is refused, so the limit itself is an
    // allowed depth.
    auto deepest = std::string(collector::JSON_DEPTH_LIMIT, '[') + std::string(collector::JSON_DEPTH_LIMIT, ']');
    EXPECT_TRUE(collector::parse_json(deepest).has_value());
    EXPECT_TRUE(collector::parse_json(" [1] \n").has_value());
}

TEST(ParseJson, NumbersPastADoubleAreJsonAllTheSame)
{
    // A fraction or exponent past the range is infinity, as a float that overflows is; a whole
    // number past 64 bits, however long, stays the text it was.
    const double inf = std::numeric_limits<double>::infinity();
    // 400 digits, that is 10^399, far beyond the largest double of about 1.8e308.
    const std::string digits400 = "1" + std::string(399, '0');
    // The text and the key also contain 1e400, the text next to an escaped quote, so special
    // handling of large numbers has to know where strings begin and end.
    Json value = parsed(R"({"s":"1e400 \" 2e400","a":[1,2e400,-3,-1E+400,)" + digits400 + ",-" + digits400 +
                        R"(,0.5e309,4.5,1e-400,0e999,18446744073709551616,7],"1e400":1e400})");
    EXPECT_EQ(value["s"], "1e400 \" 2e400") << "texts are left as they are";
    // 0.5e309 is 5e308 and still too large, so it is infinity. 1e-400 is too small and becomes
    // 0.0, and 0e999 is zero whatever its exponent. 18446744073709551616 is 2^64, one past the
    // largest unsigned 64-bit number.
    EXPECT_EQ(value["a"],
              (Json{1, inf, -3, -inf, collector::big_integer(digits400), collector::big_integer("-" + digits400), inf,
                    4.5, 0.0, 0.0, collector::big_integer("18446744073709551616"), 7}))
        << "every other number keeps its place and value";
    EXPECT_EQ(value["1e400"], inf);

    // What no JSON text holds is never written: infinity becomes null; whole numbers come back as read.
    EXPECT_EQ(json_text(value["a"], JsonForm::compact),
              "[1,null,-3,null," + digits400 + ",-" + digits400 + ",null,4.5,0.0,0.0,18446744073709551616,7]");
    // Element 4 is the 400-digit number; alone as a whole document it must survive writing and
    // reading too.
    EXPECT_EQ(parsed(json_text(value["a"][4], JsonForm::file)), collector::big_integer(digits400));

    // Still no number forms that JSON lacks, nor faults elsewhere in such a document.
    for (const char* text : {"[01e400]", "[1.e400]", "[-1e400x]", "[+1e400]", "[1e400", "[1e400] 1", "[1e400,]",
                             "[1e400,\"\xFF\"]", "{\"a\":1e400,\"b\":NaN}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(collector::parse_json(text).has_value());
    }
    // The inner brackets reach the limit by themselves; the outer array adds the one level too
    // many.
    auto deep =
        "[1e400," + std::string(collector::JSON_DEPTH_LIMIT, '[') + std::string(collector::JSON_DEPTH_LIMIT, ']') + "]";
    EXPECT_FALSE(collector::parse_json(deep).has_value()) << "the depth limit holds on the second reading";
}

TEST(ParseJson, HundredThousandLevelsDeepIsRefusedWithoutCrashing)
{
    // The brackets balance, so depth is the one reason to refuse. A parser that recursed once a
    // level without a limit could run out of stack here.
    std::string hostile = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(collector::parse_json(hostile).has_value());
    std::string objects;
    // These objects are never closed, so a refusal is certain anyway; the point is that it comes
    // without a crash.
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_FALSE(collector::parse_json(objects).has_value());
}

} // namespace
