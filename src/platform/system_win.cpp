#include <system_error>

#include "platform/platform.hpp"

// clang-format off
// <windows.h> must come first: the shell headers rely on its types.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include "platform/detail/win_handle.hpp"
#include "platform/detail/win_text.hpp"

namespace platform {

namespace {

// Paths of the \\?\ form come back from GetFinalPathNameByHandleW; callers expect the plain form.
std::wstring strip_long_prefix(std::wstring path)
{
    constexpr std::wstring_view unc_prefix = L"\\\\?\\UNC\\";
    constexpr std::wstring_view prefix = L"\\\\?\\";
    if (path.starts_with(unc_prefix))
        return L"\\\\" + path.substr(unc_prefix.size());
    if (path.starts_with(prefix))
        return path.substr(prefix.size());
    return path;
}

std::optional<std::wstring> final_path(const std::wstring& path)
{
    // No access rights needed: the handle only names the file.
    OwnedHandle file = own_handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
        return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD got = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (got == 0)
            return std::nullopt;
        if (got < buffer.size()) {
            buffer.resize(got);
            return strip_long_prefix(std::move(buffer));
        }
        buffer.resize(got); // the size needed, terminator included
    }
}

std::filesystem::path known_folder(const KNOWNFOLDERID& id, const char* name)
{
    PWSTR raw = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(raw, &::CoTaskMemFree);
    if (FAILED(result) || raw == nullptr || *raw == L'\0') {
        int code = ERROR_PATH_NOT_FOUND;
        // An HRESULT that wraps a Win32 error is reported as that error, so the system's text fits.
        if (FAILED(result))
            code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : static_cast<int>(result);
        throw OsError(std::string("SHGetKnownFolderPath(") + name + ")", code);
    }
    return std::filesystem::path(std::wstring(raw));
}

} // namespace

std::string error_text(int code)
{
    LPWSTR raw = nullptr;
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(raw, &::LocalFree);
    if (length == 0 || raw == nullptr)
        return "unknown error " + std::to_string(code);
    std::wstring_view text(raw, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.remove_suffix(1);
    return narrow(text);
}

std::string_view line_break() noexcept
{
    return "\r\n";
}

std::string_view path_list_separator() noexcept
{
    return ";";
}

std::vector<std::string> arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Out of memory only; the narrow arguments are better than none.
        std::vector<std::string> fallback;
        for (int i = 0; i < argc; ++i)
            fallback.emplace_back(argv[i]);
        return fallback;
    }
    std::unique_ptr<LPWSTR, decltype(&::LocalFree)> owned(wide, &::LocalFree);
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        result.push_back(narrow(wide[i]));
    return result;
}

std::optional<std::string> env(std::string_view name)
{
    std::wstring wide_name = widen(name);
    std::wstring buffer(256, L'\0');
    for (;;) {
        // A zero result is both "unset" and "empty"; only the last error tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (got < buffer.size()) {
            buffer.resize(got);
            return narrow(buffer);
        }
        buffer.resize(got); // the size needed, terminator included
    }
}

void set_env(std::string_view name, const std::optional<std::string>& value)
{
    const std::wstring wide_name = widen(name);
    const std::wstring wide_value = value ? widen(*value) : std::wstring();
    if (!::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr))
        throw OsError("SetEnvironmentVariableW", static_cast<int>(::GetLastError()));
    // The C runtime keeps a copy of its own, which getenv() in libraries reads; it cannot hold an
    // empty value (that removes the variable there).
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
}

long process_id() noexcept
{
    return static_cast<long>(::GetCurrentProcessId());
}

Command silent_installer_command(const std::filesystem::path& installer)
{
    return {installer, {"/S"}};
}

bool process_running(long pid) noexcept
{
    if (pid <= 0)
        return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

std::filesystem::path executable_path()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0)
            throw OsError("GetModuleFileNameW", static_cast<int>(::GetLastError()));
        // A full buffer means the name was cut short.
        if (got < buffer.size()) {
            buffer.resize(got);
            break;
        }
        if (buffer.size() >= 32768)
            throw OsError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
    if (auto resolved = final_path(buffer))
        return std::filesystem::path(*resolved);
    return std::filesystem::path(buffer);
}

std::filesystem::path user_home()
{
    return known_folder(FOLDERID_Profile, "Profile");
}

std::filesystem::path local_app_data()
{
    return known_folder(FOLDERID_LocalAppData, "LocalAppData");
}

} // namespace platform
