#pragma once

// HTTP/1.1 on one connection: reading one request, the head of a reply. One request per
// connection: every reply says "Connection: close", as the agent expects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox_server/detail/socket.hpp"
#include "sandbox_server/sandbox_server.hpp"

namespace sandbox_server::detail {

// Equal but for the case of ASCII letters (header names and tokens).
bool same_ascii(std::string_view a, std::string_view b);

struct IncomingRequest
{
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
};

struct ReadOutcome
{
    // Nothing usable came (the peer hung up, timed out or sent a truncated body): no reply at all.
    bool nothing = false;
    IncomingRequest request; // the body is empty when refused
    // When not 0: the request is refused with this status and text, unread beyond its head.
    int refusal = 0;
    std::string refusal_text;
};

// Reads one request: the head (at most 64 KiB), answers "Expect: 100-continue", then a body of
// Content-Length bytes when that is at most `body_cap`.
ReadOutcome read_request(Connection& connection, std::size_t body_cap);

// The request line and headers, without the empty line that ends them; nullopt when malformed.
std::optional<IncomingRequest> parse_head(std::string_view head);

// "HTTP/1.1 <status> <reason>", the headers, Content-Length, "Connection: close", the empty line.
std::string reply_head(int status, const Headers& headers, std::size_t content_length);

} // namespace sandbox_server::detail
