#include <algorithm>
#include <exception>

#include <curl/curl.h>

#include "auto_update/auto_update.hpp"

namespace auto_update {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long CHUNK_LIMIT = 262144;
constexpr std::chrono::milliseconds SHORTEST_WAIT{1};

// State of one transfer, shared with curl's callbacks.
struct Transfer
{
    CURL* handle = nullptr;
    std::uint64_t limit = 0;
    const DownloadOptions* options = nullptr;
    std::string memory;
    std::uint64_t total = 0;
    Clock::time_point start;
    std::optional<std::string_view> failure; // a code of ours that ended the transfer
    std::exception_ptr raised;               // a failure of the file or the progress function

    bool overall_passed(Clock::time_point now) const { return now - start > options->overall; }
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
    if (transfer->overall_passed(collector::clock().monotonic_now())) {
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
        // Only these two are added; curl's own "Accept: */*" is left out.
        handle.emplace(std::string(url), "https", tls,
                       collector::HttpHeaders{
                           {"User-Agent", std::string(UA_UPDATER)}, {"Accept-Encoding", "identity"}, {"Accept", ""}});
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
    if (options.progress)
        options.progress(0);

    // Every wait, and the whole transfer, on the program's clock; any readiness of the connection
    // (a byte of the head as much as of the body) ends a wait.
    collector::WaitLimits limits{.per_wait = std::max(options.per_wait, SHORTEST_WAIT),
                                 .deadline = transfer.start + options.overall,
                                 .clock = &collector::clock()};
    CURLcode result = CURLE_OK;
    try {
        result = static_cast<CURLcode>(handle->run_within_wait_limit(limits));
    } catch (const collector::ConnectionError&) {
        result = CURLE_FAILED_INIT; // curl could not run the transfer: a failure like any other
    }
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
