#pragma once

// One HTTP(S) request and its response, on a fresh connection, through the system's HTTP stack
// (Windows: WinHTTP with the system trust store and the user's proxy; POSIX: libcurl over OpenSSL
// with OpenSSL's default trust locations and the environment's proxy variables).
//
// The exchange follows no redirection, asks for and undoes no compression, keeps no connection and
// no cookie, and sends the request's own headers and nothing else beyond what HTTP/1.1 needs (Host,
// Content-Length). Redirect loops, address rules and what a status means belong to the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// What kind of failure ended an exchange below HTTP.
enum class HttpFailureClass {
    timeout,     // a wait or the whole exchange went past its limit
    unresolved,  // the host (or the proxy) has no address
    certificate, // the peer's certificate was not accepted
    tls,         // any other failure of the secure channel
    refused,     // the connection was refused
    dropped,     // an established or starting connection broke (reset, aborted, closed without reply)
    other,
};

// A failed exchange. what() is the library's own text; `code` is the library's or the OS's number
// for it (CURLcode, errno, WinHTTP or Winsock code), 0 when there is none.
class HttpFailure : public std::runtime_error
{
public:
    HttpFailure(HttpFailureClass kind, long code, const std::string& text, std::string tls_reason = {});
    HttpFailureClass failure_class() const noexcept { return kind_; }
    long code() const noexcept { return code_; }
    // The TLS library's short reason ("WRONG_VERSION_NUMBER") of a tls failure, or empty.
    const std::string& tls_reason() const noexcept { return tls_reason_; }

private:
    HttpFailureClass kind_;
    long code_;
    std::string tls_reason_;
};

// The head of the final response (interim 1xx answers are skipped).
struct HttpHead
{
    int status = 0;
    std::string status_text;
    HttpFields headers;
};

struct HttpExchangeRequest
{
    std::string method = "GET";
    std::string url; // absolute
    HttpFields headers;
    std::string body; // sent with its Content-Length when the method is not GET or HEAD, or it is not empty
    // Schemes the address may have, lower case ("http", "https"); any other fails as `other`.
    std::vector<std::string> schemes{"https"};
    // Strict X.509 conformance of the peer's chain, where the TLS library has such a switch.
    bool strict_x509 = false;

    // Every single wait (for the connection, a byte of any part of the reply, or room to send)
    // ends after `per_wait`; the whole exchange ends at `deadline`. Both are measured with `now`
    // (the steady clock when empty), read at least every few tens of milliseconds.
    std::chrono::milliseconds per_wait{30000};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::function<std::chrono::steady_clock::time_point()> now;

    // Called once with the final head, before any body is read: the most body bytes to take, or
    // nullopt to end the exchange there. Empty: no cap.
    std::function<std::optional<std::size_t>(const HttpHead&)> on_head;
    // Takes the body piece by piece; empty: the body is kept in the result. An exception thrown
    // here ends the exchange and leaves http_exchange unchanged.
    std::function<void(std::string_view)> on_body;
};

struct HttpExchangeResult
{
    HttpHead head;
    std::string body;            // the body taken, when the request had no on_body
    std::uint64_t body_size = 0; // bytes taken, never more than the cap
    bool truncated = false;      // a byte beyond the cap came; nothing after it was read
    bool stopped = false;        // on_head ended the exchange before the body
};

// Whether strict_x509 has an effect here (OpenSSL's switch; the Windows store has none).
bool http_has_strict_x509() noexcept;

// Runs the exchange on the calling thread. Throws HttpFailure, or what on_head / on_body threw.
HttpExchangeResult http_exchange(const HttpExchangeRequest& request);

// The failure class of a WinHTTP or Winsock error code; `secure_flags` are the flags of a
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE seen before it (0 when none).
HttpFailureClass winhttp_failure_class(unsigned long code, unsigned long secure_flags) noexcept;

} // namespace platform
