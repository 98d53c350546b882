#include <cstdio>

#include <openssl/crypto.h>

#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

// Unsealing needs the very bytes used for sealing, so a changed value leaves tokens in existing
// device files unreadable.
constexpr std::string_view SEAL_ENTROPY = ZELVANE_SEAL_ENTROPY;
// A build that defines the entropy with another length stops here instead of producing records
// that other builds cannot open.
static_assert(SEAL_ENTROPY.size() == 23, "the sealing entropy is 23 bytes");

// The text form of a device member: a JSON string unchanged, other set values in their JSON form.
std::string member_text(const Json& device, std::string_view name)
{
    if (!device.is_object())
        return {};
    auto member = device.find(std::string(name));
    // Unset values become empty text: an id of 7 gives "7", but an id of 0 gives "".
    if (member == device.end() || !is_set(*member))
        return {};
    return member->is_string() ? member->get<std::string>() : json_text(*member, JsonForm::compact);
}

// The token's clear bytes are wiped once sealed or checked.
struct Cleansed
{
    std::string bytes;
    ~Cleansed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

} // namespace

// Null, false, zero, and empty strings, arrays and objects count as unset. The string "0" is set,
// since only its length matters.
bool is_set(const Json& value) noexcept
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        // Json::empty() is false for every string, even "", so strings need the second test.
        return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
    }
    return false;
}

bool token_form_ok(std::string_view token) noexcept
{
    if (token.size() < 40 || token.size() > 64)
        return false;
    for (char c : token) {
        bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

std::string crypt(std::string_view bytes, bool seal)
{
    return seal ? platform::seal(bytes, SEAL_ENTROPY, APP_ID) : platform::unseal(bytes, SEAL_ENTROPY);
}

platform::SealTrial crypt_trial(std::string_view bytes)
{
    return platform::seal_trial(bytes, SEAL_ENTROPY, APP_ID);
}

// Absent and damaged both come back as nullopt; a caller that must tell them apart uses
// read_device.
std::optional<Json> load_device() noexcept
{
    return read_device().record;
}

// Reports every failure through the returned state, since an exception leaving a noexcept function
// would end the program.
DeviceFile read_device() noexcept
{
    using State = DeviceFile::State;
    auto damaged = [](std::string problem) { return DeviceFile{State::damaged, std::nullopt, std::move(problem)}; };
    try {
        const auto& path = settings().device_path;
        std::error_code error;
        auto status = std::filesystem::status(path, error);
        // A home folder that is missing, or is a file, holds no record.
        if (status.type() == std::filesystem::file_type::not_found || error == std::errc::no_such_file_or_directory ||
            error == std::errc::not_a_directory)
            return {};
        if (error)
            return damaged("읽지 못했습니다: " + error_code_text(error));
        if (std::filesystem::is_directory(status))
            return damaged("파일이 아니라 폴더입니다");
        auto text = read_file_capped(path, DEVICE_FILE_CAP);
        if (!text) {
            // The capped read does not say why it failed, so the size is looked up to tell a file
            // that is too large from one that cannot be read. A file of exactly the cap is not
            // called too large.
            auto size = std::filesystem::file_size(path, error);
            if (!error && size > DEVICE_FILE_CAP)
                return damaged("너무 큽니다");
            return damaged("읽지 못했습니다");
        }
        auto record = parse_json(*text);
        if (!record)
            return damaged("JSON이 아닙니다(잘렸거나 깨졌습니다)");
        auto token = record->is_object() ? record->find("token") : record->end();
        auto device_id = record->is_object() ? record->find("deviceId") : record->end();
        // Checks only that token is a string and deviceId is set. A valid state therefore does not
        // promise that the token can be unsealed; that shows in device_token.
        if (!record->is_object() || token == record->end() || !token->is_string() || device_id == record->end() ||
            !is_set(*device_id))
            return damaged("연결 정보가 빠져 있습니다");
        return {State::valid, std::move(*record), {}};
    } catch (...) {
        return damaged("읽지 못했습니다");
    }
}

// Returns the new path. A second file set aside within the same second gets "-2" after the time
// stamp, the next "-3", and so on.
std::filesystem::path set_damaged_device_aside()
{
    auto now = clock().local_now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute,
                  now.second);
    const auto& path = settings().device_path;
    for (int number = 1;; ++number) {
        std::string name = "device-damaged-" + std::string(stamp) + (number > 1 ? "-" + std::to_string(number) : "");
        auto aside = path.parent_path() / platform::path_from_utf8(name + ".json");
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone still counts as a
        // taken name. Without this test, rename could replace an existing file on some systems.
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, error)))
            continue;
        // A failure here throws to the caller instead of trying the next number.
        std::filesystem::rename(path, aside);
        return aside;
    }
}

std::string device_token(const Json& record)
{
    auto token = record.is_object() ? record.find("token") : record.end();
    if (!record.is_object() || token == record.end() || !token->is_string())
        throw BadValue("연결 정보 형식이 이상합니다");
    auto blob = base64_decode(token->get_ref<const std::string&>());
    if (!blob)
        throw BadValue("연결 정보 형식이 이상합니다");
    Cleansed clear{crypt(*blob, false)};
    if (!token_form_ok(clear.bytes))
        throw BadValue("연결 정보 형식이 이상합니다");
    return clear.bytes;
}

void save_device(const std::string& server, const Json& device, const std::string& token)
{
    if (!token_form_ok(token))
        throw BadValue("연결 정보 형식이 이상합니다");
    std::string sealed = base64_encode(crypt(token, true));

    auto now = clock().local_now();
    char paired_at[32];
    std::snprintf(paired_at, sizeof paired_at, "%04d-%02d-%02dT%02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);

    Json record = Json::object();
    record["server"] = server;
    record["deviceId"] = member_text(device, "id");
    record["label"] = member_text(device, "label");
    record["token"] = sealed;
    record["pairedAt"] = paired_at;
    write_json(settings().device_path, record);
}

} // namespace collector
