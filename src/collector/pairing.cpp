#include "collector/pairing.hpp"

#include <utf8proc.h>

#include "collector/activity_log.hpp"
#include "collector/address_policy.hpp"
#include "collector/api.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/pairing_p.hpp"
#include "collector/schedule.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

constexpr std::size_t LABEL_LIMIT = 40;
constexpr auto PAIR_TIMEOUT = std::chrono::seconds(30);
constexpr auto FORGET_TIMEOUT = std::chrono::seconds(20);
constexpr std::string_view ODD_REPLY = "서버 응답이 이상합니다. 잠시 뒤 다시 연결해 주세요.";

} // namespace

namespace detail {

std::optional<std::string> normalised_code(const Json& code)
{
    std::string text = code.is_string() ? code.get<std::string>()
                       : code.is_null() ? ""
                                        : json_text(code, JsonForm::compact);
    text = valid_utf8(text);
    std::string kept;
    int digits = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t point = 0;
        auto used = utf8proc_iterate(bytes, left, &point);
        if (used <= 0)
            return std::nullopt;
        bool skipped = point == '-' || is_white_space(static_cast<char32_t>(point));
        if (!skipped) {
            if (utf8proc_category(point) != UTF8PROC_CATEGORY_ND)
                return std::nullopt;
            ++digits;
            if (point >= 0xFF10 && point <= 0xFF19)
                kept += static_cast<char>('0' + (point - 0xFF10));
            else
                kept.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(used));
        }
        bytes += used;
        left -= used;
    }
    if (digits != 8)
        return std::nullopt;
    return kept;
}

std::string pairing_label(const std::optional<std::string>& label)
{
    return first_chars(label && !label->empty() ? *label : default_label(), LABEL_LIMIT);
}

} // namespace detail

namespace {

// The server paired a device that this PC could not store: asks the server to forget it with its
// own fresh token (best effort), logs the outcome and raises DeviceNotStored.
[[noreturn]] void undo_pairing(const std::string& server, const std::string& token, const std::exception_ptr& failure)
{
    std::string why = console_failure(failure);
    logline("연결 정보 저장 실패 " + flattened_failure(failure));
    std::string told;
    try {
        Api(server, token).post("/agent/v1/forget", Json::object(), FORGET_TIMEOUT);
        told = "서버에는 이 연결을 지우라고 알렸습니다.";
        logline("연결 되돌림 — 서버에서 지움 (" + server + ")");
    } catch (const Unpaired&) {
        // Unpaired is taken to mean the device is already gone, so it is told as a success; this
        // handler has to come before the general one.
        told = "서버에는 이 연결을 지우라고 알렸습니다.";
        logline("연결 되돌림 — 서버에서 지움 (" + server + ")");
    } catch (const std::exception& error) {
        told = "서버에 알리지 못했습니다(" + message_of(error) + ") — 사이트에서 이 PC를 지워 주세요.";
        logline("연결 되돌림 — 서버에서는 못 지움 (" + flatten(message_of(error)) + ")");
    }
    throw DeviceNotStored("연결 정보를 저장하지 못해 연결을 되돌렸습니다: " + why + ". " + told);
}

// Both ids compared in pair() pass through here, so the number 7 and the string "7" count as the
// same id. A value that is_set() rejects gives empty text.
std::string text_of(const Json& value)
{
    if (!is_set(value))
        return {};
    return value.is_string() ? value.get<std::string>() : json_text(value, JsonForm::compact);
}

} // namespace

std::optional<std::string> label_problem(std::string_view label)
{
    std::string valid = valid_utf8(label);
    if (valid != label || one_line(label) != label)
        return "이름에는 줄바꿈이나 제어 문자를 넣을 수 없습니다.";
    if (first_chars(label, LABEL_LIMIT).size() != label.size())
        return "이름은 " + std::to_string(LABEL_LIMIT) + "자까지 쓸 수 있습니다.";
    return std::nullopt;
}

bool looks_like_code(std::string_view text)
{
    return detail::normalised_code(Json(valid_utf8(text))).has_value();
}

std::string default_label()
{
    auto name = platform::env("COMPUTERNAME");
    std::string label = first_chars(strip_white_space(name.value_or("")), LABEL_LIMIT);
    return label.empty() ? "크롤링 PC" : label;
}

Json pair(const Json& code, const std::optional<std::string>& label)
{
    auto digits = detail::normalised_code(code);
    if (!digits)
        throw ApiError("연결 코드는 숫자 8자리입니다.", 0, false);
    std::string server = server_url();
    // The server uses up the code, so the record must have a place to go before it is sent.
    check_home(true);

    Api api(server);
    Json reply =
        api.post("/agent/v1/pair", Json{{"code", *digits}, {"label", detail::pairing_label(label)}}, PAIR_TIMEOUT);
    auto token = reply.find("token");
    auto device = reply.find("device");
    bool usable = token != reply.end() && token->is_string() && token_form_ok(token->get_ref<const std::string&>()) &&
                  device != reply.end() && device->is_object() && device->contains("id") && is_set((*device)["id"]);
    if (!usable)
        throw ApiError(std::string(ODD_REPLY), 0, false);

    auto previous = read_device();
    std::optional<std::filesystem::path> kept;
    try {
        // A damaged record is kept beside the new one, never overwritten.
        if (previous.state == DeviceFile::State::damaged)
            kept = set_damaged_device_aside();
        save_device(api.server(), *device, token->get<std::string>());
    } catch (...) {
        undo_pairing(api.server(), token->get<std::string>(), std::current_exception());
    }
    std::string stored_label = text_of(device->value("label", Json(nullptr)));
    logline("연결됨 — " + (stored_label.empty() ? std::string("(이름 없음)") : stored_label) + " (" + api.server() +
            ")");

    if (kept)
        logline("손상된 연결 정보를 옆에 남김 — " + platform::path_to_utf8(*kept));

    if (previous.record && text_of((*previous.record)["deviceId"]) != text_of((*device)["id"]))
        forget(*previous.record);

    auto collector_member = reply.find("collector");
    Json result{{"device", *device},
                {"server", api.server()},
                {"collector", collector_member != reply.end() ? *collector_member : Json(nullptr)},
                {"pending", reply.contains("pending") && is_set(reply["pending"])}};
    if (kept)
        result["kept"] = platform::path_to_utf8(*kept);
    if (previous.record)
        result["replaced"] = text_of((*previous.record)["label"]);
    return result;
}

Json forget(const Json& record) noexcept
{
    try {
        try {
            api_for(record).post("/agent/v1/forget", Json::object(), FORGET_TIMEOUT);
            return Json{{"ok", true}};
        } catch (const Unpaired&) {
            return Json{{"ok", true}};
        } catch (const std::exception& error) {
            return Json{{"ok", false}, {"error", message_of(error)}};
        }
    } catch (...) {
        return Json{{"ok", false}, {"error", "알 수 없는 오류"}};
    }
}

Json unpair()
{
    // The server and device.json must not disagree: no request unless the record can go.
    check_home(false);
    Json result = Json{{"ok", true}};
    auto device = read_device();
    if (device.record)
        result = forget(*device.record);
    if (device.state == DeviceFile::State::damaged) {
        auto kept = set_damaged_device_aside();
        result["kept"] = platform::path_to_utf8(kept);
        logline("손상된 연결 정보를 옆에 남김 — " + platform::path_to_utf8(kept));
    } else {
        std::error_code error;
        std::filesystem::remove(settings().device_path, error);
        if (error && error != std::errc::no_such_file_or_directory)
            throw std::filesystem::filesystem_error("remove", settings().device_path, error);
    }
    if (settings().installed_build) {
        try {
            result["task"] = unregister_task();
        } catch (const PowerShellUnavailable& error) {
            result["task"] = error.what();
            result["taskFailed"] = true;
        }
    }
    if (result["ok"].get<bool>())
        logline("연결 끊음");
    else
        logline("연결 끊음 (서버 목록에서는 못 지움 — " + result["error"].get<std::string>() + ")");
    return result;
}

Json hello(std::chrono::milliseconds limit)
{
    auto record = load_device();
    if (!record)
        throw Unpaired("아직 연결되지 않았습니다.", 0, false);
    return api_for(*record).post("/agent/v1/hello", Json::object(), limit);
}

} // namespace collector
