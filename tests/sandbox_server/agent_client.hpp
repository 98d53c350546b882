#pragma once

// Talks to the sandbox server the way the agent does: POST of compact JSON with the agent's
// headers, over loopback, one connection per request. Also packs pages as the agent must.

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "sandbox_server/sandbox_server.hpp"

namespace sandbox_test {

using sandbox_server::Json;

struct Exchange
{
    httplib::Error error = httplib::Error::Success; // not Success: no (complete) reply came
    int status = 0;
    std::string body;
    std::optional<Json> json; // the body parsed, when it is JSON
    httplib::Headers headers;

    // The reply's `error` text, or empty.
    std::string error_text() const;
};

class AgentClient
{
public:
    explicit AgentClient(const sandbox_server::SandboxServer& server, std::string token = {});

    // The agent's own headers; `token` (when not empty) as the bearer token.
    Exchange post(const std::string& path, const Json& body);
    Exchange post_bytes(const std::string& path, const std::string& body, const httplib::Headers& headers,
                        const std::string& content_type = "application/json");

    httplib::Client& http() { return client_; }
    void set_token(std::string token) { token_ = std::move(token); }

private:
    httplib::Client client_;
    std::string token_;
};

Exchange exchange_of(const httplib::Result& result);

// The agent's headers for a request.
httplib::Headers agent_headers(const std::string& token);

// gzip (one member, level 6) and standard base64, made here with zlib and OpenSSL directly so that
// the server's unpacking is checked against an independent packer.
std::string pack(std::string_view text);
std::string gzip(std::string_view bytes);
std::string base64(std::string_view bytes);

// Task results of both shapes, keys in the agent's order.
// The body of a pairing request.
Json pair_body(const std::string& code, const std::string& label = "사무실 PC");

Json read_result(const std::string& url, std::string_view text);
Json failed_result(const std::string& url, int status, const std::string& error);

} // namespace sandbox_test
