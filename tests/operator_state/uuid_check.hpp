#pragma once

#include <string>
#include <string_view>

namespace operator_state_test {

// 32 lower-case hex digits of a version-4 UUID.
inline bool is_uuid4_hex(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos && text[12] == '4' &&
           std::string_view("89ab").find(text[16]) != std::string_view::npos;
}

} // namespace operator_state_test
