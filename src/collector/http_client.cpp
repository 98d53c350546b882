#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include <curl/curl.h>

#include "collector/collector.hpp"

namespace collector {

namespace {

constexpr int MAX_DISTINCT_TARGETS = 5;
constexpr int MAX_VISITS_OF_ONE = 4;

struct UrlDeleter
{
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

bool iequals(std::string_view a, std::string_view b)
{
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

std::string trimmed(std::string_view text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// State of one transfer, shared with curl's callbacks.
struct Transfer
{
    CURL* handle = nullptr;
    BodyCaps caps;
    HttpResponse response;
    const TlsContext* tls = nullptr;

    std::size_t cap() const
    {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code < 300 ? caps.success : caps.failure;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 100 Continue, say): forget the headers of the last one.
        transfer->response.headers.clear();
        auto first_space = line.find(' ');
        auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
        transfer->response.status_text =
            second_space == std::string_view::npos ? std::string() : trimmed(line.substr(second_space + 1));
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer->response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::size_t cap = transfer->cap();
    std::size_t room = transfer->response.body.size() < cap ? cap - transfer->response.body.size() : 0;
    if (length > room) {
        transfer->response.body.append(data, room);
        transfer->response.truncated = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->response.body.append(data, length);
    return length;
}

// The OpenSSL reason of a TLS failure as Python names it ("WRONG_VERSION_NUMBER").
std::string tls_reason_code(std::string_view message)
{
    auto marker = message.rfind("::");
    std::string_view reason;
    if (marker != std::string_view::npos) {
        reason = message.substr(marker + 2);
    } else if (auto error = message.find("error:"); error != std::string_view::npos) {
        auto last = message.rfind(':');
        reason = message.substr(last + 1);
    }
    std::string code;
    for (char c : reason) {
        if (c == ' ')
            code += '_';
        else if (c >= 'a' && c <= 'z')
            code += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
            code += c;
        else
            break;
    }
    return code;
}

[[noreturn]] void raise_connection_error(CURLcode code, const Transfer& transfer, const char* error_buffer)
{
    using Cause = ConnectionError::Cause;
    std::string message = *error_buffer != '\0' ? error_buffer : curl_easy_strerror(code);
    long os_errno = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_OS_ERRNO, &os_errno);
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw ConnectionError(Cause::timeout, "timed out");
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw ConnectionError(Cause::unresolved, message);
    case CURLE_PEER_FAILED_VERIFICATION:
        throw ConnectionError(Cause::certificate, message);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        if (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED)
            throw ConnectionError(Cause::dropped, message);
        throw ConnectionError(Cause::tls, message, tls_reason_code(message));
    case CURLE_COULDNT_CONNECT:
        if (os_errno == ECONNREFUSED)
            throw ConnectionError(Cause::refused, message);
        if (os_errno == ECONNRESET || os_errno == ECONNABORTED)
            throw ConnectionError(Cause::dropped, message);
        throw ConnectionError(Cause::other, os_errno != 0 ? "[Errno " + std::to_string(os_errno) + "] " +
                                                                platform::error_text(static_cast<int>(os_errno))
                                                          : message);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        throw ConnectionError(Cause::dropped, message);
    default:
        throw ConnectionError(Cause::other, message);
    }
}

// One request on a fresh connection; gives the response whatever its status.
HttpResponse perform(const HttpRequest& request, std::chrono::milliseconds limit, BodyCaps caps, const TlsContext& tls)
{
    HttpHeaders headers = request.headers;
    // Without this curl would send "Expect: 100-continue" for larger bodies and wait for it.
    headers.emplace_back("Expect", "");
    CurlHandle handle(request.url, "http,https", tls, headers);
    auto* curl = static_cast<CURL*>(handle.get());
    char error_buffer[CURL_ERROR_SIZE] = {};

    Transfer transfer;
    transfer.handle = curl;
    transfer.caps = caps;
    transfer.tls = &tls;
    transfer.response.url = request.url;

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // A peer that sends something within each limit keeps the transfer going, however long it
    // takes as a whole.
    auto code = static_cast<CURLcode>(handle.run_within_wait_limit({.per_wait = limit}));
    bool capped = code == CURLE_WRITE_ERROR && transfer.response.truncated;
    if (code != CURLE_OK && !capped)
        raise_connection_error(code, transfer, error_buffer);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

// Percent-encodes spaces, controls and non-ASCII bytes of a redirect target.
std::string quote_target(std::string_view target)
{
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    std::string quoted;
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

// The target resolved against the address that was redirected; nullopt when it cannot be.
std::optional<std::string> resolve_target(const std::string& base, const std::string& target)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
        CURLUE_OK)
        return std::nullopt;
    char* joined = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || joined == nullptr)
        return std::nullopt;
    std::string result(joined);
    curl_free(joined);
    return result;
}

std::string scheme_of(const std::string& address)
{
    auto split = _split(address);
    return split ? split->scheme : std::string();
}

} // namespace

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return value;
    return std::nullopt;
}

bool is_redirect_status(int status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

std::optional<HttpRequest> _NaverRedirect::redirect_request(const HttpRequest& request, HttpResponse&,
                                                            const std::string& target)
{
    if (!naver_ok(target)) {
        auto split = _split(target);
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

std::optional<HttpRequest> _NoRedirect::redirect_request(const HttpRequest&, HttpResponse&, const std::string&)
{
    return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<RedirectPolicy> policy, TlsContext tls) : policy_(std::move(policy)), tls_(tls)
{
}

HttpResponse HttpClient::open(HttpRequest request, std::chrono::milliseconds limit, BodyCaps caps)
{
    std::map<std::string, int> visited;
    while (true) {
        HttpResponse response = perform(request, limit, caps, tls_);
        if (response.status >= 200 && response.status < 300)
            return response;
        auto location = header_value(response.headers, "Location");
        if (!location)
            location = header_value(response.headers, "URI");
        if (!is_redirect_status(response.status) || !location)
            throw HttpError(std::move(response));

        auto target = resolve_target(request.url, quote_target(*location));
        if (!target)
            throw HttpError(std::move(response));
        std::string scheme = scheme_of(*target);
        if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "ftp")
            throw HttpError(std::move(response));

        auto follow = policy_->redirect_request(request, response, *target);
        if (!follow)
            throw HttpError(std::move(response));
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
    return HttpClient(std::make_unique<_NaverRedirect>(), tls_context());
}

HttpClient api_opener()
{
    return HttpClient(std::make_unique<_NoRedirect>(), tls_context());
}

} // namespace collector
