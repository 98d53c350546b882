#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "collector/address_policy.hpp"
#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/device.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"

namespace operator_state {

namespace {

using collector::Json;

constexpr std::string_view TOO_LARGE = "CHECKPOINT_TOO_LARGE";

// The deviceId as the file stores it: a JSON string unchanged, another set value in its JSON form.
std::string device_text(const Json& record)
{
    if (!record.is_object())
        return {};
    auto id = record.find("deviceId");
    if (id == record.end() || !collector::is_set(*id))
        return {};
    return id->is_string() ? id->get<std::string>() : collector::json_text(*id, collector::JsonForm::compact);
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_run_id(const Json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 32 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// "dddd-dd-ddTdd:dd:dd.ddd+00:00", the only form this file ever holds.
bool is_start_time(const Json& value)
{
    constexpr std::string_view digits = "0000-00-00T00:00:00.000";
    constexpr std::string_view offset = "+00:00";
    if (!value.is_string())
        return false;
    std::string_view text = value.get_ref<const std::string&>();
    if (text.size() != digits.size() + offset.size() || !text.ends_with(offset))
        return false;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (digits[i] == '0' ? !digit : text[i] != digits[i])
            return false;
    }
    return true;
}

Json restored_cache(const Json& seen)
{
    Json cache = Json::object();
    if (!seen.is_object())
        return cache;
    for (const auto& [address, result] : seen.items())
        if (result.is_object() && collector::naver_ok(address))
            cache[address] = result;
    return cache;
}

} // namespace

CheckpointTooLarge::CheckpointTooLarge(const std::filesystem::path& path)
    : std::filesystem::filesystem_error(std::string(TOO_LARGE), path, std::make_error_code(std::errc::file_too_large))
{
}

// The library's own text would prefix "filesystem error:" and the path; the run shows what() as is.
const char* CheckpointTooLarge::what() const noexcept
{
    return TOO_LARGE.data();
}

Checkpoint::Checkpoint(const Json& device_record)
    : path_(collector::settings().state_dir / std::string(CHECKPOINT_FILE)), device_(device_text(device_record)),
      cache_(Json::object())
{
    Json file = collector::read_json(path_);
    auto device = file.is_object() ? file.find("device") : file.end();
    if (file.is_object() && device != file.end() && device->is_string() &&
        device->get_ref<const std::string&>() == device_) {
        if (auto seen = file.find("seen"); seen != file.end()) {
            cache_ = restored_cache(*seen);
            file.erase(seen);
        }
        stored_ = std::move(file);
    }

    auto field = [&](const char* name) -> const Json* {
        if (!stored_)
            return nullptr;
        auto found = stored_->find(name);
        return found == stored_->end() ? nullptr : &*found;
    };
    const Json* run_id = field("runId");
    run_id_ = run_id && is_run_id(*run_id) ? run_id->get<std::string>() : collector::random_uuid_hex();
    const Json* started = field("startedAt");
    started_ = started && is_start_time(*started) ? started->get<std::string>()
                                                  : collector::utc_iso(collector::clock().utc_now());
}

std::optional<Checkpoint::Resumed> Checkpoint::resume()
{
    if (!stored_)
        return std::nullopt;
    auto body = stored_->find("body");
    auto state = stored_->find("state");
    if (body == stored_->end() || !body->is_string() || state == stored_->end())
        return std::nullopt;
    // Every 4 characters give at least 3 bytes but for at most 2 of padding: skip decoding what must be too long.
    const auto& text = body->get_ref<const std::string&>();
    if (text.size() / 4 * 3 > RESUME_CAP + 2)
        return std::nullopt;
    auto bytes = collector::base64_decode(text);
    if (!bytes || bytes->size() > RESUME_CAP)
        return std::nullopt;
    return Resumed{std::move(*bytes), *state};
}

void Checkpoint::save(const std::string& body, const Json& state, const Json& cache)
{
    // The record is written from the values as they stand, with no copy of the cache: streamed
    // once into the temporary file, which is measured in the same pass and dropped when too large.
    Json device = device_;
    Json run_id = run_id_;
    Json started = started_;
    Json packed = collector::base64_encode(body);
    const collector::JsonMember record[] = {{"device", device}, {"runId", run_id}, {"startedAt", started},
                                            {"body", packed},   {"state", state},  {"seen", cache}};
    if (!collector::write_json_object(path_, record, RECORD_CAP))
        throw CheckpointTooLarge(path_);
    stored_ = Json{{"device", std::move(device)},
                   {"runId", std::move(run_id)},
                   {"startedAt", std::move(started)},
                   {"body", std::move(packed)},
                   {"state", state}};
}

void Checkpoint::clear()
{
    // remove() reports a missing file as false, and every other failure as filesystem_error.
    std::filesystem::remove(path_);
    stored_.reset();
}

} // namespace operator_state
