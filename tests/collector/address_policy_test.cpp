/*
 * Pins down which addresses the collector takes apart, reads from or connects to. The tests are
 * mostly tables walked in a loop, with SCOPED_TRACE naming the row that failed. split_address
 * returns the parts or nothing, naver_ok answers yes or no for a page to read, and check_server
 * returns a normalised origin or throws BadValue. The helper utf8 and the constants WHITE_SPACE
 * and RULE are shared and do not change, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include "collector/address_policy.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"

namespace {

using collector::check_server;
using collector::Json;
using collector::naver_ok;
using collector::split_address;

// A refused server address states the rule, naming the service's domain.
const std::string RULE = " (norvell.example 아래의 https 주소나 127.0.0.1·localhost의 http 주소만 씁니다)";

// Encodes one code point through the collector's own append_utf8, so that a test can name a
// character by number and place its bytes in an address. U+3000, for instance, becomes the three
// bytes E3 80 80.
std::string utf8(char32_t point)
{
    std::string text;
    collector::append_utf8(text, point);
    return text;
}

// Unicode White_Space and the separators U+001C..U+001F.
const char32_t WHITE_SPACE[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                                0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// One address exercises all the cuts. Scheme and host come out in lower case, while authority
// keeps its spelling, the user part and the port text. The port text 0443 is read as the number
// 443. The first ? starts the query and the first # ends it, so the later ones stay as plain text
// in q=1&x=? and f#g.
TEST(Split, GivesEveryPart)
{
    auto split = split_address("HTTPS://u@Blog.Naver.com:0443/p/a?q=1&x=?#f#g");
    // ASSERT stops the test on a refusal, because the lines below dereference the optional.
    ASSERT_TRUE(split);
    EXPECT_EQ(split->scheme, "https");
    EXPECT_TRUE(split->has_authority);
    EXPECT_EQ(split->authority, "u@Blog.Naver.com:0443");
    EXPECT_EQ(split->host, "blog.naver.com");
    EXPECT_EQ(split->port, 443);
    EXPECT_EQ(split->path, "/p/a");
    EXPECT_EQ(split->query, "q=1&x=?");
    EXPECT_EQ(split->fragment, "f#g");
}

// Text without a valid scheme is not a failure: the split succeeds and the whole text, with ? and
// #, becomes the path. A scheme cannot start with a digit, be empty or hold a tilde, and a leading
// // alone does not open an authority. Host is empty in these cases, so a caller has to look at
// scheme or has_authority as well as at the success of the split.
TEST(Split, WithoutASchemeEverythingIsPath)
{
    for (std::string text :
         {"blog.naver.com/x?q#f", "//blog.naver.com/x", "1https://blog.naver.com/", ":x", "ht~tp://a"}) {
        SCOPED_TRACE(text);
        auto split = split_address(text);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->scheme, "");
        EXPECT_FALSE(split->has_authority);
        EXPECT_EQ(split->path, text);
        EXPECT_EQ(split->host, "");
    }
}

// Places each refused character before the scheme, inside the path and at the end, so that neither
// trimming nor a check of the host alone would satisfy the test.
TEST(Split, WhiteSpaceAndControlsAnywhereFail)
{
    std::vector<char32_t> refused(std::begin(WHITE_SPACE), std::end(WHITE_SPACE));
    // Adds the control characters that are not white space. The range overlaps WHITE_SPACE, so tab
    // and a few others are tried twice, which does no harm.
    for (char32_t c = 0; c < 0x20; ++c)
        refused.push_back(c);
    refused.push_back(0x7F);
    // The backslash is printable but refused too, since some URL readers take it for a slash and
    // would see a different host or path.
    refused.push_back(U'\\');
    for (char32_t c : refused) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        std::string mark = utf8(c);
        for (const auto& text : {mark + "https://blog.naver.com/a", "https://blog.naver.com/a" + mark + "b",
                                 "https://blog.naver.com/a" + mark}) {
            EXPECT_FALSE(split_address(text).has_value());
            EXPECT_FALSE(naver_ok(text));
        }
    }
    EXPECT_TRUE(naver_ok("https://blog.naver.com/a" + utf8(0x200B) + "b")) << "zero width space is not white space";
}

// Compatibility normalisation turns these characters into a delimiter or into text that holds one:
// U+FF0F becomes / and U+2100 becomes a/c. A host with such a character could be cut at another
// place once normalised, so the split refuses it. In the path the same character is harmless to
// the cut and passes.
TEST(Split, AuthorityCharactersThatNormaliseIntoDelimitersFail)
{
    for (char32_t c : {U'\uFF0F', U'\uFF1F', U'\uFF03', U'\uFF1A', U'\uFF20', U'\uFE6B', U'\u2100', U'\u2101'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_FALSE(split_address("https://blog.naver.com" + utf8(c) + "evil.example/").has_value());
        EXPECT_TRUE(split_address("https://blog.naver.com/" + utf8(c)).has_value()) << "only the authority is tested";
    }
    // Being outside ASCII is no reason for refusal: ü stays as it is and the capital B is lowered.
    auto split = split_address("https://Bücher.example/");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->host, "bücher.example");
    EXPECT_TRUE(split_address("https://" + utf8(0xFF41) + ".example/")) << "fullwidth a normalises to a plain letter";
}

// Brackets must form one pair around an IPv6 literal, and host comes out without them and in lower
// case. The refused rows include a missing or doubled bracket, a zone id, a bare IPv4 address,
// nine groups, a group of five digits, a second :: and a leading zero in the embedded IPv4 part.
TEST(Split, BracketsMustBalanceAndHoldAnIpv6Literal)
{
    struct Case
    {
        std::string address;
        std::optional<std::string> host; // nullopt: the split fails
    } cases[] = {
        {"http://[::1]/", "::1"},
        {"http://[::1]:8787/", "::1"},
        {"http://[1:2:3:4:5:6:7:8]/", "1:2:3:4:5:6:7:8"},
        {"http://[::ffff:1.2.3.4]/", "::ffff:1.2.3.4"},
        {"http://[1::]/", "1::"},
        {"http://[FE80::A]/", "fe80::a"},
        {"http://[::1/", std::nullopt},
        {"http://::1]/", std::nullopt},
        {"http://[[::1]]/", std::nullopt},
        {"http://[::1]]/", std::nullopt},
        {"http://[fe80::1%25eth0]/", std::nullopt},
        {"http://[v1.fe]/", std::nullopt},
        {"http://[1.2.3.4]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
        {"http://[12345::]/", std::nullopt},
        {"http://[1:::2]/", std::nullopt},
        {"http://[1::2::3]/", std::nullopt},
        {"http://[::ffff:1.2.3.04]/", std::nullopt},
        {"http://[]/", std::nullopt},
        {"http://[example.com]/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto split = split_address(c.address);
        // Past this line split and c.host are either both set or both empty, so testing split
        // alone is enough before reading the two.
        ASSERT_EQ(split.has_value(), c.host.has_value());
        if (split) {
            EXPECT_EQ(split->host, *c.host);
        }
    }
}

// The limit applies to the value and not to the number of digits: 000065535 gives 65535, while
// 65536 is refused. The long row of nines does not fit a 64-bit integer and must be refused
// instead of wrapping round. Signs, exponents and digits of other scripts, here fullwidth and
// Arabic-Indic, are refused as well.
TEST(Split, PortsAreAsciiDigitsUpTo65535)
{
    struct Case
    {
        std::string port;
        // With ok true, nullopt means that the address splits but has no port, as with a bare
        // colon. With ok false the value is not compared.
        std::optional<long> value;
        bool ok;
    } cases[] = {
        {"443", 443, true},
        {"0443", 443, true},
        {"0000443", 443, true},
        {"0", 0, true},
        {"65535", 65535, true},
        {"000065535", 65535, true},
        {"", std::nullopt, true},
        {"65536", std::nullopt, false},
        {"99999999999999999999999999", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"+443", std::nullopt, false},
        {"4e2", std::nullopt, false},
        {"44 3", std::nullopt, false},
        {utf8(0xFF14) + utf8(0xFF14) + utf8(0xFF13), std::nullopt, false},
        {utf8(0x0664) + utf8(0x0664) + utf8(0x0663), std::nullopt, false},
        {"443:1", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto split = split_address("https://blog.naver.com:" + c.port + "/x");
        ASSERT_EQ(split.has_value(), c.ok);
        if (split) {
            EXPECT_EQ(split->port, c.value);
        }
    }
}

// A Json value that is not a string is refused without being converted, even an array or object
// that holds a good address. The three functions refuse in their own ways: an empty optional,
// false, and a thrown BadValue.
TEST(Split, NotTextIsRefused)
{
    for (const Json& value : {Json(5), Json(nullptr), Json(true), Json::array({"https://blog.naver.com/"}),
                              Json::object({{"url", "https://blog.naver.com/"}})}) {
        EXPECT_FALSE(split_address(value).has_value());
        EXPECT_FALSE(naver_ok(value));
        EXPECT_THROW(check_server(value), collector::BadValue);
    }
    EXPECT_FALSE(split_address(std::string("https://blog.naver.com/\xFF")).has_value()) << "not UTF-8";
}

TEST(NaverOk, AcceptsOnlyTheTwoHostsOverHttps)
{
    struct Case
    {
        std::string address;
        bool ok;
    } cases[] = {
        {"https://rss.blog.naver.com/someblog.xml", true},
        {"https://blog.naver.com/PostView.naver?blogId=a&logNo=1", true},
        {"https://blog.naver.com:443/PostView.naver", true},
        {"https://blog.naver.com:/x", true},
        {"HTTPS://BLOG.NAVER.COM/x", true},
        {"hTTpS://Rss.Blog.Naver.Com/a.xml", true},
        {"https://blog.naver.com", true},
        {"http://blog.naver.com/x", false},
        {"ftp://blog.naver.com/x", false},
        {"https://blog.naver.com.evil.example/x", false},
        {"https://blog.naver.com./x", false},
        {"https://evil.example/?u=https://blog.naver.com/", false},
        {"https://user@blog.naver.com/x", false},
        {"https://@blog.naver.com/x", false},
        {"https://blog.naver.com:8443/x", false},
        {"https://m.blog.naver.com/x", false},
        {"https://blog.naver.com/a b", false},
        {"https://blog.naver.com\\@evil.example/", false},
        {"https:blog.naver.com/x", false},
        {"blog.naver.com/x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(naver_ok(c.address), c.ok);
        // Asks again with the address wrapped in Json, since both ways in must give the same
        // answer.
        EXPECT_EQ(naver_ok(Json(c.address)), c.ok);
    }
}

// The origin comes back without the final slash, and an empty query and fragment vanish with it.
// Scheme and host are lowered, but the port text stays as typed: :0443 is kept although it means
// 443, and :80 is not dropped for http.
TEST(CheckServer, AcceptsTheMakersHostsAndLoopbackNormalised)
{
    struct Case
    {
        std::string address;
        std::string origin;
    } cases[] = {
        {std::string(collector::DEFAULT_SERVER), "https://agent.norvell.example"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"http://localhost", "http://localhost"},
        {"HTTP://LocalHost:80/", "http://localhost:80"},
        {"HTTPS://Agent.Norvell.Example/", "https://agent.norvell.example"},
        {"https://norvell.example", "https://norvell.example"},
        {"https://a.b.norvell.example:443", "https://a.b.norvell.example:443"},
        {"https://agent.norvell.example:0443", "https://agent.norvell.example:0443"},
        {"https://agent.norvell.example/?#", "https://agent.norvell.example"},
        {" \t https://agent.norvell.example/ " + utf8(0x3000), "https://agent.norvell.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(check_server(c.address), c.origin);
    }
}

// The message must quote the input as given and not its trimmed form. The address is therefore
// passed with a leading space, and the expected text has two spaces after the colon, one from the
// message and one from the input. The rows also show that a subdomain needs non-empty labels, and
// that https is refused for loopback just as http is for the service's domain.
TEST(CheckServer, RefusesEverythingElseWithTheInputInTheMessage)
{
    const std::string refused[] = {
        "http://agent.norvell.example",
        "https://evil.example",
        "https://norvell.example.evil.example",
        "https://evilnorvell.example",
        "https://.norvell.example",
        "https://..norvell.example",
        "https://x..norvell.example",
        "https://.x.norvell.example",
        "https://agent.norvell.example/path",
        "https://agent.norvell.example?x=1",
        "https://agent.norvell.example#top",
        "https://a@agent.norvell.example",
        "https://agent.norvell.example:8443",
        "http://localhost.evil.example",
        "http://127.0.0.2:8787",
        "https://127.0.0.1",
        "https://localhost",
        "http://[::1]:8787",
        "agent.norvell.example",
        "https://agent.norvell.example/ /",
        "",
    };
    for (const auto& address : refused) {
        SCOPED_TRACE(address);
        try {
            check_server(" " + address);
            // Reached when check_server returned normally. ADD_FAILURE records that and lets the
            // loop go on with the next address.
            ADD_FAILURE() << "accepted";
        } catch (const collector::BadValue& error) {
            EXPECT_EQ(std::string(error.what()), "쓸 수 없는 서버 주소입니다:  " + address + RULE);
        }
    }
}

TEST(CheckServer, WhiteSpaceIsTrimmedAtTheEndsOnly)
{
    for (char32_t c : WHITE_SPACE) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        std::string mark = utf8(c);
        EXPECT_EQ(check_server(mark + "http://127.0.0.1:8787" + mark), "http://127.0.0.1:8787");
        EXPECT_THROW(check_server("http://127.0.0.1:" + mark + "8787"), collector::BadValue);
    }
    // These controls are not in WHITE_SPACE, so trimming leaves them in place and the address is
    // refused at either end. U+001B stands just below U+001C, the first of the separators that are
    // trimmed.
    for (char32_t c : {U'\x00', U'\x01', U'\x1B', U'\x7F'}) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_THROW(check_server(utf8(c) + "http://127.0.0.1:8787"), collector::BadValue);
        EXPECT_THROW(check_server("http://127.0.0.1:8787" + utf8(c)), collector::BadValue);
    }
}

} // namespace

namespace {

// Checked once against Python's str.lower over every assigned code point in five sigma contexts.
TEST(Split, HostIsLowerCasedInFullAsPythonsLowerDoes)
{
    // Capital sigma has two lower forms: ς when a cased letter stands before it and none after it,
    // otherwise σ. The search on both sides skips case-ignorable characters such as accents and
    // the dot. In ΟΔΟΣ.example it passes the dot and finds e, which gives σ. In example.ΟΔΟΣ
    // nothing follows, which gives ς.
    struct Case
    {
        const char* host;
        const char* lower;
    } cases[] = {
        {"Blog.NAVER.com", "blog.naver.com"},
        {"\u0130stanbul.example", "i\u0307stanbul.example"},                        // İ expands to two code points
        {"\u039F\u0394\u039F\u03A3.example", "\u03BF\u03B4\u03BF\u03C3.example"},   // "." is skipped: "e" follows
        {"example.\u039F\u0394\u039F\u03A3", "example.\u03BF\u03B4\u03BF\u03C2"},   // ΟΔΟΣ ending the host
        {"\u03A3\u0391\u03A3\u03A3\u0391.gr", "\u03C3\u03B1\u03C3\u03C3\u03B1.gr"}, // inside a word: σ
        {"\u03A3.gr", "\u03C3.gr"},                                                 // no cased letter before it
        {"A\u03A3\u0301x.gr", "a\u03C3\u0301x.gr"},   // a cased letter follows past the accent
        {"gr.A\u03A3\u0301", "gr.a\u03C2\u0301"},     // the accent is case-ignorable
        {"x.\u03A3", "x.\u03C2"},                     // "." is case-ignorable too
        {"\u00AA\u03A3", "\u00AA\u03C2"},             // ª is cased, though it has no other case
        {"\u1E9E\u00C0\u0416", "\u00DF\u00E0\u0436"}, // ẞ, À, Ж: their simple lower forms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto split = split_address(std::string("https://") + c.host + "/p");
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(split->host, c.lower);
    }
}

// what() is a C string and appears to end at the first NUL, so this test compares message() and
// then looks for the text past the NUL in failure_text and reason.
TEST(CheckServer, TheMessageQuotesTheWholeAddressPastANul)
{
    // The explicit length keeps the NUL and the text behind it: 29 bytes up to the end of the
    // host, one NUL and the 5 bytes of /evil make 35.
    const std::string address("https://agent.norvell.example\0/evil", 35);
    try {
        check_server(address);
        FAIL() << "accepted";
    } catch (const collector::BadValue& error) {
        EXPECT_EQ(error.message(), "쓸 수 없는 서버 주소입니다: " + address + RULE);
        auto failure = std::current_exception();
        EXPECT_NE(collector::failure_text(failure).find(address), std::string::npos);
        // The count of 6 makes the search cover the NUL and /evil. Without it the pattern would be
        // read as an empty C string, which is found in every text.
        EXPECT_NE(collector::reason(failure).find("\0/evil", 0, 6), std::string::npos);
    }
}

} // namespace
