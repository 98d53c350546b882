#pragma once

// The program's own rules for addresses: the split, the blog hosts, the server origin, the short form.
//
// Unless an operation says otherwise it may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "collector/json_fwd.hpp"

namespace collector {

// An address split into its parts; `host` is lower-cased, empty when absent.
struct SplitAddress
{
    std::string scheme; // lower-cased; empty when the address has none
    bool has_authority = false;
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;
    std::string host;
    std::optional<long> port;
};

// Splits an address by the program's own rules, which are stricter than a URL library's. Gives
// nullopt for anything that is not text or breaks a rule (forbidden characters, unbalanced or
// invalid brackets, authority characters that NFKC turns into delimiters, a bad port).
std::optional<SplitAddress> split_address(const Json& url);
std::optional<SplitAddress> split_address(std::string_view url);
inline std::optional<SplitAddress> split_address(const std::string& url)
{
    return split_address(std::string_view(url));
}
inline std::optional<SplitAddress> split_address(const char* url)
{
    return split_address(std::string_view(url));
}

// True when the address may be read from the blog service: https, one of NAVER_HOSTS exactly,
// port absent or 443, no user information.
bool naver_ok(const Json& url);
bool naver_ok(std::string_view url);
inline bool naver_ok(const std::string& url)
{
    return naver_ok(std::string_view(url));
}
inline bool naver_ok(const char* url)
{
    return naver_ok(std::string_view(url));
}

// The normalised server origin ("scheme://authority", lower-cased); raises BadValue
// "쓸 수 없는 서버 주소입니다: <url> <server_rule_text()>" for anything but https under
// SERVER_DOMAIN or http to loopback.
std::string check_server(const Json& url);
std::string check_server(std::string_view url);
inline std::string check_server(const std::string& url)
{
    return check_server(std::string_view(url));
}
inline std::string check_server(const char* url)
{
    return check_server(std::string_view(url));
}

// The rule of check_server in one short clause, in parentheses.
std::string server_rule_text();

// check_server of ZELVANE_PROMO_SERVER when set and not empty, else of DEFAULT_SERVER.
std::string server_url();

// Which server a new pairing would try, for messages: "<server_url()>" and, when it is the
// built-in one, that ZELVANE_PROMO_SERVER is not set. Raises as server_url().
std::string server_tried_text();

// The short form of an address for "fetch" texts and log lines.
std::string short_address(const Json& url);

} // namespace collector
