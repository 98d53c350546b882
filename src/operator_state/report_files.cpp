#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include <openssl/evp.h>

#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "operator_state/operator_state.hpp"
#include "operator_state/report_files_p.hpp"
#include "platform/platform.hpp"

namespace operator_state {

namespace {

using collector::Json;

constexpr char HEX[] = "0123456789abcdef";

// Writes the high four bits first, so byte 0xA7 becomes "a7". count must not exceed N; it lets a
// caller print just the filled part of a larger buffer.
template <std::size_t N> std::string hex(const std::array<std::uint8_t, N>& bytes, std::size_t count = N)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

// A JSON string as it is, any other set value in its compact JSON form.
std::string device_id_text(const Json& record)
{
    auto id = record.is_object() ? record.find("deviceId") : record.end();
    if (!record.is_object() || id == record.end())
        return {};
    return id->is_string() ? id->get<std::string>() : collector::json_text(*id, collector::JsonForm::compact);
}

// A missing report or a reportedAt that is not a string gives empty text, which compares lowest,
// so such an entry goes first within its receipt group.
std::string reported_at(const std::optional<Json>& report)
{
    if (!report)
        return {};
    auto at = report->find("reportedAt");
    return at != report->end() && at->is_string() ? at->get<std::string>() : std::string();
}

bool has_receipt(const std::optional<Json>& report)
{
    if (!report)
        return false;
    auto receipt = report->find("receipt");
    return receipt != report->end() && collector::is_set(*receipt);
}

// Recurses into objects and arrays and leaves other values to json_text, so {"a":[1,2]} becomes
// {"a": [1, 2]}.
void write_line_value(const Json& value, std::string& out)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += collector::json_text(Json(key), collector::JsonForm::compact);
            out += ": ";
            write_line_value(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ", ";
            write_line_value(value[i], out);
        }
        out += ']';
    } else {
        out += collector::json_text(value, collector::JsonForm::compact);
    }
}

} // namespace

bool is_hold_state(std::string_view state) noexcept
{
    return state == "auth_error" || state == "format_error" || state == "receipt_error";
}

std::string queue_identity(const std::optional<Json>& device_record)
{
    // No record and a record without deviceId hash different texts, so the two states get
    // different identities.
    std::string text = device_record ? device_id_text(*device_record) : std::string("unpaired");
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw collector::Error("SHA-256 failed");
    // The buffer fits the largest digest; SHA-256 fills 32 bytes of it, so the identity has 64
    // characters.
    return hex(digest, length);
}

std::vector<std::filesystem::path> report_files(const std::filesystem::path& folder) noexcept
{
    std::vector<std::filesystem::path> files;
    try {
        std::error_code error;
        std::filesystem::directory_iterator entries(folder, error);
        // Entries may vanish while we look (another flush deletes what it sent): every step is
        // asked through an error code, and a failed step only ends the listing.
        for (auto end = std::filesystem::directory_iterator(); !error && entries != end; entries.increment(error)) {
            const auto& path = entries->path();
            if (platform::path_to_utf8(path.filename()).ends_with(".json") && !entries->is_directory(error))
                files.push_back(path);
            error.clear();
        }
        std::sort(files.begin(), files.end());
    } catch (...) {
        // Out of memory while listing: report what was found.
    }
    return files;
}

std::vector<QueuedReport> sending_order(const std::vector<std::filesystem::path>& files)
{
    std::vector<QueuedReport> reports;
    for (const auto& path : files) {
        Json content = collector::read_json(path);
        if (!content.is_object()) {
            std::error_code error;
            if (!std::filesystem::exists(path, error) && !error)
                continue;
            reports.push_back({path, std::nullopt});
        } else {
            reports.push_back({path, std::move(content)});
        }
    }
    std::stable_sort(reports.begin(), reports.end(), [](const QueuedReport& a, const QueuedReport& b) {
        bool a_receipt = has_receipt(a.report);
        bool b_receipt = has_receipt(b.report);
        if (a_receipt != b_receipt)
            return a_receipt;
        return reported_at(a.report) < reported_at(b.report);
    });
    return reports;
}

std::string history_line(const Json& value)
{
    std::string line;
    write_line_value(value, line);
    return line;
}

} // namespace operator_state
