#include <algorithm>
#include <cstdint>

#include "auto_update/auto_update.hpp"
#include "collector/address_policy.hpp"
#include "collector/clock.hpp"
#include "collector/http.hpp"
#include "platform/http_exchange.hpp"

namespace auto_update {

namespace {

constexpr std::chrono::milliseconds SHORTEST_WAIT{1};

// The code of a final answer that is not 200, or nullopt for 200. A redirect is refused whether
// or not it names a target.
std::optional<std::string_view> status_failure(int status)
{
    if (status == 200)
        return std::nullopt;
    if (collector::is_redirect_status(status))
        return code::REDIRECT_REJECTED;
    return code::DOWNLOAD_HTTP_ERROR;
}

void check_address(std::string_view url)
{
    auto split = collector::split_address(url);
    if (!split || split->scheme != "https" || split->authority.find('@') != std::string::npos)
        throw UpdateError(code::INVALID_URL);
}

} // namespace

Downloaded download(std::string_view url, std::uint64_t limit, const DownloadOptions& options)
{
    check_address(url);
    auto start = collector::clock().monotonic_now();
    auto overall_passed = [&] { return collector::clock().monotonic_now() - start > options.overall; };

    platform::HttpExchangeRequest exchange;
    exchange.url = std::string(url);
    exchange.headers = {{"User-Agent", std::string(UA_UPDATER)}, {"Accept-Encoding", "identity"}};
    exchange.schemes = {"https"};
    // The client's default checks, strict X.509 conformance included: the relaxation the server
    // client makes does not apply to releases.
    exchange.strict_x509 = true;
    // Every wait, and the whole transfer, on the program's clock; any readiness of the connection
    // (a byte of the head as much as of the body) ends a wait.
    exchange.per_wait = std::max(std::min(options.per_wait, options.overall), SHORTEST_WAIT);
    exchange.deadline = start + options.overall;
    exchange.now = [] { return collector::clock().monotonic_now(); };
    // The status decides before any body is read; one byte past the limit is enough to refuse.
    exchange.on_head = [limit](const platform::HttpHead& head) -> std::optional<std::size_t> {
        if (status_failure(head.status))
            return std::nullopt;
        return static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
    };
    std::string memory;
    std::uint64_t total = 0;
    exchange.on_body = [&](std::string_view piece) {
        if (overall_passed())
            throw UpdateError(code::DOWNLOAD_TIMEOUT);
        total += piece.size();
        if (options.file) {
            options.file->write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!*options.file)
                throw std::filesystem::filesystem_error("write the download",
                                                        std::make_error_code(std::errc::io_error));
        } else {
            memory.append(piece);
        }
        if (options.progress)
            options.progress(total);
    };

    if (options.progress)
        options.progress(0);
    platform::HttpExchangeResult result;
    try {
        result = platform::http_exchange(exchange);
    } catch (const platform::HttpFailure&) {
        // A body cut off before its announced length is a broken connection like any other.
        throw UpdateError(overall_passed() ? code::DOWNLOAD_TIMEOUT : code::NETWORK_UNAVAILABLE);
    }
    if (result.head.status == 0)
        throw UpdateError(code::NETWORK_UNAVAILABLE);
    if (auto failure = status_failure(result.head.status))
        throw UpdateError(*failure);
    if (result.truncated)
        throw UpdateError(code::DOWNLOAD_TOO_LARGE);
    if (overall_passed())
        throw UpdateError(code::DOWNLOAD_TIMEOUT);
    return {std::move(memory), total};
}

} // namespace auto_update
