#include <cstdio>

#include <openssl/crypto.h>

#include "collector/collector.hpp"

namespace collector {

namespace {

constexpr std::string_view SEAL_ENTROPY = ZELVANE_SEAL_ENTROPY;
static_assert(SEAL_ENTROPY.size() == 23, "the sealing entropy is 23 bytes");

// The text form of a device member: a JSON string unchanged, other set values in their JSON form.
std::string member_text(const Json& device, std::string_view name)
{
    if (!device.is_object())
        return {};
    auto member = device.find(std::string(name));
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
        return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
    }
    return false;
}

bool TOKEN_RE(std::string_view token) noexcept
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

std::string _crypt(std::string_view bytes, bool seal)
{
    return seal ? platform::seal(bytes, SEAL_ENTROPY, APP_ID) : platform::unseal(bytes, SEAL_ENTROPY);
}

std::optional<Json> load_device() noexcept
{
    try {
        Json record = read_json(settings().device_path);
        if (!record.is_object())
            return std::nullopt;
        auto token = record.find("token");
        auto device_id = record.find("deviceId");
        if (token == record.end() || !token->is_string() || device_id == record.end() || !is_set(*device_id))
            return std::nullopt;
        return record;
    } catch (...) {
        return std::nullopt;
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
    Cleansed clear{_crypt(*blob, false)};
    if (!TOKEN_RE(clear.bytes))
        throw BadValue("연결 정보 형식이 이상합니다");
    return clear.bytes;
}

void save_device(const std::string& server, const Json& device, const std::string& token)
{
    if (!TOKEN_RE(token))
        throw BadValue("연결 정보 형식이 이상합니다");
    std::string sealed = base64_encode(_crypt(token, true));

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
