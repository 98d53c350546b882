#pragma once

// Pairing this PC with the server, its presence, and unpairing.
//
// Unless an operation says otherwise it may be called from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "collector/failure.hpp"
#include "collector/json_fwd.hpp"

namespace collector {

// COMPUTERNAME trimmed and cut to 40 characters, else "크롤링 PC".
std::string default_label();

// Storing the record failed after the server had paired the device; the server was told to
// forget it again. what() is the Korean sentence for the user.
class DeviceNotStored : public Error
{
public:
    using Error::Error;
    std::string_view kind() const noexcept override { return "DeviceNotStored"; }
};

// Why a label given for pairing cannot be used, a Korean sentence with the rule (at most 40
// characters, no line breaks or other control characters), or nullopt.
std::optional<std::string> label_problem(std::string_view label);

// True when the text passes pair()'s code rule: such a word is never shown.
bool looks_like_code(std::string_view text);

// Pairs this PC with the code as typed (white space and "-" removed, eight Unicode digits, the
// full-width ones as ASCII) and an optional label. Gives {device, server, collector, pending},
// `kept`, the new path of a damaged device.json that was set aside, and `replaced`, the label of
// the valid pairing that this one replaced. Checks the home folder (check_home with state) before any
// request. Raises ApiError (the code or the reply is unusable, or the exchange failed), the
// BadValue of server_url, HomeUnwritable, and DeviceNotStored when the record could not be
// stored after a successful pairing. Never logs the code or the token.
Json pair(const Json& code, const std::optional<std::string>& label = std::nullopt);

// Tells the record's server to forget it: {ok: true} or {ok: false, error}. Never raises.
Json forget(const Json& record) noexcept;

// Forgets the device on its server, deletes device.json and, in the installed build, removes the
// daily task: {ok, error?, task?, taskFailed?, kept?}. Checks the home folder (check_home without
// state) before any request; a damaged device.json is set aside (`kept`, its new path) since it
// names no device to forget; PowerShell that cannot be started gives `taskFailed` true and its
// message as `task`. Raises HomeUnwritable, and file-system errors when device.json cannot be
// deleted or set aside.
Json unpair();

// The presence reply of the server; raises Unpaired "아직 연결되지 않았습니다." without a record.
Json hello(std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace collector
