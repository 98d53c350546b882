/*
 * Builds the texts of OsError: call "open" with code 2 gives "open failed (2): " plus the system's
 * text, while with_message appends only the code.
 */
#include "platform/platform.hpp"

namespace platform {

OsError::OsError(std::string_view call, int code)
    : std::runtime_error(std::string(call) + " failed (" + std::to_string(code) + "): " + error_text(code)), code_(code)
{
}

OsError::OsError(Verbatim, const std::string& text, int code) : std::runtime_error(text), code_(code) {}

OsError OsError::with_message(const std::string& message, int code)
{
    return OsError(Verbatim{}, message + " (" + std::to_string(code) + ")", code);
}

} // namespace platform
