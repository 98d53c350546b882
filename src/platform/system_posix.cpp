#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace platform {

std::string error_text(int code)
{
    return std::strerror(code);
}

std::filesystem::path path_from_utf8(std::string_view utf8)
{
    return std::filesystem::path(std::string(utf8));
}

std::string path_to_utf8(const std::filesystem::path& path)
{
    return path.string();
}

std::string_view line_break() noexcept
{
    return "\n";
}

std::string_view path_list_separator() noexcept
{
    return ":";
}

std::vector<std::string> arguments(int argc, char** argv)
{
    std::vector<std::string> result;
    for (int i = 0; i < argc; ++i)
        result.emplace_back(argv[i]);
    return result;
}

std::optional<std::string> env(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void set_env(std::string_view name, const std::optional<std::string>& value)
{
    const std::string key(name);
    // The 1 lets setenv replace an existing value. An absent value removes the variable, while an
    // empty string leaves it set but empty.
    const int result = value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
    if (result != 0)
        throw OsError(value ? "setenv" : "unsetenv", errno);
}

long process_id() noexcept
{
    return static_cast<long>(::getpid());
}

Command silent_installer_command(const std::filesystem::path& installer)
{
    // Run through sh, the installer only has to be readable, not executable.
    return {"/bin/sh", {path_to_utf8(installer), "/S"}};
}

bool process_running(long pid) noexcept
{
    if (pid <= 0 || !(::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
        return false;
    // A child that has ended but was not reaped yet still answers kill(); as on Windows, it has ended.
    try {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size())
                return line[close + 2] != 'Z' && line[close + 2] != 'X';
        }
    } catch (...) {
    }
    return true;
}

std::filesystem::path executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw OsError("readlink(/proc/self/exe)", error.value());
    auto resolved = std::filesystem::weakly_canonical(path, error);
    // The link's own target is still a usable answer when it cannot be resolved further.
    return error ? path : resolved;
}

std::filesystem::path user_home()
{
    if (auto home = env("HOME"); home && !home->empty())
        return path_from_utf8(*home);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The error is the return value, not errno. The strings of the entry lie in buffer, which must
    // outlive their use; an unknown user gives 0 with found left null.
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0)
        throw OsError("getpwuid_r", rc);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        throw OsError("getpwuid_r", ENOENT);
    return path_from_utf8(found->pw_dir);
}

std::filesystem::path local_app_data()
{
    // A relative value is ignored like an empty one, so the result does not depend on the working
    // directory.
    if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/')
        return path_from_utf8(*data);
    return user_home() / ".local" / "share";
}

} // namespace platform
