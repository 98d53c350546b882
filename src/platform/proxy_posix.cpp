/*
 * Answers nullopt for every scheme without looking at the argument.
 */
#include "platform/platform.hpp"

namespace platform {

std::optional<std::string> system_proxy(std::string_view)
{
    return std::nullopt;
}

} // namespace platform
