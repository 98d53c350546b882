#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <openssl/evp.h>

#include "collector/address_policy.hpp"
#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"

namespace operator_state {

namespace {

using collector::Json;

constexpr std::string_view TOO_LARGE = "CHECKPOINT_TOO_LARGE";

// The journal holds at most the pages of one record under RECORD_CAP, in a shorter form, and its tie.
constexpr std::uintmax_t JOURNAL_CAP = RECORD_CAP + 65536;

std::string sha256_hex(std::string_view text)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw collector::Error("SHA-256 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 15];
    }
    return hex;
}

std::size_t escaped_size(const Json& value)
{
    return collector::json_text_size(value, collector::JsonForm::escaped_flat);
}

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
    : path_(collector::settings().state_dir / std::string(CHECKPOINT_FILE)),
      journal_path_(collector::settings().state_dir / std::string(JOURNAL_FILE)), device_(device_text(device_record)),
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
    if (stored_) {
        try {
            read_journal();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            // A journal that cannot be read costs its pages only: they are read again.
        }
    }
}

// What ties the journal to the record it goes on from: the same device and run, the same body and
// state. A record saved since (by this program, or an older one that knows no journal) differs.
std::string Checkpoint::journal_tie() const
{
    Json tie = Json::object();
    tie["device"] = device_;
    tie["runId"] = run_id_;
    std::string record;
    if (stored_) {
        record = collector::json_text(stored_->value("body", Json()), collector::JsonForm::compact) + "\n" +
                 collector::json_text(stored_->value("state", Json()), collector::JsonForm::compact);
    }
    tie["record"] = sha256_hex(record);
    return collector::json_text(tie, collector::JsonForm::compact);
}

void Checkpoint::read_journal()
{
    auto text = collector::read_file_capped(journal_path_, JOURNAL_CAP);
    if (!text)
        return;
    std::string_view rest = *text;
    auto line_end = rest.find('\n');
    if (line_end == std::string_view::npos || rest.substr(0, line_end) != journal_tie())
        return;
    rest.remove_prefix(line_end + 1);
    // Only whole lines count: the last one may have been cut by the end of the process.
    while ((line_end = rest.find('\n')) != std::string_view::npos) {
        auto line = collector::parse_json(rest.substr(0, line_end));
        rest.remove_prefix(line_end + 1);
        if (!line || !line->is_object())
            return;
        auto url = line->find("url");
        auto result = line->find("result");
        auto state = line->find("state");
        if (url == line->end() || !url->is_string() || result == line->end() || !result->is_object() ||
            state == line->end())
            return;
        if (collector::naver_ok(url->get_ref<const std::string&>()))
            cache_[url->get<std::string>()] = std::move(*result);
        journal_state_ = std::move(*state);
    }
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
    return Resumed{std::move(*bytes), journal_state_ ? *journal_state_ : *state};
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
    std::size_t measured = 0;
    if (!collector::write_json_object(path_, record, RECORD_CAP, &measured))
        throw CheckpointTooLarge(path_);
    stored_ = Json{{"device", std::move(device)},
                   {"runId", std::move(run_id)},
                   {"startedAt", std::move(started)},
                   {"body", std::move(packed)},
                   {"state", state}};
    journal_state_.reset();
    measured_ = measured;
    state_size_ = escaped_size(state);
    seen_empty_ = cache.empty();
    // The record holds every page of the journal now; a journal left by a failed removal no
    // longer matches the record and is ignored.
    journal_started_ = false;
    std::error_code ignored;
    std::filesystem::remove(journal_path_, ignored);
}

void Checkpoint::record(const std::string& url, const Json& result, const Json& state)
{
    if (!measured_) {
        // No save by this object yet: measure the record as it stands.
        Json whole = stored_ ? *stored_ : Json::object();
        whole["seen"] = cache_;
        measured_ = escaped_size(whole);
        state_size_ = escaped_size(whole.value("state", Json()));
        seen_empty_ = cache_.empty();
    }
    // The record that the next save would write, grown by this page: the entry, its separator and
    // the state's new size.
    std::size_t entry = escaped_size(Json(url)) + 2 + escaped_size(result) + (seen_empty_ ? 0 : 2);
    std::size_t state_size = escaped_size(state);
    std::size_t grown = *measured_ + entry + state_size - state_size_;
    if (grown > RECORD_CAP)
        throw CheckpointTooLarge(path_);

    Json line = Json::object();
    line["url"] = url;
    line["result"] = result;
    line["state"] = state;
    std::string text = collector::json_text(line, collector::JsonForm::compact) + "\n";
    if (!journal_started_) {
        // The first line ties the journal to the record; written with the first page in one
        // durable replace, so that a journal on the disk always starts with it.
        auto temporary = journal_path_;
        temporary += platform::path_from_utf8("." + std::to_string(platform::process_id()) + ".tmp");
        try {
            {
                platform::DurableFile file(temporary);
                file.write(journal_tie() + "\n" + text);
                file.commit();
            }
            platform::replace_file(temporary, journal_path_);
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw;
        }
        journal_started_ = true;
    } else {
        platform::append_to_file(journal_path_, text, true);
    }
    measured_ = grown;
    state_size_ = state_size;
    seen_empty_ = false;
    journal_state_ = state;
}

void Checkpoint::clear()
{
    // remove() reports a missing file as false, and every other failure as filesystem_error.
    std::filesystem::remove(journal_path_);
    std::filesystem::remove(path_);
    stored_.reset();
    journal_state_.reset();
    journal_started_ = false;
    measured_.reset();
}

} // namespace operator_state
