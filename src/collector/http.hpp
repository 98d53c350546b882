#pragma once

// The HTTP(S) client that follows redirections only through a policy, and its failure kinds.
//
// Unless an operation says otherwise it may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/failure.hpp"

namespace collector {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (ASCII case-insensitive), or nullopt.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);

struct HttpRequest
{
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse
{
    int status = 0;
    std::string status_text;
    HttpHeaders headers;
    std::string body;       // at most the cap that applied
    bool truncated = false; // more bytes came than the cap allowed; they were dropped unread
    std::string url;        // the address that gave this response
};

// A final response with a status other than 2xx. Carries the response (body read to its cap).
class HttpError : public Error
{
public:
    explicit HttpError(HttpResponse response, SourceLocation where = SourceLocation::current());
    std::string_view kind() const noexcept override { return "HTTPError"; }
    int status() const noexcept { return response_.status; }
    const HttpResponse& response() const noexcept { return response_; }

private:
    HttpResponse response_;
};

// A failure below HTTP: no connection, no TLS, no answer in time, a broken transfer.
class ConnectionError : public Error
{
public:
    enum class Cause {
        timeout,
        unresolved,
        certificate,
        tls,
        refused,
        dropped,
        other,
    };
    ConnectionError(Cause cause, const std::string& message, std::string tls_code = {},
                    SourceLocation where = SourceLocation::current());
    std::string_view kind() const noexcept override { return "URLError"; }
    Cause cause() const noexcept { return cause_; }
    const std::string& tls_code() const noexcept { return tls_code_; }

private:
    Cause cause_;
    std::string tls_code_;
};

// A blog redirection to an address that naver_ok refuses. Never retried.
class Refused : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "Refused"; }
};

// Consulted for every redirection the client meets, with the absolute, percent-encoded target.
class RedirectPolicy
{
public:
    virtual ~RedirectPolicy() = default;
    // The follow-up request, nullopt to stop (the redirect then stands as the final response),
    // or a failure.
    virtual std::optional<HttpRequest> redirect_request(const HttpRequest& request, HttpResponse& response,
                                                        const std::string& target) = 0;
};

// Blog pages: follows only to addresses naver_ok accepts; raises Refused for any other.
class NaverRedirect final : public RedirectPolicy
{
public:
    std::optional<HttpRequest> redirect_request(const HttpRequest& request, HttpResponse& response,
                                                const std::string& target) override;
};

// The server: never follows.
class NoRedirect final : public RedirectPolicy
{
public:
    std::optional<HttpRequest> redirect_request(const HttpRequest& request, HttpResponse& response,
                                                const std::string& target) override;
};

// How much of a body is kept, by the kind of final response.
struct BodyCaps
{
    std::size_t success = SIZE_MAX;
    std::size_t failure = SIZE_MAX;
};

// TLS settings of a client: the system's trust store (POSIX: OpenSSL's default locations, which
// honour SSL_CERT_FILE and SSL_CERT_DIR), host names checked, strict X.509 conformance off.
struct TlsContext
{
    bool x509_strict = false;
};
TlsContext tls_context();

// An HTTP(S) client over the platform's exchange that follows no redirection by itself: each 301, 302, 303, 307
// and 308 with a Location (or URI) header goes through the policy, within 5 distinct targets and
// 4 visits of one. Keeps no cookies, reuses no connection, honours the environment's proxies.
// One object belongs to one thread.
class HttpClient
{
public:
    HttpClient(std::unique_ptr<RedirectPolicy> policy, TlsContext tls);

    // Sends the request; `limit` bounds the connection and every single wait for data, `overall`
    // (when given) the whole exchange, redirections included; both on the program's clock. Gives
    // the 2xx response; raises HttpError for any other final status, ConnectionError below HTTP
    // (a limit passed: timeout), Refused from the policy.
    HttpResponse open(HttpRequest request, std::chrono::milliseconds limit, BodyCaps caps = {},
                      std::optional<std::chrono::milliseconds> overall = std::nullopt);

private:
    std::unique_ptr<RedirectPolicy> policy_;
    TlsContext tls_;
};

HttpClient naver_opener();
HttpClient api_opener();

// A URI reference resolved against an absolute base by the generic syntax's rules (dot segments
// removed, the scheme lower-cased, an empty path of a network address made "/"); nullopt when
// the base has no scheme or an http, https or ftp result has no usable host and port.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// Redirection statuses that the client hands to its policy.
bool is_redirect_status(int status) noexcept;

} // namespace collector
