#include "platform/platform.hpp"

namespace platform {

OsError::OsError(std::string_view call, int code)
    : std::runtime_error(std::string(call) + " failed (" + std::to_string(code) + "): " + error_text(code)), code_(code)
{
}

} // namespace platform
