#include <windows.h>

#include <winhttp.h>

#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

struct GlobalText
{
    LPWSTR text = nullptr;
    ~GlobalText()
    {
        if (text != nullptr)
            GlobalFree(text);
    }
};

// "http=host:80;https=host:443" or a bare "host:port" for every scheme.
std::optional<std::string> pick(const std::string& list, std::string_view scheme)
{
    std::optional<std::string> bare;
    std::size_t start = 0;
    while (start < list.size()) {
        auto end = list.find_first_of("; ", start);
        std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty())
            continue;
        auto eq = entry.find('=');
        if (eq == std::string::npos) {
            if (!bare)
                bare = entry;
        } else if (entry.compare(0, eq, scheme) == 0) {
            return "http://" + entry.substr(eq + 1);
        }
    }
    if (bare)
        return bare->find("://") == std::string::npos ? "http://" + *bare : *bare;
    return std::nullopt;
}

} // namespace

std::optional<std::string> system_proxy(std::string_view scheme)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::nullopt;
    GlobalText proxy{config.lpszProxy};
    GlobalText bypass{config.lpszProxyBypass};
    GlobalText script{config.lpszAutoConfigUrl};
    if (proxy.text == nullptr)
        return std::nullopt;
    return pick(_narrow(proxy.text), scheme);
}

} // namespace platform
