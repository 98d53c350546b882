#include <climits>
#include <string>

#include <windows.h>

#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

constexpr UINT KOREAN = 949;

// The UTF-16 of bytes that all decode, or false when any of them does not.
bool convert_strict(std::string_view bytes, std::wstring& wide)
{
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("text too long to convert");
    int length = static_cast<int>(bytes.size());
    int needed = ::MultiByteToWideChar(KOREAN, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (needed <= 0)
        return false;
    std::wstring converted(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(KOREAN, MB_ERR_INVALID_CHARS, bytes.data(), length, converted.data(), needed) <= 0)
        return false;
    wide += converted;
    return true;
}

} // namespace

std::string decode_cp949(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    if (!::IsValidCodePage(KOREAN))
        throw OsError("IsValidCodePage(949)", static_cast<int>(ERROR_INVALID_PARAMETER));
    std::wstring wide;
    if (convert_strict(bytes, wide))
        return narrow(wide);

    // Without MB_ERR_INVALID_CHARS the call puts the code page's own default character in place of
    // a bad byte, and one bad byte fails the whole strict call: go character by character instead.
    wide.clear();
    for (std::size_t i = 0; i < bytes.size();) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (i + 1 < bytes.size() && ::IsDBCSLeadByteEx(KOREAN, byte) && convert_strict(bytes.substr(i, 2), wide)) {
            i += 2;
            continue;
        }
        if (!convert_strict(bytes.substr(i, 1), wide))
            wide += L'\xFFFD';
        ++i;
    }
    return narrow(wide);
}

} // namespace platform
