#include <map>

#include "collector/address_policy.hpp"
#include "collector/clock.hpp"
#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "platform/http_exchange.hpp"

namespace collector {

namespace {

constexpr int MAX_DISTINCT_TARGETS = 5;
constexpr int MAX_VISITS_OF_ONE = 4;

bool iequals(std::string_view a, std::string_view b)
{
    // Only A to Z are folded, so the result does not depend on the locale; bytes outside ASCII
    // must be identical.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

ConnectionError::Cause cause_of(platform::HttpFailureClass kind)
{
    using Cause = ConnectionError::Cause;
    using Class = platform::HttpFailureClass;
    // There is no default label, so a compiler can warn when a new failure class is left out here.
    switch (kind) {
    case Class::timeout:
        return Cause::timeout;
    case Class::unresolved:
        return Cause::unresolved;
    case Class::certificate:
        return Cause::certificate;
    case Class::tls:
        return Cause::tls;
    case Class::refused:
        return Cause::refused;
    case Class::dropped:
        return Cause::dropped;
    case Class::other:
        break;
    }
    return Cause::other;
}

// One request on a fresh connection; gives the response whatever its status.
HttpResponse perform(const HttpRequest& request, std::chrono::milliseconds limit,
                     std::optional<std::chrono::steady_clock::time_point> deadline, BodyCaps caps,
                     const TlsContext& tls)
{
    platform::HttpExchangeRequest exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    exchange.headers = request.headers;
    exchange.body = request.body;
    exchange.schemes = {"http", "https"};
    exchange.strict_x509 = tls.x509_strict;
    // Each wait and the whole exchange on the program's clock: a peer that drips a byte within
    // each wait is still ended at the deadline.
    exchange.per_wait = limit;
    exchange.deadline = deadline;
    exchange.now = [] { return clock().monotonic_now(); };
    // The body cap is picked once the status is known: a 2xx body may use caps.success, while
    // redirects and errors get caps.failure.
    exchange.on_head = [caps](const platform::HttpHead& head) -> std::optional<std::size_t> {
        return head.status >= 200 && head.status < 300 ? caps.success : caps.failure;
    };

    platform::HttpExchangeResult result;
    try {
        result = platform::http_exchange(exchange);
    } catch (const platform::HttpFailure& failure) {
        throw ConnectionError(cause_of(failure.failure_class()), failure.what(), failure.tls_reason());
    }
    HttpResponse response;
    response.status = result.head.status;
    response.status_text = std::move(result.head.status_text);
    response.headers = std::move(result.head.headers);
    response.body = std::move(result.body);
    response.truncated = result.truncated;
    response.url = request.url;
    return response;
}

// Percent-encodes spaces, controls and non-ASCII bytes of a redirect target.
std::string quote_target(std::string_view target)
{
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string quoted;
    // The bytes are read as unsigned, since a negative char would give a wrong index into
    // HEX_DIGITS. '%' itself is kept, so a target that is already encoded is not encoded twice:
    // "/a b%20c" becomes "/a%20b%20c".
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7F) {
            quoted += '%';
            quoted += HEX_DIGITS[c >> 4];
            quoted += HEX_DIGITS[c & 0xF];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted;
}

std::string scheme_of(const std::string& address)
{
    auto split = split_address(address);
    return split ? split->scheme : std::string();
}

} // namespace

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name)
{
    // The first header of that name wins when it is repeated.
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return std::nullopt;
}

bool is_redirect_status(int status) noexcept
{
    // Other 3xx codes, such as 304, are not followed, and open throws them as HttpError.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The base class is initialised before response_, so the message is built from the response before
// it is moved away.
HttpError::HttpError(HttpResponse response, SourceLocation where)
    : Error("HTTP Error " + std::to_string(response.status) + ": " + response.status_text, where),
      response_(std::move(response))
{
}

ConnectionError::ConnectionError(Cause cause, const std::string& message, std::string tls_code, SourceLocation where)
    : Error(message, where), cause_(cause), tls_code_(std::move(tls_code))
{
}

TlsContext tls_context()
{
    return {};
}

std::optional<HttpRequest> NaverRedirect::redirect_request(const HttpRequest& request, HttpResponse&,
                                                           const std::string& target)
{
    if (!naver_ok(target)) {
        auto split = split_address(target);
        std::string host = split && !split->host.empty() ? split->host : "?";
        throw Refused("허용 밖 주소로 넘어가려 해 멈춤(" + host + ")");
    }
    HttpRequest follow;
    follow.method = request.method == "HEAD" ? "HEAD" : "GET";
    follow.url = target;
    for (const auto& header : request.headers)
        if (!iequals(header.first, "Content-Length") && !iequals(header.first, "Content-Type"))
            follow.headers.push_back(header);
    return follow;
}

std::optional<HttpRequest> NoRedirect::redirect_request(const HttpRequest&, HttpResponse&, const std::string&)
{
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<RedirectPolicy> policy, TlsContext tls) : policy_(std::move(policy)), tls_(tls)
{
}

HttpResponse HttpClient::open(HttpRequest request, std::chrono::milliseconds limit, BodyCaps caps,
                              std::optional<std::chrono::milliseconds> overall)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The deadline is fixed once, before the loop, so all hops share it; `limit` applies afresh to
    // each wait. It must come from the same clock that perform passes to the exchange.
    if (overall)
        deadline = clock().monotonic_now() + *overall;
    std::map<std::string, int> visited;
    while (true) {
        HttpResponse response = perform(request, limit, deadline, caps, tls_);
        if (response.status >= 200 && response.status < 300)
            return response;
        auto location = header_value(response.headers, "Location");
        if (!location)
            location = header_value(response.headers, "URI");
        if (!is_redirect_status(response.status) || !location)
            throw HttpError(std::move(response));

        // A relative Location is resolved against the address of the current hop, not the first
        // one.
        auto target = resolve_reference(request.url, quote_target(*location));
        if (!target)
            throw HttpError(std::move(response));
        std::string scheme = scheme_of(*target);
        if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "ftp")
            throw HttpError(std::move(response));

        // The policy is asked before the loop limits are checked, so a forbidden target gives
        // Refused even when the limits are used up.
        auto follow = policy_->redirect_request(request, response, *target);
        if (!follow)
            throw HttpError(std::move(response));
        // Only redirect targets are counted, not the first address. A page that redirects to
        // itself is followed four times and the fifth redirect throws; once five different targets
        // are recorded, any further redirect throws, even to one of those five.
        auto seen = visited.find(*target);
        if ((seen != visited.end() && seen->second >= MAX_VISITS_OF_ONE) ||
            static_cast<int>(visited.size()) >= MAX_DISTINCT_TARGETS)
            throw HttpError(std::move(response));
        ++visited[*target];
        request = std::move(*follow);
    }
}

HttpClient naver_opener()
{
    return HttpClient(std::make_unique<NaverRedirect>(), tls_context());
}

HttpClient api_opener()
{
    return HttpClient(std::make_unique<NoRedirect>(), tls_context());
}

} // namespace collector
