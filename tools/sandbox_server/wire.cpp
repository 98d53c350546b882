/*
 * Reads one HTTP/1.x request from a connection and builds the head of the reply. read_request
 * collects bytes up to the blank line, has parse_head split them, checks the body length against
 * the caller's cap and then reads the body. Its outcome is a filled request, a refusal with a
 * status and text, or the nothing flag when the connection yields no more or can't be written.
 */
#include "sandbox_server/detail/wire.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sandbox_server::detail {

namespace {

// Compared before each read, so the buffer can pass it by one piece: up to 65536 + 16384 = 81920
// bytes, including body bytes that came along.
constexpr std::size_t HEAD_CAP = 65536;
constexpr std::chrono::milliseconds READ_LIMIT{15000};

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_token_char(char c)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
}

std::string_view reason_phrase(int status)
{
    static constexpr std::pair<int, std::string_view> PHRASES[] = {
        {100, "Continue"},
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {415, "Unsupported Media Type"},
        {425, "Too Early"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, phrase] : PHRASES)
        if (code == status)
            return phrase;
    return "Status"; // clients read the number, not the phrase
}

} // namespace

// Expects the head without its closing blank line. One malformed line rejects the whole head,
// while repeated field names are kept as separate entries in the order they came.
std::optional<IncomingRequest> parse_head(std::string_view head)
{
    IncomingRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t first = line.find(' ');
    // Exactly two spaces are allowed. In "GET / HTTP/1.1" they sit at 3 and 5, so the target is
    // "/" and the version starts at 6.
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (request.method.empty() || request.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return std::nullopt;
    for (char c : request.method)
        if (!is_token_char(c))
            return std::nullopt;

    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        std::size_t colon = field.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return std::nullopt;
        std::string_view name = field.substr(0, colon);
        // A space is not a token character, so "Host : x" and folded lines that begin with a space
        // are refused.
        for (char c : name)
            if (!is_token_char(c))
                return std::nullopt;
        request.headers.emplace_back(std::string(name), std::string(trim(field.substr(colon + 1))));
    }
    return request;
}

ReadOutcome read_request(Connection& connection, std::size_t body_cap)
{
    ReadOutcome outcome;
    std::string buffer;
    std::size_t head_end = std::string::npos;
    char piece[16384];
    while (head_end == std::string::npos) {
        if (buffer.size() > HEAD_CAP) {
            outcome.refusal = 431;
            outcome.refusal_text = "요청 머리가 너무 깁니다.";
            return outcome;
        }
        std::ptrdiff_t got = connection.read_some(piece, sizeof piece, READ_LIMIT);
        // Applies even when part of the head has arrived: a cut-off request gets the nothing flag,
        // not a refusal.
        if (got <= 0) {
            outcome.nothing = true;
            return outcome;
        }
        // The blank line may be split between two reads, so the search steps back three bytes.
        // With 100 bytes held it starts at 97, without scanning the older ones again.
        std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer.append(piece, static_cast<std::size_t>(got));
        head_end = buffer.find("\r\n\r\n", from);
    }

    auto parsed = parse_head(std::string_view(buffer).substr(0, head_end));
    if (!parsed) {
        outcome.refusal = 400;
        outcome.refusal_text = "HTTP 요청을 알아보지 못했습니다.";
        return outcome;
    }
    outcome.request = std::move(*parsed);
    const Headers& headers = outcome.request.headers;

    // Stays empty until a Content-Length is seen, which tells a missing field from an explicit 0
    // when a second one is compared.
    std::optional<std::size_t> length;
    bool expect_continue = false;
    for (const auto& [name, value] : headers) {
        if (same_ascii(name, "Transfer-Encoding")) {
            outcome.refusal = 501;
            outcome.refusal_text = "Content-Length 없는 본문은 받지 않습니다.";
            return outcome;
        }
        if (same_ascii(name, "Expect") && same_ascii(value, "100-continue"))
            expect_continue = true;
        if (!same_ascii(name, "Content-Length"))
            continue;
        std::size_t value_length = 0;
        // Fifteen digits at most keep an accepted value far below the 64-bit limit. For longer or
        // non-digit values the sum is meaningless, but digits is already false and the value is
        // refused.
        bool digits = !value.empty() && value.size() <= 15;
        for (char c : value) {
            digits = digits && c >= '0' && c <= '9';
            value_length = value_length * 10 + static_cast<std::size_t>(c - '0');
        }
        // Repeated fields pass if they agree, as with 42 and 42. Differing ones would leave the
        // end of the body in doubt.
        if (!digits || (length && *length != value_length)) {
            outcome.refusal = 400;
            outcome.refusal_text = "Content-Length가 올바르지 않습니다.";
            return outcome;
        }
        length = value_length;
    }
    std::size_t wanted = length.value_or(0);
    // Comes before the 100 Continue below, so a client that waits for it learns of the refusal
    // without sending the body.
    if (wanted > body_cap) {
        outcome.refusal = 413;
        outcome.refusal_text = "올린 내용이 너무 큽니다.";
        return outcome;
    }
    if (expect_continue && wanted > 0 && !connection.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
        outcome.nothing = true;
        return outcome;
    }

    std::string& body = outcome.request.body;
    // The reads above may have run past the blank line, so the body starts with those bytes. The 4
    // skips "\r\n\r\n", and bytes beyond the declared length are dropped.
    body = buffer.substr(head_end + 4, wanted);
    body.reserve(wanted);
    while (body.size() < wanted) {
        // Asking for no more than what is missing keeps the body at exactly the declared length.
        // With 20000 bytes wanted and 5000 held, it asks for 15000.
        std::size_t want = std::min(sizeof piece, wanted - body.size());
        std::ptrdiff_t got = connection.read_some(piece, want, READ_LIMIT);
        if (got <= 0) {
            outcome.nothing = true;
            return outcome;
        }
        body.append(piece, static_cast<std::size_t>(got));
    }
    return outcome;
}

// Ends with the blank line, so the body can follow directly. Content-Length and Connection are
// added here, and passing them in headers as well would send them twice.
std::string reply_head(int status, const Headers& headers, std::size_t content_length)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
    return head;
}

// Field names ignore case in HTTP. Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97),
// so the result doesn't depend on the locale and other bytes must match exactly.
bool same_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

} // namespace sandbox_server::detail
