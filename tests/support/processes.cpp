/*
 * Searches Linux's /proc for live processes that belong to given folders. The folders are resolved
 * first, then each numeric entry is read for its state, executable and arguments, and a match in
 * either of the last two is enough. Processes may end during the scan, so failed reads count as
 * "not there". The waiting function repeats the whole scan until it finds nothing or its time is
 * up.
 */
#include "support/processes.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/platform.hpp"

namespace test_support {

namespace {

// "" for a process that ended while it was read (the read then fails and the stream throws).
std::string read_all(const std::filesystem::path& path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::exception&) {
        return {};
    }
}

// The state letter and the parent of /proc/<pid>/stat; the name before them may hold anything.
bool stat_of(long pid, char& state, long& parent)
{
    std::string text = read_all(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    // Searching from the end copes with a name that holds a parenthesis: in "42 (a) b) S 7" the
    // last one is at 8, so the state is at 10 and the parent starts at 12.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size())
        return false;
    state = text[close + 2];
    try {
        parent = std::stol(text.substr(close + 4));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::set<long> self_and_ancestors()
{
    std::set<long> found;
    long pid = platform::process_id();
    // A failed insert means that the pid was seen before, which ends the walk should the parents
    // ever form a loop.
    while (pid > 1 && found.insert(pid).second) {
        char state = 0;
        long parent = 0;
        if (!stat_of(pid, state, parent))
            break;
        pid = parent;
    }
    return found;
}

// The '/' check keeps "/tmp/ab" from counting as part of "/tmp/a", while "/tmp/a/x" does.
bool lies_under(const std::string& text, const std::vector<std::string>& folders)
{
    for (const auto& folder : folders)
        if (text == folder || (text.size() > folder.size() && text.starts_with(folder) && text[folder.size()] == '/'))
            return true;
    return false;
}

} // namespace

std::vector<ProcessInfo> processes_under(const std::vector<std::filesystem::path>& folders)
{
    std::vector<ProcessInfo> found;
    std::vector<std::string> prefixes;
    for (const auto& folder : folders) {
        std::error_code error;
        // The exe links in /proc hold resolved paths, so symlinks in the folder are resolved too.
        // The weak form also accepts a folder that has been deleted.
        auto real = std::filesystem::weakly_canonical(folder, error);
        prefixes.push_back((error ? folder : real).generic_string());
    }
    std::error_code error;
    if (!std::filesystem::is_directory("/proc", error))
        return found;
    auto mine = self_and_ancestors();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        long pid = std::stol(name);
        char state = 0;
        long parent = 0;
        if (mine.count(pid) != 0 || !stat_of(pid, state, parent) || state == 'Z' || state == 'X')
            continue;
        std::error_code ignored;
        std::string executable = std::filesystem::read_symlink(entry.path() / "exe", ignored).generic_string();
        // Linux adds this 10-character suffix once the executable's file is gone; without the cut,
        // a program started from a deleted folder would not match by its exact path.
        if (executable.ends_with(" (deleted)"))
            executable.resize(executable.size() - 10);
        std::string arguments = read_all(entry.path() / "cmdline");
        bool ours = lies_under(executable, prefixes);
        std::string command;
        std::size_t start = 0;
        // Arguments end in a zero byte: "sh\0-c\0" gives "sh" from 0 and "-c" from 3, then stops
        // at 6, the size.
        while (start < arguments.size()) {
            auto end = arguments.find('\0', start);
            if (end == std::string::npos)
                end = arguments.size();
            std::string argument = arguments.substr(start, end - start);
            ours = ours || lies_under(argument, prefixes);
            command += (command.empty() ? "" : " ") + argument;
            start = end + 1;
        }
        if (ours)
            found.push_back({pid, command});
    }
    return found;
}

std::vector<ProcessInfo> wait_for_processes_under(const std::vector<std::filesystem::path>& folders,
                                                  std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = processes_under(folders);
        // The scan comes before the clock is checked, so even a limit of zero looks once.
        if (left.empty() || std::chrono::steady_clock::now() >= until)
            return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace test_support
