/*
 * Exercises the program's self-test: the runner that prints a row for each step and a verdict, the
 * real list of steps, and single probes fed with deliberately wrong rules. A step reports success
 * by returning a detail text and failure by throwing, so the tests either read the captured output
 * of run_probe or catch a probe's exception and compare its message. The tests that run steps from
 * the real list hold a TempHome meanwhile, because the first step reports on the record folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/address_policy.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/page_fetch.hpp"
#include "collector/self_check.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using testing::HasSubstr;

// Standard output of a call, as the test binary's own.
template <typename F> std::string printed(F&& call)
{
    // Only one capture of standard output can be open at a time, so calls to printed must not be
    // nested.
    testing::internal::CaptureStdout();
    call();
    // Line breaks as one "\n" whatever the platform's are.
    std::string out = testing::internal::GetCapturedStdout();
    std::erase(out, '\r');
    return out;
}

// The last row gets a line break too, so a comparison with this text also requires the output to
// end in one.
std::string lines(std::initializer_list<std::string> rows)
{
    std::string text;
    for (const auto& row : rows)
        text += row + "\n";
    return text;
}

TEST(Probe, RowsComeAfterTheLastStepAndTheVerdictNamesTheFailedSteps)
{
    std::vector<std::string> order;
    // The four steps cover a detail with blanks at its end, an exception of the collector's own,
    // an empty detail and a plain standard exception.
    std::vector<collector::ProbeStep> steps = {
        {"하나",
         [&] {
             order.push_back("1");
             return std::string("자세히  ");
         }},
        {"둘",
         [&]() -> std::string {
             order.push_back("2");
             // The line break in the message must come out as " | ", which keeps a failed step on
             // a single row.
             throw collector::BadValue("틀림\n둘째 줄");
         }},
        {"셋",
         [&] {
             order.push_back("3");
             return std::string();
         }},
        {"넷",
         [&]() -> std::string {
             order.push_back("4");
             throw std::runtime_error("라이브러리를 못 읽음");
         }},
    };
    int code = 0;
    auto out = printed([&] { code = collector::run_probe(steps); });
    EXPECT_EQ(code, 1);
    // Steps 3 and 4 are reached although step 2 threw: a failure is recorded and does not end the
    // run.
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4"}));
    // The blanks after the first detail are gone, and the empty detail leaves no blank after the
    // name. BadValue is shown under its own name, while std::runtime_error is shown as "Error".
    EXPECT_EQ(out, lines({"OK   하나 자세히", "FAIL 둘 — BadValue: 틀림 | 둘째 줄", "OK   셋",
                          "FAIL 넷 — Error: 라이브러리를 못 읽음", "PROBE FAIL 2 — 둘, 넷"}));

    // The variable code still holds 1 from the first run, so the 0 expected below has to come from
    // this one.
    steps = {{"하나", [] { return std::string("x"); }}};
    out = printed([&] { code = collector::run_probe(steps); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, lines({"OK   하나 x", "PROBE OK"}));
}

TEST(Probe, TheStepsAreTheEightInOrder)
{
    std::vector<std::string> names;
    for (const auto& step : collector::probe_steps())
        names.push_back(step.name);
    // Other tests here pick steps by position, from [0] to [5], so a step added or moved in the
    // list also shifts what they look at.
    EXPECT_EQ(names, (std::vector<std::string>{"버전 v" + std::string(release_info::VERSION), "보안 연결(TLS)",
                                               "토큰 잠금(DPAPI)", "주소 허용 목록", "넘겨주기", "본문 자르기·압축",
                                               "글꼴", "화면 부품"}));
}

TEST(Probe, TheRealRulesPassTheirChecks)
{
    test_support::TempHome home;
    auto steps = collector::probe_steps();
    // back() needs a text that is not empty. Only the final character is compared; what stands
    // before it is left open.
    EXPECT_EQ(steps[2].check().back(), 'B');
    EXPECT_EQ(steps[3].check(), "네이버 허용 3 · 거절 13 · 서버 규칙 맞음");
    EXPECT_EQ(steps[4].check(), "허용 밖 거절 · 네이버 안 따라감 · 서버 거절");
    EXPECT_EQ(steps[5].check(), "61자 · 압축 왕복 맞음");
    EXPECT_THAT(steps[1].check(), HasSubstr(" · 루트 인증서 "));
}

TEST(Probe, TheVersionRowFailsOnEachBrokenHomeWithTheCommandsReason)
{
    struct BrokenHome
    {
        const char* what;
        std::function<void(const std::filesystem::path& home)> prepare;
        std::errc trial; // the error of every trial file, or success
        std::string reason;
    };
    // The first and last cases break the folder on the disk itself. The middle two leave the disk
    // alone and replace the answer of the write trial, so no read-only disk or change of rights is
    // needed.
    const BrokenHome cases[] = {
        {"a file", [](const auto& home) { test_support::write_file(home, "x"); }, std::errc(),
         "폴더가 아니라 파일입니다"},
        {"read-only", [](const auto&) {}, std::errc::read_only_file_system, "읽기 전용입니다"},
        {"no right to write", [](const auto&) {}, std::errc::permission_denied, "권한이 없습니다"},
        {"state a file",
         [](const auto& home) {
             std::filesystem::create_directories(home);
             test_support::write_file(home / "state", "x");
         },
         std::errc(), "그 안의 state: 폴더가 아니라 파일입니다"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        test_support::TempHome home;
        each.prepare(home.path());
        // A value-initialized std::errc is zero and means that the real trial stays in use. The
        // function that is set keeps its own copy of the error and gives it for whatever path it
        // is asked about.
        if (each.trial != std::errc())
            collector::set_home_trial_for_tests(
                [error = each.trial](const std::filesystem::path&) { return std::make_error_code(error); });
        auto steps = collector::probe_steps();
        // Only the version step is kept, so the output is exactly one row and the verdict.
        steps.resize(1);
        std::string out = printed([&] { EXPECT_EQ(collector::run_probe(steps), 1); });
        // The replaced trial outlives the loop pass. Without this reset the last case, which sets
        // none, would still meet permission_denied from the case before it.
        collector::set_home_trial_for_tests({});
        std::string version = "버전 v" + std::string(release_info::VERSION);
        EXPECT_EQ(out, lines({"FAIL " + version + " — HomeUnwritable: 기록 폴더에 쓸 수 없습니다: " +
                                  platform::path_to_utf8(collector::settings().home) + " (" + each.reason + ")",
                              "PROBE FAIL 1 — " + version}));
    }

    test_support::TempHome writable;
    EXPECT_EQ(collector::probe_steps()[0].check(), "개발 실행 · 기록 폴더 " + platform::path_to_utf8(writable.path()));
}

TEST(Probe, ABlogRuleThatTakesATrailingDotFailsAndNamesIt)
{
    // Accepts what the real rule accepts and one address more, with a dot after the host. The type
    // is tested before get, which throws for a value that is not a string.
    auto loose = [](const Json& url) {
        return collector::naver_ok(url) || (url.is_string() && url.get<std::string>() == "https://blog.naver.com./a");
    };
    auto server = [](const Json& url) { return collector::check_server(url); };
    try {
        collector::probe_addresses(loose, server);
        // ADD_FAILURE records the miss and lets the test go on, so the remaining wrong rules are
        // still tried.
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "네이버 주소 판정이 틀림: https://blog.naver.com./a");
    }
    auto strict = [](const Json&) { return false; };
    try {
        collector::probe_addresses(strict, server);
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        // The comma after the address shows that the message lists several wrong verdicts and does
        // not stop at the first.
        EXPECT_THAT(error.what(), HasSubstr("https://rss.blog.naver.com/someone.xml, "));
    }
    // Hands back each address unchanged where the real check would refuse some. The blog rule
    // beside it is the real one, so the probe gets as far as the server addresses.
    auto open_server = [](const Json& url) { return url.get<std::string>(); };
    try {
        collector::probe_addresses([](const Json& url) { return collector::naver_ok(url); }, open_server);
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "서버 주소를 거절하지 못함: http://agent.norvell.example");
    }
}

// Follows every redirection it is asked about.
class FollowAll final : public collector::RedirectPolicy
{
public:
    // Copies the request and replaces only its address, so method, headers and the rest travel on
    // to the target. The result is never empty, which is what makes this policy follow everything.
    std::optional<collector::HttpRequest> redirect_request(const collector::HttpRequest& request,
                                                           collector::HttpResponse&, const std::string& target) override
    {
        auto follow = request;
        follow.url = target;
        return follow;
    }
};

TEST(Probe, ARedirectPolicyThatFollowsEverythingFails)
{
    // The first argument of probe_redirects stands for page requests and the second for server
    // requests. The second call needs the real NaverRedirect in front, or the probe would fail
    // before it reached the server policy.
    FollowAll all;
    collector::NoRedirect none;
    collector::NaverRedirect naver;
    try {
        collector::probe_redirects(all, none);
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "허용 밖 넘겨주기를 따라감");
    }
    try {
        collector::probe_redirects(naver, all);
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "서버 요청이 넘겨주기를 따라감");
    }
    try {
        // A policy that follows nothing fails in the first place as well, with the same text as
        // one that follows everything.
        collector::probe_redirects(none, none);
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "허용 밖 넘겨주기를 따라감");
    }
}

TEST(Probe, ACutThatShortensLongTextsFails)
{
    // Cuts the text to 500000 bytes before the real shaping. Shorter texts pass unchanged, so only
    // a longer sample inside the probe can reveal the difference.
    auto shortening = [](std::string_view text, const Json& cut) {
        return collector::shape(text.substr(0, std::min<std::size_t>(text.size(), 500000)), cut);
    };
    try {
        collector::probe_cut(shortening);
        ADD_FAILURE() << "the step passed";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "자르기 규칙이 서버와 다름");
    }
}

} // namespace
