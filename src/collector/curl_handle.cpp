#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "collector/collector.hpp"

namespace collector {

namespace {

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// The longest single wait for the sockets, so that a clock other than the wall clock (a test's
// virtual one, moved by another thread) is read often enough.
constexpr std::chrono::milliseconds POLL_SLICE{50};

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user)
{
    const auto* tls = static_cast<const TlsContext*>(user);
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return CURLE_OUT_OF_MEMORY;
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    X509_VERIFY_PARAM* params = X509_STORE_get0_param(store);
    if (tls->x509_strict)
        X509_VERIFY_PARAM_set_flags(params, X509_V_FLAG_X509_STRICT);
    else
        X509_VERIFY_PARAM_clear_flags(params, X509_V_FLAG_X509_STRICT);
    SSL_CTX_set_cert_store(context, store);
    return CURLE_OK;
}

} // namespace

struct CurlHandle::State
{
    std::unique_ptr<CURL, CurlDeleter> handle;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl keeps pointers to these for the life of the handle.
    std::string url;
    std::string protocols;
    TlsContext tls;
};

CurlHandle::CurlHandle(const std::string& url, std::string_view protocols, const TlsContext& tls,
                       const HttpHeaders& headers)
    : state_(std::make_unique<State>())
{
    global_init();
    state_->handle.reset(curl_easy_init());
    if (!state_->handle)
        throw ConnectionError(ConnectionError::Cause::other, "curl_easy_init failed");
    state_->url = url;
    state_->protocols = protocols;
    state_->tls = tls;
    for (const auto& [name, value] : headers) {
        // "Name:" without a value removes a header curl would add by itself.
        std::string line = value.empty() ? name + ":" : name + ": " + value;
        curl_slist* appended = curl_slist_append(state_->headers.get(), line.c_str());
        if (appended == nullptr)
            throw std::bad_alloc();
        state_->headers.release();
        state_->headers.reset(appended);
    }

    CURL* curl = state_->handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, state_->url.c_str());
    // Where the system keeps a proxy setting of its own (Windows), it is used; elsewhere curl reads
    // the environment's proxy variables itself.
    std::optional<std::string> proxy = platform::system_proxy(url.starts_with("https:") ? "https" : "http");
    if (proxy)
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, state_->protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state_->headers.get());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, state_->tls.verify_peer ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, state_->tls.verify_host ? 2L : 0L);
    // The trust store is built in the context callback from OpenSSL's default locations; curl
    // must not load a bundle of its own.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &state_->tls);
}

CurlHandle::CurlHandle(CurlHandle&&) noexcept = default;
CurlHandle& CurlHandle::operator=(CurlHandle&&) noexcept = default;
CurlHandle::~CurlHandle() = default;

void* CurlHandle::get() const noexcept
{
    return state_ ? state_->handle.get() : nullptr;
}

int CurlHandle::run_within_wait_limit(const WaitLimits& limits)
{
    CURL* easy = state_->handle.get();
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        throw ConnectionError(ConnectionError::Cause::other, "curl_multi_init failed");
    auto check = [](CURLMcode code) {
        if (code != CURLM_OK)
            throw ConnectionError(ConnectionError::Cause::other, curl_multi_strerror(code));
    };
    check(curl_multi_add_handle(multi.get(), easy));
    struct Detach
    {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};

    auto now = [&limits] { return limits.clock ? limits.clock->monotonic_now() : std::chrono::steady_clock::now(); };
    auto last_ready = now();
    int running = 1;
    while (true) {
        check(curl_multi_perform(multi.get(), &running));
        if (running == 0)
            break;
        auto at = now();
        if (limits.deadline && at > *limits.deadline)
            return CURLE_OPERATION_TIMEDOUT;
        auto idle = at - last_ready;
        if (idle >= limits.per_wait)
            return CURLE_OPERATION_TIMEDOUT;
        // Waits for what curl waits for, no longer than what is left of either limit (curl may end
        // a wait sooner for timers of its own: those end no wait for data).
        auto left = limits.per_wait - idle;
        if (limits.deadline)
            left = std::min(left, *limits.deadline - at);
        auto slice =
            std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1), POLL_SLICE);
        int ready = 0;
        check(curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(slice.count()), &ready));
        if (ready > 0)
            last_ready = now();
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    return result;
}

} // namespace collector
