#include <string>
#include <vector>

#include <windows.h>

#include "platform/detail/win_text.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

// PATH and PATHEXT are lists separated by ';'; an entry may stand in double quotes.
std::vector<std::wstring> split_list(std::wstring_view text)
{
    std::vector<std::wstring> entries;
    while (true) {
        auto semicolon = text.find(L';');
        std::wstring entry(text.substr(0, semicolon));
        std::erase(entry, L'"');
        if (!entry.empty())
            entries.push_back(entry);
        if (semicolon == std::wstring_view::npos)
            break;
        text.remove_prefix(semicolon + 1);
    }
    return entries;
}

bool ends_with_no_case(std::wstring_view text, std::wstring_view tail)
{
    return text.size() >= tail.size() &&
           ::CompareStringOrdinal(text.data() + (text.size() - tail.size()), static_cast<int>(tail.size()), tail.data(),
                                  static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

// The file's path with its name spelt as on disk (PATHEXT is upper case, the files mostly not), or
// nullopt when there is no such file.
std::optional<std::filesystem::path> existing_file(const std::wstring& path)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return std::nullopt;
    ::FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    return std::filesystem::path(path).parent_path() / found.cFileName;
}

} // namespace

// SearchPathW would look in the program's folder and the current folder before PATH; a program
// we start by name must come from PATH alone.
std::optional<std::filesystem::path> find_on_path(std::string_view name)
{
    if (name.empty() || name.find_first_of("\\/:*?") != std::string_view::npos || name == "." || name == "..")
        return std::nullopt;
    try {
        auto search = env("PATH");
        if (!search)
            return std::nullopt;
        auto pathext = env("PATHEXT");
        auto extensions = split_list(widen(pathext && !pathext->empty() ? *pathext : ".COM;.EXE;.BAT;.CMD"));
        std::wstring wide_name = widen(name);

        std::vector<std::wstring> suffixes;
        for (const auto& extension : extensions)
            if (ends_with_no_case(wide_name, extension)) {
                suffixes.emplace_back();
                break;
            }
        suffixes.insert(suffixes.end(), extensions.begin(), extensions.end());

        for (const auto& folder : split_list(widen(*search))) {
            std::wstring stem = folder;
            if (stem.back() != L'\\' && stem.back() != L'/')
                stem += L'\\';
            stem += wide_name;
            for (const auto& suffix : suffixes)
                if (auto found = existing_file(stem + suffix))
                    return found;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace platform
