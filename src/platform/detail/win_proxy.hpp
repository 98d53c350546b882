#pragma once

// The proxy entry of a WinHTTP proxy list ("http=host:80;https=host:443" or a bare "host:port"
// for every scheme) for one scheme.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The entry as "host:port", any "scheme://" before it dropped (WinHTTP would read the scheme as
// the host); nullopt when the list has none for that scheme.
std::optional<std::string> proxy_entry(const std::string& list, std::string_view scheme);

// The user's named proxy for a scheme (Internet Options, as WinHTTP reads them) with its bypass
// list ("" when none); nullopt for a direct connection.
struct UserProxy
{
    std::string proxy; // host:port
    std::string bypass;
};
std::optional<UserProxy> user_proxy(std::string_view scheme);

} // namespace platform
