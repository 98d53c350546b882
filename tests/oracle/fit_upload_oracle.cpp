#include <fstream>
#include <optional>
#include <system_error>

#include "collector/base64.hpp"
#include "collector/json.hpp"
#include "collector/packing.hpp"
#include "oracle/oracle.hpp"
#include "platform/platform.hpp"

namespace oracle {

namespace {

using collector::Json;

constexpr std::string_view UPLOAD_DROPPED = "응답이 너무 큼(올리기 한도)";

// The index of the read page with the longest gz text, the last of equals; nullopt when none is left.
std::optional<std::size_t> longest_page(const Json& results)
{
    std::optional<std::size_t> found;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Json& result = results[i];
        if (!result.is_object())
            continue;
        auto status = result.find("status");
        if (status == result.end() || !status->is_number() || *status != 200)
            continue;
        auto gz = result.find("gz");
        std::size_t length = gz != result.end() && gz->is_string() ? gz->get_ref<const std::string&>().size() : 0;
        // The >= lets a later page win a tie: gz lengths 5, 9, 9 give index 2. A page without gz
        // text counts as 0 and can still be chosen.
        if (!found || length >= longest) {
            found = i;
            longest = length;
        }
    }
    return found;
}

} // namespace

std::string fit_upload(Json& body)
{
    std::string encoded = oracle::json_text(body, collector::JsonForm::compact);
    while (encoded.size() > collector::UPLOAD_CAP) {
        if (!body.is_object())
            break;
        auto results = body.find("results");
        if (results == body.end() || !results->is_array())
            break;
        auto index = longest_page(*results);
        if (!index)
            break;
        Json& page = (*results)[*index];
        Json url = page.contains("url") ? page.at("url") : Json("");
        // Status 0 removes the page from longest_page's candidates, so the loop must end. The url
        // is copied out first because this assignment destroys the old page.
        page = Json{{"url", std::move(url)}, {"status", 0}, {"error", std::string(UPLOAD_DROPPED)}};
        encoded = oracle::json_text(body, collector::JsonForm::compact);
    }
    return encoded;
}

bool save_record(const std::filesystem::path& path, const std::string& device, const std::string& body,
                 const Json& state, const Json& cache)
{
    Json cache_copy = cache;
    Json record = Json::object();
    record["device"] = device;
    record["runId"] = "0123456789abcdef0123456789abcdef";
    record["startedAt"] = "2025-01-02T03:04:05.678+00:00";
    record["body"] = collector::base64_encode(body);
    record["state"] = state;
    record["seen"] = cache_copy;
    // Exactly 67108864 bytes still passes. A refusal comes before any file is touched.
    if (oracle::json_text(record, collector::JsonForm::escaped_flat).size() > 67108864)
        return false;
    auto temporary = path;
    temporary += ".oracle.tmp";
    std::string text = oracle::json_text(record, collector::JsonForm::file);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // The flush above brings buffered write errors to light here, before the target is
        // replaced.
        if (!out)
            throw std::filesystem::filesystem_error("write", temporary, std::make_error_code(std::errc::io_error));
    }
    platform::replace_file(temporary, path);
    return true;
}

} // namespace oracle
