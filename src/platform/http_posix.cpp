/*
 * Runs one HTTP exchange over libcurl's multi interface, on the calling thread. http_exchange sets
 * up a new easy handle, run_within_limits drives it in short polls against the request's own
 * clock, and curl calls back into on_header and on_body, which record what they see in one shared
 * Transfer. The callbacks end a transfer early by returning an error to curl, so outcome looks at
 * the Transfer before it takes curl's code for a failure. The header list, the strict flag, the
 * error buffer, the Transfer and the request's body are held by curl as plain pointers and must
 * stay alive while the transfer runs.
 */
#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/detail/http_text.hpp"
#include "platform/http_exchange.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The longest single wait for the sockets, so that a clock other than the wall clock (a test's
// virtual one, moved by another thread) is read often enough.
constexpr std::chrono::milliseconds POLL_SLICE{50};

void global_init()
{
    static std::once_flag once;
    // Exchanges may start on several threads at once; call_once lets one of them initialise curl
    // while the others wait.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The three deleters let unique_ptr free curl's objects on every way out, exceptions included.
struct CurlDeleter
{
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter
{
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct MultiDeleter
{
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// Called by curl with its SSL_CTX before the handshake. Gives the context a new store with
// OpenSSL's default trust locations; any result but CURLE_OK ends the connection attempt.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user)
{
    const bool strict = *static_cast<const bool*>(user);
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return CURLE_OUT_OF_MEMORY;
    X509_STORE_set_default_paths(store);
    // Loading the default locations can leave entries in this thread's OpenSSL error queue, which
    // a later TLS call could take for its own failure.
    ERR_clear_error();
    X509_VERIFY_PARAM* params = X509_STORE_get0_param(store);
    if (strict)
        X509_VERIFY_PARAM_set_flags(params, X509_V_FLAG_X509_STRICT);
    else
        X509_VERIFY_PARAM_clear_flags(params, X509_V_FLAG_X509_STRICT);
    // The context takes ownership of the store and frees the one it had, so the store is not freed
    // here.
    SSL_CTX_set_cert_store(context, store);
    return CURLE_OK;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer
{
    CURL* handle = nullptr;
    const HttpExchangeRequest* request = nullptr;
    // result.body_size is also on_body's running count against the cap.
    HttpExchangeResult result;
    HttpHead head; // the head being read
    // Empty means no cap here: when on_head itself answers nullopt, on_header stops the transfer
    // before a body byte could be measured against it.
    std::optional<std::size_t> cap;
    // Set at the blank line that ends a head other than a 1xx one; outcome fills in the head
    // itself when this stayed false.
    bool head_done = false;
    std::exception_ptr raised; // thrown by on_head or on_body, raised again after the transfer
};

// Curl hands over one complete header line per call, the status line and the closing blank line
// included. Returning anything but the line's length makes curl end the transfer with
// CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 100 Continue, say): forget the headers of the last one.
        transfer->head = {};
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        transfer->head.status = static_cast<int>(status);
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text starts at 13.
        // "HTTP/1.1 200" has no second space and gives an empty text.
        auto first_space = line.find(' ');
        auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
        transfer->head.status_text =
            second_space == std::string_view::npos ? std::string() : trimmed_head_text(line.substr(second_space + 1));
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // An interim head is dropped without asking on_head; the next status line resets
        // transfer->head.
        if (transfer->head.status >= 100 && transfer->head.status < 200)
            return line.size();
        // The final head is complete: the caller decides before any body is read.
        transfer->head_done = true;
        transfer->result.head = transfer->head;
        if (transfer->request->on_head) {
            try {
                transfer->cap = transfer->request->on_head(transfer->result.head);
                if (!transfer->cap) {
                    transfer->result.stopped = true;
                    // `stopped` lets outcome tell this chosen end from a real write error.
                    return 0;
                }
            } catch (...) {
                // An exception must not unwind through curl's C frames, so it is parked here and
                // outcome throws it again.
                transfer->raised = std::current_exception();
                return 0;
            }
        }
        return line.size();
    }
    // Only the first colon splits, so a value such as "10:20:30" stays whole. A line without a
    // colon is skipped, and repeated names stay separate entries in the order they came.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer->head.headers.emplace_back(trimmed_head_text(line.substr(0, colon)),
                                            trimmed_head_text(line.substr(colon + 1)));
    return line.size();
}

// Takes body bytes up to the cap. With a cap of 10 and 8 bytes taken, a piece of 5 finds room for
// 2: those 2 are kept, the result is marked truncated and the transfer ends.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    auto& result = transfer->result;
    std::size_t taken = static_cast<std::size_t>(result.body_size);
    std::size_t room = !transfer->cap ? SIZE_MAX : (taken < *transfer->cap ? *transfer->cap - taken : 0);
    std::size_t keep = std::min(length, room);
    try {
        if (keep > 0) {
            if (transfer->request->on_body)
                transfer->request->on_body(std::string_view(data, keep));
            else
                result.body.append(data, keep);
            // Counted only after the piece was handed over, so a piece on which the caller's
            // on_body threw is not included.
            result.body_size += keep;
        }
    } catch (...) {
        transfer->raised = std::current_exception();
        return 0;
    }
    // A body of exactly the cap's size is not truncated; it takes one more byte to get here.
    if (length > room) {
        result.truncated = true;
        // Curl reports this as CURLE_WRITE_ERROR, which outcome accepts because `truncated` is
        // set.
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The reason code of a TLS failure: OpenSSL's reason text after the last "::" (or the last ":" of
// an "error:" line), upper-cased with spaces as "_", up to its first other character
// ("WRONG_VERSION_NUMBER").
std::string tls_reason_code(std::string_view message)
{
    auto marker = message.rfind("::");
    std::string_view reason;
    if (marker != std::string_view::npos) {
        reason = message.substr(marker + 2);
    } else if (auto error = message.find("error:"); error != std::string_view::npos) {
        // The colon of "error:" is there at least, so `last` is never npos. In "error:1408F10B:SSL
        // routines:ssl3_get_record:wrong version number" the reason follows the last one.
        auto last = message.rfind(':');
        reason = message.substr(last + 1);
    }
    // With neither marker in the message `reason` is empty, and so is the code.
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

// Sorts curl's result into a failure class. The number passed on is the errno where that decided
// the class or the text, and curl's own code otherwise.
[[noreturn]] void raise_failure(CURLcode code, CURL* curl, const char* error_buffer)
{
    using Class = HttpFailureClass;
    // The buffer stays empty when curl had no details to add; its general text for the code serves
    // then.
    std::string message = *error_buffer != '\0' ? error_buffer : curl_easy_strerror(code);
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        // Also reached for the limits of run_within_limits, where curl itself has reported no
        // error.
        throw HttpFailure(Class::timeout, code, "timed out");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw HttpFailure(Class::unresolved, code, message);
    case CURLE_PEER_FAILED_VERIFICATION:
        throw HttpFailure(Class::certificate, code, message);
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
        // A peer that breaks the connection during the handshake shows up as a TLS error in curl;
        // the errno reveals that the channel was cut rather than refused by TLS.
        if (os_errno == ECONNRESET || os_errno == EPIPE || os_errno == ECONNABORTED)
            throw HttpFailure(Class::dropped, os_errno, message);
        throw HttpFailure(Class::tls, code, message, tls_reason_code(message));
    case CURLE_COULDNT_CONNECT:
        // Curl has one code for all failed connects, so only the errno can tell a refusal from a
        // reset or an unreachable network.
        if (os_errno == ECONNREFUSED)
            throw HttpFailure(Class::refused, os_errno, message);
        if (os_errno == ECONNRESET || os_errno == ECONNABORTED)
            throw HttpFailure(Class::dropped, os_errno, message);
        if (os_errno != 0)
            throw HttpFailure(Class::other, os_errno,
                              "[Errno " + std::to_string(os_errno) + "] " + error_text(static_cast<int>(os_errno)));
        throw HttpFailure(Class::other, code, message);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        throw HttpFailure(Class::dropped, code, message);
    default:
        throw HttpFailure(Class::other, code, message);
    }
}

// Runs the transfer until it ends, one wait lasts `per_wait`, or the deadline passes.
CURLcode run_within_limits(CURL* easy, const HttpExchangeRequest& request)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        throw HttpFailure(HttpFailureClass::other, 0, "curl_multi_init failed");
    auto check = [](CURLMcode code) {
        if (code != CURLM_OK)
            throw HttpFailure(HttpFailureClass::other, code, curl_multi_strerror(code));
    };
    check(curl_multi_add_handle(multi.get(), easy));
    struct Detach
    {
        CURLM* multi;
        CURL* easy;
        // Runs on every way out, also when the request's clock throws. Being declared after
        // `multi`, it is destroyed first, so the easy handle leaves the multi handle before that
        // is cleaned up and remains usable for outcome.
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};

    auto now = [&request] { return request.now ? request.now() : std::chrono::steady_clock::now(); };
    // When a socket was last ready; per_wait counts from here and not from the start of the
    // exchange.
    auto last_ready = now();
    int running = 1;
    while (true) {
        check(curl_multi_perform(multi.get(), &running));
        // Checked before the limits: a transfer that finished in this very step counts, even if
        // the deadline has just passed.
        if (running == 0)
            break;
        auto at = now();
        if (request.deadline && at > *request.deadline)
            return CURLE_OPERATION_TIMEDOUT;
        auto idle = at - last_ready;
        if (idle >= request.per_wait)
            return CURLE_OPERATION_TIMEDOUT;
        // Waits for what curl waits for, no longer than what is left of either limit (curl may end
        // a wait sooner for timers of its own: those end no wait for data).
        auto left = request.per_wait - idle;
        if (request.deadline)
            left = std::min(left, *request.deadline - at);
        // Rounding up and the floor of 1 ms keep a rest of 0.3 ms from becoming a wait of 0, which
        // would spin. With 2 s left the wait is 50 ms.
        auto slice =
            std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1), POLL_SLICE);
        int ready = 0;
        check(curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(slice.count()), &ready));
        // An expired slice leaves `ready` at 0 and last_ready as it was, so idle time adds up over
        // the slices until it reaches per_wait.
        if (ready > 0)
            last_ready = now();
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    // The outcome of the transfer comes only through this queue; curl_multi_perform reports just
    // the state of the multi handle.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    return result;
}

// The caller's headers, and "Name:" for what curl would send by itself: only the caller's go out.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const HttpExchangeRequest& request)
{
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_line = [&headers](const std::string& line) {
        // Curl copies the line. On failure it returns null and leaves the old list intact, still
        // owned by `headers`.
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (appended == nullptr)
            throw std::bad_alloc();
        // Appending to a non-empty list returns the same head pointer; reset without this release
        // would free the list just extended.
        headers.release();
        headers.reset(appended);
    };
    for (const auto& [name, value] : request.headers)
        add_line(name + ": " + value);
    // Header names ignore case: setting bit 0x20 makes "ACCEPT" and "accept" equal. For the
    // letter-only names asked about below, no other character can match.
    auto given = [&request](std::string_view name) {
        return std::any_of(request.headers.begin(), request.headers.end(), [name](const auto& header) {
            return header.first.size() == name.size() &&
                   std::equal(name.begin(), name.end(), header.first.begin(),
                              [](char a, char b) { return (a | 0x20) == (b | 0x20); });
        });
    };
    // A name with nothing after its colon tells curl to leave that header out. Otherwise it adds
    // an Accept of its own, and an Expect for some request bodies.
    for (std::string_view name : {"Accept", "Expect"})
        if (!given(name))
            add_line(std::string(name) + ":");
    return headers;
}

// One fresh HTTP/1.1 connection to the request's address, of its schemes only, following nothing.
void set_connection_options(CURL* curl, const HttpExchangeRequest& request, curl_slist* headers)
{
    // Joined with commas as curl wants them: "http" and "https" give "http,https".
    std::string protocols;
    for (const auto& scheme : request.schemes)
        protocols += (protocols.empty() ? "" : ",") + scheme;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Without this, the answer of a proxy to CONNECT would reach on_header and be taken for the
    // final head.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// `strict` must outlive the transfer: the context callback reads it.
void set_tls_options(CURL* curl, const bool* strict)
{
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host; the option above covers only the chain.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store is built in the context callback from OpenSSL's default locations; curl
    // must not load a bundle of its own.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, strict);
}

// The connection must come within both limits; the waits after it are run_within_limits'.
void set_connect_limit(CURL* curl, const HttpExchangeRequest& request)
{
    auto connect_limit = request.per_wait;
    if (request.deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *request.deadline - (request.now ? request.now() : std::chrono::steady_clock::now()));
        connect_limit = std::min(connect_limit, left);
    }
    // Zero would select curl's own long default, and a passed deadline makes the rest negative, so
    // at least 1 ms is set. With 30000 ms per wait and 1.2 ms to the deadline, the limit is 2 ms.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(connect_limit, std::chrono::milliseconds(1)).count()));
}

void set_transfer_callbacks(CURL* curl, Transfer& transfer, char* error_buffer)
{
    // raise_failure reads this buffer after the transfer, and takes a first byte of zero as no
    // message.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262144L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
}

void set_method(CURL* curl, const HttpExchangeRequest& request)
{
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Curl keeps this pointer and does not copy the body. The explicit size lets the body
        // contain zero bytes, since curl then does not look for a terminator.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method == "HEAD") {
        // Tells curl that no body follows the head, so it does not wait for the bytes a
        // Content-Length announces.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // Replaces only the method's name in the request line; it is POSTFIELDS that makes curl
        // send a body.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
}

// What the ended transfer gives: the failure, or what the callbacks gathered.
HttpExchangeResult outcome(CURLcode code, Transfer& transfer, const char* error_buffer)
{
    // Comes first, since curl's code is then only the write error with which the callback ended
    // the transfer.
    if (transfer.raised)
        std::rethrow_exception(transfer.raised);
    // Both halves are needed: a write error without a flag is a real failure, and so is any other
    // error after a flag was set.
    bool ended_by_us = code == CURLE_WRITE_ERROR && (transfer.result.truncated || transfer.result.stopped);
    if (code != CURLE_OK && !ended_by_us)
        raise_failure(code, transfer.handle, error_buffer);
    if (!transfer.head_done) {
        // A reply without its blank line (HEAD, a cut head): what curl saw stands.
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        transfer.result.head = transfer.head;
        transfer.result.head.status = static_cast<int>(status);
    }
    // `transfer` is a reference, so without the move the whole body would be copied.
    return std::move(transfer.result);
}

} // namespace

bool http_has_strict_x509() noexcept
{
    return true;
}

HttpExchangeResult http_exchange(const HttpExchangeRequest& request)
{
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw HttpFailure(HttpFailureClass::other, 0, "curl_easy_init failed");
    CURL* curl = handle.get();
    auto headers = header_list(request);
    bool strict = request.strict_x509;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.handle = curl;
    transfer.request = &request;

    set_connection_options(curl, request, headers.get());
    set_tls_options(curl, &strict);
    set_connect_limit(curl, request);
    set_transfer_callbacks(curl, transfer, error_buffer);
    set_method(curl, request);
    // The multi handle is gone when outcome runs, but the easy handle still lives, so its status
    // and errno can be queried.
    return outcome(run_within_limits(curl, request), transfer, error_buffer);
}

} // namespace platform
