#pragma once

// The client of the alert server's API and its failure kinds.
//
// Unless an operation says otherwise it may be called from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "collector/json_fwd.hpp"

namespace collector {

// A failed exchange with the server; `what()` is the Korean message shown to users.
class ApiError : public Error
{
public:
    ApiError(const std::string& message, int status, bool transient, SourceLocation where = SourceLocation::current());
    std::string_view kind() const noexcept override { return "ApiError"; }
    int status() const noexcept { return status_; }
    bool transient() const noexcept { return transient_; }

private:
    int status_;
    bool transient_;
};

// The server does not know this PC or its credential is unusable: pair again.
class Unpaired : public ApiError
{
public:
    using ApiError::ApiError;
    std::string_view kind() const noexcept override { return "Unpaired"; }
};

// Statuses after which the same request may succeed later.
bool is_transient_status(int status) noexcept;

inline constexpr std::size_t API_SUCCESS_CAP = 8388608;
inline constexpr std::size_t API_ERROR_CAP = 65536;

// Compact UTF-8 JSON bytes of a value.
std::string encode(const Json& value);

// The JSON object the bytes hold (invalid UTF-8 replaced first), or nullopt.
std::optional<Json> as_dict(std::string_view bytes);

// "ZelvanePromoCollector/<VERSION>"
std::string api_user_agent();

// One client bound to one server. Belongs to the thread that built it.
class Api
{
public:
    // Raises the BadValue of check_server when the origin is not allowed.
    Api(std::string_view server, std::optional<std::string> token = std::nullopt);

    const std::string& server() const noexcept { return server_; }

    // POSTs a JSON object (or bytes already made by encode) and gives the reply's object. Raises
    // ApiError or Unpaired and nothing else. Blocks for up to `limit`, per wait and as a whole.
    Json post(std::string_view path, const Json& body, std::chrono::milliseconds limit = std::chrono::seconds(60));
    Json post_bytes(std::string_view path, std::string body,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    std::string server_;
    std::optional<std::string> token_;
    HttpClient client_;
};

} // namespace collector
