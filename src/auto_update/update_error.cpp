/*
 * Turns version text into three numbers and refuses anything else with INVALID_VERSION. The JSON
 * overload adds only a type check before handing over to the text one, so both accept the same
 * form.
 */
#include "auto_update/auto_update.hpp"
#include "collector/failure.hpp"

namespace auto_update {

namespace {

// Six digits give 999999 at most, so the sum in parse_field cannot overflow 32 bits.
constexpr std::size_t MAX_FIELD_DIGITS = 6;

// One field: "0", or one to six ASCII digits without a leading zero.
bool parse_field(std::string_view text, std::uint32_t& value)
{
    if (text.empty() || text.size() > MAX_FIELD_DIGITS || (text.size() > 1 && text.front() == '0'))
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

} // namespace

UpdateError::UpdateError(std::string_view code, collector::SourceLocation where) : Error(std::string(code), where) {}

Version version(std::string_view text)
{
    auto first = text.find('.');
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    Version result;
    if (second == std::string_view::npos || !parse_field(text.substr(0, first), result.major) ||
        !parse_field(text.substr(first + 1, second - first - 1), result.minor) ||
        !parse_field(text.substr(second + 1), result.patch))
        throw UpdateError(code::INVALID_VERSION);
    return result;
}

Version version(const Json& value)
{
    if (!value.is_string())
        throw UpdateError(code::INVALID_VERSION);
    return version(std::string_view(value.get_ref<const std::string&>()));
}

} // namespace auto_update
