#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <windows.h>

#include <winhttp.h>

#include "platform/detail/http_text.hpp"
#include "platform/detail/win_proxy.hpp"
#include "platform/detail/win_text.hpp"
#include "platform/http_exchange.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The longest single wait for WinHTTP, so that the caller's clock (a test's virtual one) is read
// often enough.
constexpr std::chrono::milliseconds WAIT_SLICE{50};
constexpr DWORD READ_PIECE = 65536;

struct InternetCloser
{
    void operator()(HINTERNET handle) const noexcept { WinHttpCloseHandle(handle); }
};
using OwnedInternet = std::unique_ptr<void, InternetCloser>;

// What WinHTTP's threads tell the waiting thread.
struct Event
{
    DWORD status = 0;
    DWORD length = 0; // bytes read or available
    DWORD error = 0;  // of a REQUEST_ERROR
};

struct Channel
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> events;
    DWORD secure_flags = 0;
    bool activity = false; // anything at all came since the last look: a wait has not stalled
};

// The callback's context is a share of the channel of its own, dropped at HANDLE_CLOSING (the last
// call WinHTTP makes for a handle): a closed exchange never waits for WinHTTP's threads.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length)
{
    auto* share = reinterpret_cast<std::shared_ptr<Channel>*>(context);
    if (share == nullptr)
        return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete share;
        return;
    }
    Channel* channel = share->get();
    std::lock_guard lock(channel->mutex);
    channel->activity = true;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (information != nullptr && length >= sizeof(DWORD))
            channel->secure_flags |= *static_cast<DWORD*>(information);
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        channel->events.push_back({status, 0, 0});
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        channel->events.push_back({status, information != nullptr ? *static_cast<DWORD*>(information) : 0, 0});
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        channel->events.push_back({status, length, 0});
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD error = information != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError : 0;
        channel->events.push_back({status, 0, error});
        break;
    }
    default:
        break; // progress notes (resolving, connecting, receiving): activity only
    }
    channel->changed.notify_all();
}

// The text of a WinHTTP or system error code, in English when the system has it.
std::string code_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = code >= 12000 && code < 13000 ? GetModuleHandleW(L"winhttp.dll") : nullptr;
    flags |= module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    DWORD size = FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (size > 0 && buffer != nullptr) {
        text = narrow(std::wstring_view(buffer, size));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buffer != nullptr)
        LocalFree(buffer);
    return "[WinError " + std::to_string(code) + "] " + (text.empty() ? "WinHTTP error" : text);
}

[[noreturn]] void fail(DWORD code, DWORD secure_flags)
{
    HttpFailureClass kind = winhttp_failure_class(code, secure_flags);
    if (kind == HttpFailureClass::timeout)
        throw HttpFailure(kind, static_cast<long>(code), "timed out");
    throw HttpFailure(kind, static_cast<long>(code), code_text(code));
}

[[noreturn]] void fail_now(DWORD secure_flags = 0)
{
    fail(GetLastError(), secure_flags);
}

std::string lowered(std::string text)
{
    for (char& c : text)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what)
{
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    text.resize(size / sizeof(wchar_t));
    return text;
}

// WinHTTP gives the bytes of a head as text of a code page (Latin-1; Wine: the ANSI page, 1252 in a
// fresh prefix); the bytes come back as they were sent, so that a Location in UTF-8 stays UTF-8.
std::string head_bytes(std::wstring_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text) {
        if (c < 0x100) {
            bytes += static_cast<char>(c);
            continue;
        }
        char out[8] = {};
        int made = WideCharToMultiByte(1252, 0, &c, 1, out, sizeof out, nullptr, nullptr);
        if (made != 1)
            made = WideCharToMultiByte(CP_ACP, 0, &c, 1, out, sizeof out, nullptr, nullptr);
        if (made > 0)
            bytes.append(out, static_cast<std::size_t>(made));
        else
            bytes += '?';
    }
    return bytes;
}

HttpHead read_head(HINTERNET request)
{
    HttpHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        fail_now();
    head.status = static_cast<int>(status);
    if (auto text = query_text(request, WINHTTP_QUERY_STATUS_TEXT))
        head.status_text = trimmed_head_text(head_bytes(*text));
    if (auto raw = query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        std::string all = head_bytes(*raw);
        std::size_t start = all.find("\r\n"); // the status line comes first
        while (start != std::string::npos && start < all.size()) {
            start += 2;
            auto end = all.find("\r\n", start);
            std::string_view line(all.data() + start, (end == std::string::npos ? all.size() : end) - start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                head.headers.emplace_back(trimmed_head_text(line.substr(0, colon)),
                                          trimmed_head_text(line.substr(colon + 1)));
            start = end;
        }
    }
    return head;
}

// Where a request goes, as WinHTTP wants it.
struct Target
{
    std::string scheme; // lower case
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring object; // path and query
    bool secure = false;
};

// The length a head announces for its body; none under a Transfer-Encoding, which overrides any
// Content-Length beside it.
std::optional<std::uint64_t> announced_length(const HttpHead& head)
{
    bool encoded = std::any_of(head.headers.begin(), head.headers.end(),
                               [](const auto& header) { return lowered(header.first) == "transfer-encoding"; });
    std::optional<std::uint64_t> announced;
    for (const auto& [name, value] : head.headers)
        if (!encoded && lowered(name) == "content-length" && !value.empty() &&
            value.find_first_not_of("0123456789") == std::string::npos && value.size() < 19)
            announced = std::stoull(value);
    return announced;
}

// A body that ends before its announced length is a broken connection (WinHTTP says only that
// nothing more came).
void check_whole(const HttpExchangeResult& result, std::optional<std::uint64_t> announced)
{
    if (announced && result.body_size < *announced)
        throw HttpFailure(HttpFailureClass::dropped, ERROR_WINHTTP_CONNECTION_ERROR,
                          "the connection ended before the whole body");
}

// One exchange: the handles, the callback's channel and the caller's limits.
class Exchange
{
public:
    explicit Exchange(const HttpExchangeRequest& request) : request_(request), channel_(std::make_shared<Channel>()) {}

    ~Exchange()
    {
        if (!shared_)
            delete share_; // WinHTTP never took it
    }

    HttpExchangeResult run();

private:
    SteadyTime now() const { return request_.now ? request_.now() : std::chrono::steady_clock::now(); }
    Event wait_for_event();
    Target crack_url() const;
    void open(const Target& target);
    void add_headers();
    void send();
    void read_body(HttpExchangeResult& result, std::size_t cap);
    DWORD wait_for_data();
    DWORD read_data(std::string& piece, DWORD size);

    const HttpExchangeRequest& request_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<Channel>* share_ = new std::shared_ptr<Channel>(channel_);
    bool shared_ = false; // WinHTTP holds share_ and drops it at HANDLE_CLOSING
    OwnedInternet session_;
    OwnedInternet connection_;
    OwnedInternet handle_;
    SteadyTime last_ready_{};
};

// The next completion, within the per-wait limit and the deadline on the caller's clock. Any
// note from WinHTTP (bytes received included) counts as readiness.
Event Exchange::wait_for_event()
{
    while (true) {
        std::optional<Event> event;
        {
            std::unique_lock lock(channel_->mutex);
            channel_->changed.wait_for(lock, WAIT_SLICE, [this] { return !channel_->events.empty(); });
            bool moved = channel_->activity;
            channel_->activity = false;
            if (moved)
                last_ready_ = now();
            if (!channel_->events.empty()) {
                event = channel_->events.front();
                channel_->events.pop_front();
                if (event->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
                    fail(event->error, channel_->secure_flags);
            }
        }
        // The deadline holds however steadily the peer sends.
        auto at = now();
        if ((request_.deadline && at > *request_.deadline) || at - last_ready_ >= request_.per_wait)
            throw HttpFailure(HttpFailureClass::timeout, ERROR_WINHTTP_TIMEOUT, "timed out");
        if (event)
            return *event;
    }
}

Target Exchange::crack_url() const
{
    std::wstring url = widen(request_.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        fail_now();
    Target target;
    target.scheme = lowered(narrow(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)));
    if (std::find(request_.schemes.begin(), request_.schemes.end(), target.scheme) == request_.schemes.end() ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
        throw HttpFailure(HttpFailureClass::other, 0, "Protocol \"" + target.scheme + "\" not supported or disabled");
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment stays with the client.
    target.object += extra.substr(0, extra.find(L'#'));
    if (target.object.empty())
        target.object = L"/";
    return target;
}

// The session, connection and request handles, with our callback and without WinHTTP's own
// redirects, cookies, keep-alive and time limits.
void Exchange::open(const Target& target)
{
    // Only a session-level named proxy as host:port is honoured everywhere (Wine included).
    auto proxy = user_proxy(target.scheme);
    std::wstring proxy_name = proxy ? widen(proxy->proxy) : std::wstring();
    std::wstring proxy_bypass = proxy ? widen(proxy->bypass) : std::wstring();
    session_.reset(WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME,
                               proxy && !proxy_bypass.empty() ? proxy_bypass.c_str() : WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
    if (!session_)
        fail_now();
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    connection_.reset(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
    if (!connection_)
        fail_now();
    std::wstring method = widen(request_.method);
    handle_.reset(WinHttpOpenRequest(connection_.get(), method.c_str(), target.object.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle_)
        fail_now();
    HINTERNET request = handle_.get();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(share_);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
        fail_now();
    shared_ = true;
    if (WinHttpSetStatusCallback(request, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
        fail_now();
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Our own waits bound everything; WinHTTP's limits stay out of their way.
    WinHttpSetTimeouts(request, 0, -1, -1, -1);
    DWORD endless = INFINITE;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &endless, sizeof endless);
}

void Exchange::add_headers()
{
    std::wstring headers;
    for (const auto& [name, value] : request_.headers) {
        // WinHTTP counts the body itself.
        if (lowered(name) == "content-length")
            continue;
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(handle_.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        fail_now();
}

// Sends the request with its body and waits until the head of the response is there.
void Exchange::send()
{
    HINTERNET request = handle_.get();
    last_ready_ = now();
    auto body_size = static_cast<DWORD>(request_.body.size());
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body_size > 0 ? const_cast<char*>(request_.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            body_size, body_size, reinterpret_cast<DWORD_PTR>(share_)))
        fail_now();
    wait_for_event(); // SENDREQUEST_COMPLETE
    if (!WinHttpReceiveResponse(request, nullptr))
        fail_now();
    wait_for_event(); // HEADERS_AVAILABLE
}

// How many body bytes have come and can be read at once; 0 at the end of the body.
DWORD Exchange::wait_for_data()
{
    while (true) {
        // Asks what has come first: a read of more than that would wait inside WinHTTP (Wine
        // fills the whole buffer on the calling thread), out of reach of our limits.
        if (!WinHttpQueryDataAvailable(handle_.get(), nullptr))
            fail_now();
        Event available = wait_for_event();
        if (available.status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)
            return available.length;
    }
}

// Reads up to `size` bytes into the front of `piece`; 0 at the end of the body.
DWORD Exchange::read_data(std::string& piece, DWORD size)
{
    if (!WinHttpReadData(handle_.get(), piece.data(), size, nullptr))
        fail_now();
    Event event = wait_for_event();
    while (event.status != WINHTTP_CALLBACK_STATUS_READ_COMPLETE)
        event = wait_for_event();
    return event.length;
}

void Exchange::read_body(HttpExchangeResult& result, std::size_t cap)
{
    std::optional<std::uint64_t> announced = announced_length(result.head);
    std::string piece(READ_PIECE, '\0');
    while (!announced || result.body_size < *announced) {
        DWORD available = wait_for_data();
        if (available == 0) {
            check_whole(result, announced);
            return;
        }
        std::size_t taken = static_cast<std::size_t>(result.body_size);
        std::size_t room = taken < cap ? cap - taken : 0;
        // Never more than one byte past the cap is read, nor past the announced length (what
        // follows it is no part of this body).
        std::size_t most = room == SIZE_MAX ? room : room + 1;
        if (announced)
            most = std::min<std::uint64_t>(most, *announced - result.body_size);
        if (most == 0)
            return;
        DWORD got = read_data(piece, static_cast<DWORD>(std::min<std::size_t>({READ_PIECE, most, available})));
        if (got == 0) {
            check_whole(result, announced);
            return;
        }
        std::size_t keep = std::min<std::size_t>(got, room);
        if (keep > 0) {
            if (request_.on_body)
                request_.on_body(std::string_view(piece.data(), keep));
            else
                result.body.append(piece.data(), keep);
            result.body_size += keep;
        }
        if (got > room) {
            result.truncated = true;
            return;
        }
    }
}

HttpExchangeResult Exchange::run()
{
    open(crack_url());
    add_headers();
    send();

    HttpExchangeResult result;
    result.head = read_head(handle_.get());
    std::optional<std::size_t> cap = SIZE_MAX;
    if (request_.on_head)
        cap = request_.on_head(result.head);
    if (!cap) {
        result.stopped = true;
        return result;
    }
    if (request_.method != "HEAD")
        read_body(result, *cap);
    return result;
}

} // namespace

bool http_has_strict_x509() noexcept
{
    return false;
}

HttpExchangeResult http_exchange(const HttpExchangeRequest& request)
{
    Exchange exchange(request);
    return exchange.run();
}

} // namespace platform
