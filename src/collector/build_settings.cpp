/*
 * Fixes the default server, the server domain and the blog hosts from preprocessor macros.
 */
#include "collector/settings.hpp"

namespace collector {

constinit const std::string_view DEFAULT_SERVER = ZELVANE_DEFAULT_SERVER;
constinit const std::string_view SERVER_DOMAIN = ZELVANE_SERVER_DOMAIN;
const std::vector<std::string> NAVER_HOSTS = {ZELVANE_NAVER_HOSTS_LIST};

} // namespace collector
