#include "collector/page_fetch.hpp"

#include <utility>

#include "collector/address_policy.hpp"
#include "collector/clock.hpp"
#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/packing.hpp"
#include "collector/text.hpp"
#include "collector/text_p.hpp"

namespace collector {

namespace {

constexpr std::string_view NOT_ALLOWED = "허용 밖 주소라 읽지 않음";
constexpr std::string_view BODY_TOO_BIG = "응답이 너무 큼(16MB 넘음)";
constexpr std::string_view ACCEPT_LANGUAGE = "ko-KR,ko;q=0.9";
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(800);
// Nothing of an error page is used; the cap only keeps the transfer short.
constexpr std::size_t ERROR_BODY_CAP = 4096;

// A compressed body that is not a gzip or zlib stream. Goes through reason() like a network failure.
class DecodeFailure : public Error
{
public:
    DecodeFailure() : Error("압축 풀기 실패") {}
    std::string_view kind() const noexcept override { return "DecodeFailure"; }
};

Json failed(const std::string& url, int status, std::string error)
{
    return Json{{"url", url}, {"status", status}, {"error", std::move(error)}};
}

// The page body as text: checked against READ_CAP before and after content decoding. Each step
// takes the buffer over from the one before, so a page is held once (twice only while inflating).
std::string page_text(HttpResponse& response)
{
    if (response.body.size() > READ_CAP)
        throw TooBig(std::string(BODY_TOO_BIG));
    std::string text = std::move(response.body);
    auto encoding = header_value(response.headers, "Content-Encoding");
    std::string name = encoding ? ascii_lower(strip_white_space(*encoding)) : std::string();
    if (name == "gzip" || name == "x-gzip" || name == "deflate") {
        auto decoded = bounded_inflate(text, READ_CAP);
        std::string().swap(text);
        if (!decoded)
            throw DecodeFailure();
        if (decoded->size() > READ_CAP)
            throw TooBig(std::string(BODY_TOO_BIG));
        text = std::move(*decoded);
    }
    // The page's declared charset is ignored: blog pages are UTF-8.
    if (!is_valid_utf8(text))
        text = valid_utf8(text);
    if (std::string_view(text).starts_with(UTF8_BOM))
        text.erase(0, UTF8_BOM.size());
    return text;
}

// The cut text as a part of the page (see shape).
std::string_view cut_of(std::string_view text, const Json& cut)
{
    auto marker = [&](std::size_t i) -> std::string_view {
        const Json& value = cut[i];
        return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
    };
    if (!cut.is_array() || cut.size() != 2 || marker(0).empty() || marker(1).empty())
        return text;
    const std::string_view start_marker = marker(0);
    const std::string_view end_marker = marker(1);
    std::size_t start = text.find(start_marker);
    if (start == std::string_view::npos)
        return {};
    // The end marker may overlap the start marker: the search begins where the start marker begins.
    std::size_t end = text.find(end_marker, start);
    if (end != std::string_view::npos && end > 0)
        return text.substr(start, end + end_marker.size() - start);
    return text.substr(start);
}

} // namespace

Json fetch_task(HttpClient& client, const Json& task, const PauseFunction& pause)
{
    const Json empty;
    auto field = [&](const char* name) -> const Json& {
        if (!task.is_object())
            return empty;
        auto found = task.find(name);
        return found == task.end() ? empty : *found;
    };
    const Json& url_field = field("url");
    const std::string url = url_field.is_string() ? url_field.get<std::string>() : std::string();
    if (!naver_ok(url))
        return failed(url, 0, std::string(NOT_ALLOWED));

    HttpHeaders headers = {
        {"User-Agent", std::string(UA_NAVER)},
        {"Accept-Language", std::string(ACCEPT_LANGUAGE)},
        // Servers may compress anyway; the body is then decoded under the same cap.
        {"Accept-Encoding", "identity"},
    };
    const Json& referer = field("referer");
    if (referer.is_string() && !referer.get_ref<const std::string&>().empty() && naver_ok(referer))
        headers.emplace_back("Referer", referer.get<std::string>());
    const Json& cut = field("cut");

    Json candidate;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            if (pause)
                pause(RETRY_PAUSE);
            else
                clock().sleep(RETRY_PAUSE);
        }
        try {
            HttpRequest request;
            request.url = url;
            request.headers = headers;
            // Any final status outside 2xx comes back as HttpError.
            // One attempt lasts at most FETCH_TIMEOUT, so that a run overshoots its own limit by
            // no more than two of them.
            HttpResponse response =
                client.open(std::move(request), FETCH_TIMEOUT, {READ_CAP + 1, ERROR_BODY_CAP}, FETCH_TIMEOUT);
            std::string text = page_text(response);
            return Json{{"url", url}, {"status", 200}, {"gz", pack(cut_of(text, cut))}};
        } catch (const Refused& refused) {
            return failed(url, 0, refused.message());
        } catch (const TooBig& too_big) {
            return failed(url, 0, too_big.message());
        } catch (const HttpError& error) {
            candidate = failed(url, error.status(), "HTTP " + std::to_string(error.status()));
        } catch (...) {
            candidate = failed(url, 0, reason(std::current_exception()));
        }
    }
    return candidate;
}

std::string shape(std::string_view text, const Json& cut)
{
    return std::string(cut_of(text, cut));
}

} // namespace collector
