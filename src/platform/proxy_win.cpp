#include <windows.h>

#include <winhttp.h>

#include "platform/detail/win_proxy.hpp"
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

} // namespace

std::optional<std::string> proxy_entry(const std::string& list, std::string_view scheme)
{
    std::optional<std::string> bare;
    std::optional<std::string> chosen;
    std::size_t start = 0;
    while (start < list.size() && !chosen) {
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
            chosen = entry.substr(eq + 1);
        }
    }
    if (!chosen)
        chosen = bare;
    if (chosen) {
        if (auto marker = chosen->find("://"); marker != std::string::npos)
            chosen->erase(0, marker + 3);
        while (!chosen->empty() && chosen->back() == '/')
            chosen->pop_back();
    }
    return chosen;
}

std::optional<UserProxy> user_proxy(std::string_view scheme)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::nullopt;
    GlobalText proxy{config.lpszProxy};
    GlobalText bypass{config.lpszProxyBypass};
    GlobalText script{config.lpszAutoConfigUrl};
    if (proxy.text == nullptr)
        return std::nullopt;
    auto entry = proxy_entry(narrow(proxy.text), scheme);
    if (!entry || entry->empty())
        return std::nullopt;
    return UserProxy{*entry, bypass.text != nullptr ? narrow(bypass.text) : std::string()};
}

std::optional<std::string> system_proxy(std::string_view scheme)
{
    auto chosen = user_proxy(scheme);
    if (!chosen)
        return std::nullopt;
    return "http://" + chosen->proxy;
}

} // namespace platform
