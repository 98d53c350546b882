/*
 * Talks to the alert server over HTTP, sending JSON objects by POST and giving back the JSON
 * object of the reply. Api::post encodes its value and hands the bytes to post_bytes, which sends
 * them and sorts the ways an exchange can fail into ApiError or its subclass Unpaired. An error
 * reply arrives as HttpError and goes to raise_for_reply; a request that got no usable answer gets
 * status 0. Callers decide about resending from the status and the transient flag carried by the
 * failure. api_for builds the client from a stored pairing record.
 */
#include "collector/address_policy.hpp"
#include "collector/api.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/http.hpp"
#include "collector/json.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "release_info/release_info.hpp"

namespace collector {

namespace {

constexpr std::string_view UNREADABLE_REPLY = "서버 응답을 읽지 못했습니다(서버가 아닌 다른 화면이 왔습니다)";
constexpr std::string_view RECORD_UNUSABLE = "이 PC의 연결 정보를 읽지 못했습니다. 다시 연결해 주세요.";

// An empty text counts as no text, so the callers' value_or falls back to their own message.
std::optional<std::string> error_text(const Json& reply)
{
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string() && !error->get_ref<const std::string&>().empty())
        return error->get<std::string>();
    return std::nullopt;
}

// Picks the failure kind from the status, then from the body. A 401 means Unpaired when the body
// also has "unpaired" set; without it the 401 reaches the last throw as an ordinary, lasting
// ApiError. A 503 with {"error":"x"} gives ApiError "x", transient.
[[noreturn]] void raise_for_reply(const HttpResponse& response)
{
    int status = response.status;
    // A body that is no JSON object becomes an empty one, so the lookups below find nothing and
    // the fallback texts apply.
    Json reply = as_dict(response.body).value_or(Json::object());
    if (status == 401) {
        auto unpaired = reply.find("unpaired");
        if (unpaired != reply.end() && is_set(*unpaired))
            throw Unpaired(error_text(reply).value_or("연결이 끊겼습니다."), 401, false);
    }
    if (status >= 300 && status <= 399)
        throw ApiError("서버가 다른 주소로 넘기려 해 따라가지 않았습니다(HTTP " + std::to_string(status) + ")", status,
                       false);
    throw ApiError(error_text(reply).value_or("서버 응답 HTTP " + std::to_string(status)), status,
                   is_transient_status(status));
}

} // namespace

ApiError::ApiError(const std::string& message, int status, bool transient, SourceLocation where)
    : Error(message, where), status_(status), transient_(transient)
{
}

bool is_transient_status(int status) noexcept
{
    switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 530:
        return true;
    default:
        // The whole range 520 to 527 counts, while 501 or 404 gives false.
        return status >= 520 && status <= 527;
    }
}

std::string encode(const Json& value)
{
    return json_text(value, JsonForm::compact);
}

std::optional<Json> as_dict(std::string_view bytes)
{
    auto value = parse_json(valid_utf8(bytes));
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

std::string api_user_agent()
{
    return "ZelvanePromoCollector/" + std::string(release_info::VERSION);
}

Api::Api(std::string_view server, std::optional<std::string> token)
    : server_(check_server(server)), token_(std::move(token)), client_(api_opener())
{
}

Json Api::post(std::string_view path, const Json& body, std::chrono::milliseconds limit)
{
    return post_bytes(path, encode(body), limit);
}

Json Api::post_bytes(std::string_view path, std::string body, std::chrono::milliseconds limit)
{
    HttpRequest request;
    request.method = "POST";
    // server_ is a bare origin without a closing slash, so path must begin with one.
    request.url = server_ + std::string(path);
    request.body = std::move(body);
    request.headers = {
        {"Content-Type", "application/json"}, {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},      {"Connection", "close"},
        {"User-Agent", api_user_agent()},     {"X-Collector-Version", std::string(release_info::VERSION)},
    };
    if (token_)
        request.headers.emplace_back("Authorization", "Bearer " + *token_);

    HttpResponse response;
    try {
        // The limit of the endpoint bounds every wait and the exchange as a whole.
        response = client_.open(std::move(request), limit, {API_SUCCESS_CAP, API_ERROR_CAP}, limit);
    } catch (const HttpError& error) {
        // Leaves by throwing, so response is not read below without a value. What it throws is not
        // caught by the handlers that follow.
        raise_for_reply(error.response());
    } catch (const std::bad_alloc&) {
        // Running out of memory must not be reported as a lost connection, which callers would
        // answer by sending again.
        throw;
    } catch (...) {
        // Status 0 stands for "no HTTP status", and transient lets the caller try again.
        throw ApiError("서버에 연결하지 못했습니다(" + reason(std::current_exception()) + ")", 0, true);
    }
    // A body cut at the cap is refused before parsing. Not transient, so it is not asked for
    // again.
    if (response.truncated)
        throw ApiError(std::string(UNREADABLE_REPLY), 200, false);
    auto reply = as_dict(response.body);
    if (!reply)
        throw ApiError(std::string(UNREADABLE_REPLY), 200, false);
    return std::move(*reply);
}

// Whatever fails here, a refused server address or an unusable token, comes out as Unpaired with
// status 0, since pairing again replaces the record. A record without a set "server" uses
// DEFAULT_SERVER.
Api api_for(const Json& record)
{
    try {
        std::string server(DEFAULT_SERVER);
        auto member = record.find("server");
        if (member != record.end() && is_set(*member))
            server = member->is_string() ? member->get<std::string>() : json_text(*member, JsonForm::compact);
        return Api(server, device_token(record));
    } catch (...) {
        throw Unpaired(std::string(RECORD_UNUSABLE), 0, false);
    }
}

} // namespace collector
