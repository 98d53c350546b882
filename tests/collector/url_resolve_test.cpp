// The reference resolver, against the generic syntax's own examples and, where libcurl is at hand,
// against curl's answers for the same table (curl resolved redirect targets before it).

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#ifdef ZELVANE_COMPARE_WITH_CURL
#include <curl/curl.h>
#endif

#include "collector/http.hpp"

namespace {

constexpr const char* BASE = "http://a/b/c/d;p?q";

struct Case
{
    const char* base;
    const char* reference;
    std::optional<std::string> expected;
};

// The normal and abnormal examples of the generic syntax (RFC 3986 5.4), then what redirects meet.
const Case CASES[] = {
    {BASE, "g:h", "g:h"},
    {BASE, "g", "http://a/b/c/g"},
    {BASE, "./g", "http://a/b/c/g"},
    {BASE, "g/", "http://a/b/c/g/"},
    {BASE, "/g", "http://a/g"},
    {BASE, "//g", "http://g/"},
    {BASE, "?y", "http://a/b/c/d;p?y"},
    {BASE, "g?y", "http://a/b/c/g?y"},
    {BASE, "#s", "http://a/b/c/d;p?q#s"},
    {BASE, "g#s", "http://a/b/c/g#s"},
    {BASE, "g?y#s", "http://a/b/c/g?y#s"},
    {BASE, ";x", "http://a/b/c/;x"},
    {BASE, "g;x", "http://a/b/c/g;x"},
    {BASE, "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {BASE, "", "http://a/b/c/d;p?q"},
    {BASE, ".", "http://a/b/c/"},
    {BASE, "./", "http://a/b/c/"},
    {BASE, "..", "http://a/b/"},
    {BASE, "../", "http://a/b/"},
    {BASE, "../g", "http://a/b/g"},
    {BASE, "../..", "http://a/"},
    {BASE, "../../", "http://a/"},
    {BASE, "../../g", "http://a/g"},
    {BASE, "../../../g", "http://a/g"},
    {BASE, "../../../../g", "http://a/g"},
    {BASE, "/./g", "http://a/g"},
    {BASE, "/../g", "http://a/g"},
    {BASE, "g.", "http://a/b/c/g."},
    {BASE, ".g", "http://a/b/c/.g"},
    {BASE, "g..", "http://a/b/c/g.."},
    {BASE, "..g", "http://a/b/c/..g"},
    {BASE, "./../g", "http://a/b/g"},
    {BASE, "./g/.", "http://a/b/c/g/"},
    {BASE, "g/./h", "http://a/b/c/g/h"},
    {BASE, "g/../h", "http://a/b/c/h"},
    {BASE, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {BASE, "g;x=1/../y", "http://a/b/c/y"},
    {BASE, "g?y/./x", "http://a/b/c/g?y/./x"},
    {BASE, "g?y/../x", "http://a/b/c/g?y/../x"},
    {BASE, "g#s/./x", "http://a/b/c/g#s/./x"},
    {BASE, "g#s/../x", "http://a/b/c/g#s/../x"},
    {"https://blog.naver.com/a/b?x=1", "HTTPS://RSS.Blog.Naver.COM:443/P/Q?A=B",
     "https://RSS.Blog.Naver.COM:443/P/Q?A=B"},
    {"https://blog.naver.com/a/b?x=1", "//rss.blog.naver.com", "https://rss.blog.naver.com/"},
    {"https://blog.naver.com", "page.xml", "https://blog.naver.com/page.xml"},
    {"https://blog.naver.com/a/", "%EB%B8%94%EB%A1%9C%EA%B7%B8?q=%20",
     "https://blog.naver.com/a/%EB%B8%94%EB%A1%9C%EA%B7%B8?q=%20"},
    {"https://blog.naver.com/a/", "http://[::1]:8080/x", "http://[::1]:8080/x"},
    {"https://blog.naver.com/a/", "https://user@blog.naver.com/x", "https://user@blog.naver.com/x"},
    {"https://blog.naver.com/a/", "/a/b/../../../c", "https://blog.naver.com/c"},
    {"https://blog.naver.com/a/", "https://blog.naver.com:99999/", std::nullopt},
    {"https://blog.naver.com/a/", "https://blog.naver.com:8x/", std::nullopt},
    {"https://blog.naver.com/a/", "https:///nohost", std::nullopt},
    {"https://blog.naver.com/a/", "https://[::1/x", std::nullopt},
};

TEST(ResolveReference, GivesTheGenericSyntaxsAnswers)
{
    for (const auto& c : CASES)
        EXPECT_EQ(collector::resolve_reference(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
}

TEST(ResolveReference, AnAddressWithoutAHostIsNoTarget)
{
    // The strict reading keeps "http:g" as it is; an http address without a host cannot be fetched.
    EXPECT_EQ(collector::resolve_reference(BASE, "http:g"), std::nullopt);
    EXPECT_EQ(collector::resolve_reference("no-scheme/path", "g"), std::nullopt);
    EXPECT_EQ(collector::resolve_reference("mailto:a@b", "g"), "mailto:g");
}

#ifdef ZELVANE_COMPARE_WITH_CURL
std::optional<std::string> curl_answer(const char* base, const char* reference)
{
    CURLU* url = curl_url();
    std::optional<std::string> answer;
    char* joined = nullptr;
    if (curl_url_set(url, CURLUPART_URL, base, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, reference, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &joined, 0) == CURLUE_OK && joined != nullptr)
        answer = joined;
    curl_free(joined);
    curl_url_cleanup(url);
    return answer;
}

// Where curl strays from the generic syntax, its answer is recorded; everywhere else both agree.
TEST(ResolveReference, AgreesWithLibcurlExceptWhereCurlStraysFromTheSyntax)
{
    struct Disagreement
    {
        const char* reference;
        std::optional<std::string> curl;
    } disagreements[] = {
        {"g:h", std::nullopt},                  // curl takes no one-letter scheme
        {"#s", "http://a/b/c/#s"},              // a fragment alone keeps the base's path and query
        {"", "http://a/b/c/"},                  // so does the empty reference
        {"https:///nohost", "https://nohost/"}, // an empty authority is no host to curl either way
    };
    for (const auto& c : CASES) {
        auto ours = collector::resolve_reference(c.base, c.reference);
        auto curl = curl_answer(c.base, c.reference);
        auto known = std::find_if(std::begin(disagreements), std::end(disagreements),
                                  [&c](const Disagreement& d) { return std::string_view(d.reference) == c.reference; });
        if (known != std::end(disagreements))
            EXPECT_EQ(curl, known->curl) << c.base << " + " << c.reference;
        else
            EXPECT_EQ(ours, curl) << c.base << " + " << c.reference;
    }
}
#endif

} // namespace
