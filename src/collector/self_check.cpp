/*
 * Runs a list of named health checks and reports one OK or FAIL row for each, followed by a
 * summary line and a process-style result of 0 or 1. A step reports success by returning a short
 * detail text and failure by throwing, and run_probe() turns either into a row. The address,
 * redirect and cutting probes take the rule under test as a parameter, so their fixed cases can be
 * run against other rules too. The widget check comes from outside through attach_widget_check(),
 * which must be called before the probe or that step fails.
 */
#include "collector/self_check.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "collector/address_policy.hpp"
#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/packing.hpp"
#include "collector/page_fetch.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/desktop.hpp"
#include "release_info/release_info.hpp"

namespace collector {

namespace {

// Guards attached_widget_check, which one thread may set while another runs the probe.
std::mutex widget_check_mutex;
std::function<std::string()> attached_widget_check;

// A check that did not hold.
class CheckFailed : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "CheckFailed"; }
};

// A data file that is not there.
class MissingFile : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "MissingFile"; }
};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a Korean syllable of
// three bytes and an emoji of four each count as one. The input is assumed to be valid UTF-8.
std::size_t char_count(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string shown(const Json& value)
{
    // Strings appear without JSON quotes; other values use their JSON text, so the null case is
    // listed as "null".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        // The separator depends on the text built so far, so empty parts at the front leave no
        // stray separator.
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

std::string host_of(std::string_view url)
{
    auto split = split_address(url);
    // An address that cannot be split gives an empty host, for which probe_addresses() has a
    // fallback.
    return split ? split->host : std::string();
}

std::string step_version()
{
    const Settings& current = settings();
    // A version that cannot keep its files is not healthy: the same check, and the same reason, as
    // every command that writes there. The self-check leaves nothing behind, so the folders that
    // the check had to make go again (deepest first; remove() only takes an empty folder).
    std::vector<std::filesystem::path> made;
    std::error_code error;
    // The missing folders must be listed before check_home() runs, since afterwards they can no
    // longer be told from folders that were already there. The walk goes up from the state folder
    // to the first one that exists; the parent test ends it at a root that does not exist, whose
    // parent is itself.
    for (auto folder = current.state_dir; !folder.empty() && !std::filesystem::exists(folder, error);
         folder = folder.parent_path()) {
        made.push_back(folder);
        if (folder == folder.parent_path())
            break;
    }
    try {
        check_home(true);
    } catch (...) {
        // A failed check may have made some folders already, so they are removed here as well.
        // Errors from remove() are ignored so that the original failure is the one reported.
        for (const auto& folder : made)
            std::filesystem::remove(folder, error);
        throw;
    }
    for (const auto& folder : made)
        std::filesystem::remove(folder, error);
    return std::string(current.installed_build ? "설치판" : "개발 실행") + " · 기록 폴더 " +
           platform::path_to_utf8(current.home);
}

std::string step_tls()
{
    // The HTTPS clients always check the peer against this store, read afresh here; its counts tell
    // an empty store from a filled one.
    auto counts = platform::trust_store_counts();
    // Tests the count of CA certificates, so a store that holds only other certificates fails too.
    // The message lists certificates, CA certificates and revocation lists in that order.
    if (counts.ca_certificates == 0)
        throw CheckFailed("인증서 저장소가 비었습니다 " + std::to_string(counts.certificates) + "/" +
                          std::to_string(counts.ca_certificates) + "/" + std::to_string(counts.revocation_lists));
    return counts.library + " · 루트 인증서 " + std::to_string(counts.ca_certificates) + "개";
}

std::string step_sealing()
{
    std::array<std::uint8_t, 32> bytes{};
    random().secure_bytes(bytes);
    // Shapes the random bytes into URL-safe text: 32 bytes give 44 Base64 characters, one of them
    // padding, so the trial token has 43.
    std::string token = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    for (char& c : token) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!token.empty() && token.back() == '=')
        token.pop_back();
    // The check writes nothing: on a fresh POSIX machine no sealing key is made for it.
    auto trial = crypt_trial(token);
    // Two things must hold: the sealed form does not contain the token in the clear, and opening
    // it gives the same token back.
    bool leaked = trial.sealed.find(token) != std::string::npos;
    bool same = !leaked && trial.opened == token;
    // Wiped after the comparison that needs both texts and before the throw, so the failing path
    // clears them too.
    OPENSSL_cleanse(token.data(), token.size());
    OPENSSL_cleanse(trial.opened.data(), trial.opened.size());
    if (!same)
        throw CheckFailed("잠금·풀기가 맞지 않습니다");
    return std::to_string(trial.sealed.size()) + "B";
}

std::string step_redirects()
{
    NaverRedirect naver;
    NoRedirect server;
    return probe_redirects(naver, server);
}

std::string step_cut()
{
    return probe_cut([](std::string_view text, const Json& cut) { return shape(text, cut); });
}

std::string step_fonts()
{
    // Collects the missing names instead of stopping at the first, so one run tells which fonts
    // are absent. The error_code overload makes an unreadable path count as missing rather than
    // throw. The "4개" below is fixed text and must follow this list.
    std::vector<std::string> missing;
    for (const char* name :
         {"Pretendard-Regular.otf", "Pretendard-Medium.otf", "Pretendard-SemiBold.otf", "Pretendard-Bold.otf"}) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(settings().bundle / "fonts" / platform::path_from_utf8(name), error))
            missing.emplace_back(name);
    }
    if (!missing.empty())
        throw MissingFile(join(missing, ", "));
    return "4개";
}

std::string step_widgets()
{
    std::function<std::string()> check;
    {
        // The function is copied under the lock and called after it is released, so a slow check
        // does not block attach_widget_check(), and a check that calls it cannot deadlock.
        std::lock_guard lock(widget_check_mutex);
        check = attached_widget_check;
    }
    if (!check)
        throw CheckFailed("화면 부품이 이 빌드에 없습니다");
    std::string detail = check();
    std::error_code error;
    if (!std::filesystem::is_regular_file(settings().bundle / "icon.ico", error))
        throw MissingFile("icon.ico");
    return detail;
}

} // namespace

void attach_widget_check(std::function<std::string()> check)
{
    // The new function replaces the earlier one; an empty function detaches it, and the widget
    // step then fails.
    std::lock_guard lock(widget_check_mutex);
    attached_widget_check = std::move(check);
}

std::string probe_addresses(const std::function<bool(const Json&)>& blog_rule,
                            const std::function<std::string(const Json&)>& server_rule)
{
    const std::string rss = NAVER_HOSTS.at(0);
    const std::string blog = NAVER_HOSTS.at(1);
    // An explicit :443 must pass because it is the HTTPS default port; the refused list has the
    // same host with :8443.
    const std::vector<Json> accepted = {"https://" + rss + "/someone.xml",
                                        "https://" + blog + "/PostView.naver?blogId=a&logNo=1",
                                        "https://" + blog + ":443/a"};
    // Near misses of the allowed host: another scheme, a longer or shorter domain match, user
    // information (even an empty one), a space, a backslash, a trailing dot. The number and the
    // null check that the rule answers false for values that are not strings.
    const std::vector<Json> refused = {"http://" + blog + "/a",
                                       "https://" + blog + ".evil.example/a",
                                       "https://evil.example/?next=" + blog,
                                       "https://user@" + blog + "/a",
                                       "https://@" + blog + "/a",
                                       "https://" + blog + ":8443/a",
                                       "https://m." + blog + "/a",
                                       "https://" + blog + "/a b",
                                       "https://" + blog + "\\@evil.example/",
                                       "ftp://" + blog + "/a",
                                       "https://" + blog + "./a",
                                       5,
                                       nullptr};
    // Gathers mistakes in both directions, so one failure message shows which addresses were
    // judged wrongly.
    std::vector<std::string> wrong;
    for (const auto& url : accepted)
        if (!blog_rule(url))
            wrong.push_back(shown(url));
    for (const auto& url : refused)
        if (blog_rule(url))
            wrong.push_back(shown(url));
    if (!wrong.empty())
        throw CheckFailed("네이버 주소 판정이 틀림: " + join(wrong, ", "));

    // These two addresses must be accepted. The returned text is not needed; a refusal is thrown
    // straight out of the probe and fails the step.
    server_rule(std::string(DEFAULT_SERVER));
    server_rule(std::string("http://127.0.0.1:8787"));
    const std::string domain(SERVER_DOMAIN);
    std::string host = host_of(DEFAULT_SERVER);
    if (host.empty())
        host = "agent." + domain;
    const std::vector<std::string> foreign = {"http://" + host,
                                              "https://evil.example",
                                              "https://" + domain + ".evil.example",
                                              "https://" + host + "/path",
                                              "https://a@" + host,
                                              "https://" + host + ":8443",
                                              "http://localhost.evil.example:8787"};
    // Here the refusal itself is the expected result. Only BadValue counts as one; a different
    // exception leaves the function as a failure of its own.
    for (const auto& url : foreign) {
        bool accepted_now = true;
        try {
            server_rule(url);
        } catch (const BadValue&) {
            accepted_now = false;
        }
        if (accepted_now)
            throw CheckFailed("서버 주소를 거절하지 못함: " + url);
    }
    return "네이버 허용 " + std::to_string(accepted.size()) + " · 거절 " + std::to_string(refused.size()) +
           " · 서버 규칙 맞음";
}

// Checks three answers of redirect_request() with a made-up 302 reply and no request of its own:
// the blog policy must throw Refused for a foreign host and give a follow-up for an allowed one,
// while the server policy must give none, even for its own host.
std::string probe_redirects(RedirectPolicy& naver, RedirectPolicy& server)
{
    const std::string blog = NAVER_HOSTS.at(1);
    HttpRequest request;
    request.method = "GET";
    request.url = "https://" + blog + "/someone/1";
    HttpResponse response;
    response.status = 302;
    response.status_text = "Found";
    response.url = request.url;

    bool refused = false;
    try {
        naver.redirect_request(request, response, "https://evil.example/");
    } catch (const Refused&) {
        refused = true;
    }
    if (!refused)
        throw CheckFailed("허용 밖 넘겨주기를 따라감");
    if (!naver.redirect_request(request, response, "https://" + blog + "/someone/2"))
        throw CheckFailed("허용 주소 넘겨주기를 막음");
    HttpRequest to_server;
    to_server.method = "GET";
    to_server.url = std::string(DEFAULT_SERVER) + "/agent/v1/next";
    if (server.redirect_request(to_server, response, "https://" + host_of(DEFAULT_SERVER) + "/"))
        throw CheckFailed("서버 요청이 넘겨주기를 따라감");
    return "허용 밖 거절 · 네이버 안 따라감 · 서버 거절";
}

std::string probe_cut(const std::function<std::string(std::string_view, const Json&)>& cut_rule)
{
    const std::string start = "se-main-container";
    const std::string end = "post_footer_contents";
    const Json markers = Json::array({start, end});
    const std::string sample =
        "앞<div class=\"" + start + "\">본문 \xF0\x9F\x8D\xB3</div><div class=\"" + end + "\">뒤";
    std::string cut = cut_rule(sample, markers);
    // The cut runs from the start of the first marker to the end of the second, both included: 17
    // + 2 + 3 + 1 + 6 + 12 + 20 = 61 characters, though 68 bytes. The length test comes first
    // because cut.size() - end.size() would wrap round on a shorter result.
    bool right = cut.size() >= start.size() + end.size() && cut.compare(0, start.size(), start) == 0 &&
                 cut.compare(cut.size() - end.size(), end.size(), end) == 0 && char_count(cut) == 61;
    // A page without the markers, such as a block notice, must give an empty text rather than the
    // whole page.
    right = right && cut_rule("차단 화면", markers).empty();
    const std::string long_text(600000, 'x');
    // A page the server gives no markers for is kept whole, however long.
    right = right && cut_rule(long_text, Json()) == long_text;
    if (!right)
        throw CheckFailed("자르기 규칙이 서버와 다름");

    // Sends the cut text through pack() and back. The inflate limit is the known size plus 16,
    // here 84 bytes. Base64 that cannot be decoded leaves unpacked empty and fails the same test
    // as a wrong text.
    auto decoded = base64_decode(pack(cut));
    std::optional<std::string> unpacked;
    if (decoded)
        unpacked = bounded_inflate(*decoded, cut.size() + 16);
    if (!unpacked || valid_utf8(*unpacked) != *unpacked || *unpacked != cut)
        throw CheckFailed("압축 왕복이 원문과 다름");
    return std::to_string(char_count(cut)) + "자 · 압축 왕복 맞음";
}

// Only builds the list; nothing runs until run_probe() calls a step. The order here is the order
// of the printed rows, and the names reappear in the failure summary.
std::vector<ProbeStep> probe_steps()
{
    return {{"버전 v" + std::string(release_info::VERSION), step_version},
            {"보안 연결(TLS)", step_tls},
            {"토큰 잠금(DPAPI)", step_sealing},
            {"주소 허용 목록",
             [] {
                 return probe_addresses([](const Json& url) { return naver_ok(url); },
                                        [](const Json& url) { return check_server(url); });
             }},
            {"넘겨주기", step_redirects},
            {"본문 자르기·압축", step_cut},
            {"글꼴", step_fonts},
            {"화면 부품", step_widgets}};
}

int run_probe(const std::vector<ProbeStep>& steps)
{
    std::vector<std::string> rows;
    std::vector<std::string> failed;
    for (const auto& step : steps) {
        // Each step has its own try block, so a failure does not keep later steps from running.
        // The OK row is added only after check() has returned, which leaves exactly one row per
        // step.
        try {
            std::string row = "OK   " + step.name + " " + step.check();
            // Drops the blank left after the name when a step returns an empty detail.
            while (!row.empty() && is_white_space(static_cast<unsigned char>(row.back())))
                row.pop_back();
            rows.push_back(std::move(row));
        } catch (...) {
            auto failure = std::current_exception();
            std::string message;
            try {
                // Rethrown only to read what(). An exception outside std::exception leaves the
                // message empty, and the row then rests on failure_kind().
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                message = error.what();
            } catch (...) {
            }
            rows.push_back("FAIL " + step.name + " — " + failure_kind(failure) + ": " + flatten(message));
            failed.push_back(step.name);
        }
    }
    // Rows are printed only after the last step has finished, so the report stays together even if
    // a step prints something itself.
    for (const auto& row : rows)
        print_one_line(row);
    if (failed.empty()) {
        print_line("PROBE OK");
        return 0;
    }
    print_line("PROBE FAIL " + std::to_string(failed.size()) + " — " + join(failed, ", "));
    return 1;
}

int probe()
{
    return run_probe(probe_steps());
}

} // namespace collector
