#include <climits>

#include <windows.h>

#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

// The conversion calls count in int; longer text than that is no real input of ours.
int checked_length(std::size_t size)
{
    if (size > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("text too long to convert");
    return static_cast<int>(size);
}

} // namespace

std::wstring widen(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    int length = checked_length(utf8.size());
    int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (needed <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
    return wide;
}

std::string narrow(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    int length = checked_length(wide.size());
    int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

std::filesystem::path path_from_utf8(std::string_view utf8)
{
    return std::filesystem::path(widen(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path)
{
    return narrow(path.native());
}

} // namespace platform
