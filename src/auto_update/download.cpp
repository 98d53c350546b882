#include <algorithm>
#include <exception>

#include <curl/curl.h>

#include "auto_update/auto_update.hpp"

namespace auto_update {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long CHUNK_LIMIT = 262144;
constexpr std::chrono::milliseconds SHORTEST_WAIT{1};
// How long one wait for the sockets lasts at most, so that the limits are read often from the
// program's clock, which need not be the wall clock.
constexpr int POLL_SLICE_MS = 50;

struct MultiDeleter
{
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};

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

// The code of a final answer that is not 200, or nullopt for 200. A redirect is refused whether
// or not it names a target.
std::optional<std::string_view> status_failure(long status)
{
    if (status == 200)
        return std::nullopt;
    if (collector::is_redirect_status(static_cast<int>(status)))
        return code::REDIRECT_REJECTED;
    return code::DOWNLOAD_HTTP_ERROR;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer->last_activity = collector::clock().monotonic_now();
    if (line == "\r\n" || line == "\n") {
        // The headers of an answer are complete: decide on its status before any body is read.
        long status = response_code(transfer->handle);
        if (status >= 100 && status < 200)
            return line.size();
        if (auto failure = status_failure(status)) {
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

void check_address(std::string_view url)
{
    auto split = collector::_split(url);
    if (!split || split->scheme != "https" || split->authority.find('@') != std::string::npos)
        throw UpdateError(code::INVALID_URL);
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
    // The client's default checks, strict X.509 conformance included: the relaxation the server
    // client makes does not apply to releases.
    collector::TlsContext tls = collector::tls_context();
    tls.x509_strict = true;
    std::optional<collector::CurlHandle> handle;
    try {
        handle.emplace(
            std::string(url), "https", tls,
            collector::HttpHeaders{{"User-Agent", std::string(UA_UPDATER)}, {"Accept-Encoding", "identity"}});
    } catch (const collector::ConnectionError&) {
        throw UpdateError(code::NETWORK_UNAVAILABLE);
    }
    auto* curl = static_cast<CURL*>(handle->get());

    Transfer transfer;
    transfer.handle = curl;
    transfer.limit = limit;
    transfer.options = &options;

    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, CHUNK_LIMIT);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(std::min(options.per_wait, options.overall), SHORTEST_WAIT).count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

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
    // A body cut off before its announced length is a broken connection like any other.
    if (result != CURLE_OK)
        throw UpdateError(transfer.overall_passed(now) ? code::DOWNLOAD_TIMEOUT : code::NETWORK_UNAVAILABLE);
    if (auto failure = status_failure(response_code(curl)))
        throw UpdateError(response_code(curl) == 0 ? code::NETWORK_UNAVAILABLE : *failure);
    if (transfer.overall_passed(now))
        throw UpdateError(code::DOWNLOAD_TIMEOUT);
    return {std::move(transfer.memory), transfer.total};
}

} // namespace auto_update
