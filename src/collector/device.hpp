#pragma once

// The device record of device.json and its sealed credential.
//
// Unless an operation says otherwise it may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "collector/api.hpp"
#include "collector/json.hpp"
#include "platform/platform.hpp"

namespace collector {

// True for a value that is present and not null, false, zero, empty text, an empty array or an
// empty object.
bool is_set(const Json& value) noexcept;

// 40 to 64 of [A-Za-z0-9_-], whole.
bool token_form_ok(std::string_view token) noexcept;

// Seals or unseals bytes under the user's account with the program's entropy. Raises
// platform::OsError "윈도우 DPAPI 실패".
std::string crypt(std::string_view bytes, bool seal);

// crypt's seal and unseal of the bytes, writing nothing (platform::seal_trial): the self-check's.
platform::SealTrial crypt_trial(std::string_view bytes);

// The device record of device.json (an object with a text `token` and a set `deviceId`), or
// nullopt. Never raises; never unseals.
std::optional<Json> load_device() noexcept;

// What device.json holds, read through DEVICE_FILE_CAP: no file; a damaged one (unreadable, a
// folder, too large, not JSON, or JSON that is no record), with a short Korean `problem`; or a
// valid record. Reading never changes the file. Never raises; never unseals.
struct DeviceFile
{
    enum class State {
        absent,
        damaged,
        valid,
    };
    State state = State::absent;
    std::optional<Json> record; // the record, when valid
    std::string problem;        // what is wrong, when damaged
};
DeviceFile read_device() noexcept;

// Moves a damaged device.json aside, beside it, as "device-damaged-<yyyyMMdd-HHmmss>.json" (with
// "-2", "-3"... when that name is taken) and gives the new path. Raises
// std::filesystem::filesystem_error.
std::filesystem::path set_damaged_device_aside();

// The unsealed token of a record; raises on bad base64, a failed unseal or a token of the wrong
// form (BadValue "연결 정보 형식이 이상합니다").
std::string device_token(const Json& record);

// Seals the token and writes device.json (server, deviceId, label, token, pairedAt). Raises
// BadValue for a token of the wrong form, platform::OsError when sealing fails, and
// std::filesystem::filesystem_error when writing fails; the old file survives either.
void save_device(const std::string& server, const Json& device, const std::string& token);

// The Api for a record's server (DEFAULT_SERVER when empty) and token; raises Unpaired
// "이 PC의 연결 정보를 읽지 못했습니다. 다시 연결해 주세요." for any problem.
Api api_for(const Json& record);

} // namespace collector
