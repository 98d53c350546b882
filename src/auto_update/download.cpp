#include <algorithm>
#include <exception>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "auto_update/auto_update.hpp"

namespace auto_update {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long CHUNK_LIMIT = 262144;
constexpr std::chrono::milliseconds SHORTEST_WAIT{1};
// How long one wait for the sockets lasts at most, so that the limits are read often from the
// program's clock, which need not be the wall clock.
constexpr int POLL_SLICE_MS = 50;

struct CurlDeleter
{
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiDeleter
{
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct SlistDeleter
{
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared with curl's callbacks.
struct Transfer
{
    CURL* handle = nullptr;
    std::uint64_t limit = 0;
    const DownloadOptions* options = nullptr;
    std::string memory;
    std::uint64_t total = 0;
    Clock::time_point start;
    Clock::time_point last_activity;
    bool location_seen = false;
    std::optional<std::string_view> failure; // a code of ours that ended the transfer
    std::exception_ptr raised;               // a failure of the file or the progress function

    bool overall_passed(Clock::time_point now) const { return now - start > options->overall; }

    // The limit of the current wait: the per-wait limit, cut to the time left overall.
    Clock::duration wait_limit() const
    {
        Clock::duration left = options->overall - (last_activity - start);
        return std::max<Clock::duration>(SHORTEST_WAIT, std::min<Clock::duration>(options->per_wait, left));
    }
};

long response_code(CURL* handle)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The code of a final answer that is not 200, or nullopt for 200.
std::optional<std::string_view> status_failure(long status, bool location_seen)
{
    if (status == 200)
        return std::nullopt;
    if (collector::is_redirect_status(static_cast<int>(status)) && location_seen)
        return code::REDIRECT_REJECTED;
    return code::DOWNLOAD_HTTP_ERROR;
}

bool header_named(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
        if (c != name[i])
            return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer->last_activity = collector::clock().monotonic_now();
    if (line.starts_with("HTTP/")) {
        transfer->location_seen = false;
    } else if (header_named(line, "location") || header_named(line, "uri")) {
        transfer->location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
        // The headers of an answer are complete: decide on its status before any body is read.
        long status = response_code(transfer->handle);
        if (status >= 100 && status < 200)
            return line.size();
        if (auto failure = status_failure(status, transfer->location_seen)) {
            transfer->failure = failure;
            return 0;
        }
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    auto now = collector::clock().monotonic_now();
    transfer->last_activity = now;
    if (transfer->overall_passed(now)) {
        transfer->failure = code::DOWNLOAD_TIMEOUT;
        return 0;
    }
    transfer->total += length;
    if (transfer->total > transfer->limit) {
        transfer->failure = code::DOWNLOAD_TOO_LARGE;
        return 0;
    }
    try {
        if (transfer->options->file) {
            transfer->options->file->write(data, static_cast<std::streamsize>(length));
            if (!*transfer->options->file)
                throw std::filesystem::filesystem_error("write the download",
                                                        std::make_error_code(std::errc::io_error));
        } else {
            transfer->memory.append(data, length);
        }
        if (transfer->options->progress)
            transfer->options->progress(transfer->total);
    } catch (...) {
        // Carried across curl's C frames and raised again once the transfer has ended.
        transfer->raised = std::current_exception();
        return 0;
    }
    return length;
}

// Default verification with OpenSSL's strict X.509 checks, against OpenSSL's default trust
// locations (SSL_CERT_FILE and SSL_CERT_DIR honoured).
CURLcode on_ssl_context(CURL*, void* ssl_context, void*)
{
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr)
        return CURLE_OUT_OF_MEMORY;
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    X509_VERIFY_PARAM_set_flags(X509_STORE_get0_param(store), X509_V_FLAG_X509_STRICT);
    SSL_CTX_set_cert_store(context, store);
    return CURLE_OK;
}

void check_address(std::string_view url)
{
    auto split = collector::_split(url);
    if (!split || split->scheme != "https" || split->authority.find('@') != std::string::npos)
        throw UpdateError(code::INVALID_URL);
}

curl_slist* append_header(std::unique_ptr<curl_slist, SlistDeleter>& list, const std::string& line)
{
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr)
        throw std::bad_alloc();
    list.release();
    list.reset(appended);
    return appended;
}

// Runs the transfer on the calling thread until it ends or one of the limits stops it.
CURLcode run(CURL* easy, Transfer& transfer)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        throw UpdateError(code::NETWORK_UNAVAILABLE);
    curl_multi_add_handle(multi.get(), easy);
    struct Detach
    {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};

    CURLcode result = CURLE_OK;
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            return CURLE_RECV_ERROR;
        if (transfer.failure || transfer.raised)
            return CURLE_ABORTED_BY_CALLBACK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE)
                result = message->data.result;
        if (running == 0)
            return result;

        auto now = collector::clock().monotonic_now();
        if (transfer.overall_passed(now)) {
            transfer.failure = code::DOWNLOAD_TIMEOUT;
            return CURLE_OPERATION_TIMEDOUT;
        }
        if (now - transfer.last_activity > transfer.wait_limit())
            return CURLE_OPERATION_TIMEDOUT;
        curl_multi_poll(multi.get(), nullptr, 0, POLL_SLICE_MS, nullptr);
    }
}

} // namespace

Downloaded download(std::string_view url, std::uint64_t limit, const DownloadOptions& options)
{
    check_address(url);
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        throw UpdateError(code::NETWORK_UNAVAILABLE);
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.handle = curl;
    transfer.limit = limit;
    transfer.options = &options;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    append_header(headers, "User-Agent: " + std::string(UA_UPDATER));
    append_header(headers, "Accept-Encoding: identity");

    std::string address(url);
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    std::optional<std::string> proxy = platform::system_proxy("https");
    if (proxy)
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, CHUNK_LIMIT);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(std::min(options.per_wait, options.overall), SHORTEST_WAIT).count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store comes from the context callback; curl must not load a bundle of its own.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);

    transfer.start = collector::clock().monotonic_now();
    transfer.last_activity = transfer.start;
    if (options.progress)
        options.progress(0);

    CURLcode result = run(curl, transfer);
    if (transfer.raised)
        std::rethrow_exception(transfer.raised);
    if (transfer.failure)
        throw UpdateError(*transfer.failure);
    auto now = collector::clock().monotonic_now();
    // A body that ends before its announced length ends the read like any other end; the size
    // check of the installer, or the JSON reader, then sees what is missing.
    if (result != CURLE_OK && result != CURLE_PARTIAL_FILE)
        throw UpdateError(transfer.overall_passed(now) ? code::DOWNLOAD_TIMEOUT : code::NETWORK_UNAVAILABLE);
    if (auto failure = status_failure(response_code(curl), transfer.location_seen))
        throw UpdateError(response_code(curl) == 0 ? code::NETWORK_UNAVAILABLE : *failure);
    if (transfer.overall_passed(now))
        throw UpdateError(code::DOWNLOAD_TIMEOUT);
    return {std::move(transfer.memory), transfer.total};
}

} // namespace auto_update
