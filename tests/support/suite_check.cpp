// The first and the last step of the test suite (a CTest fixture): "prepare" gives the suite empty
// temporary and runtime folders of its own; "check" fails when a process of the suite is still
// running, when anything is left in the temporary folder, or when a lock of the runtime folder is
// still held. Locks that nobody holds any more (their holder was killed, or ended without closing
// them) are removed and named.
//
// Usage: zelvane-suite-check prepare <temporary folder> <runtime folder>
//        zelvane-suite-check check <build folder> <temporary folder> <runtime folder>

#include <iostream>

#include "platform/platform.hpp"
#include "support/processes.hpp"

namespace {

namespace fs = std::filesystem;

int prepare(const fs::path& temporary, const fs::path& runtime)
{
    for (const auto& folder : {temporary, runtime}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return 0;
}

int check(const fs::path& build, const fs::path& temporary, const fs::path& runtime)
{
    int failures = 0;
    // A process that a test has just let go gets a moment to end.
    for (const auto& left : test_support::wait_for_processes_under({build, temporary}, std::chrono::seconds(10))) {
        std::cout << "still running: " << left.pid << " " << left.command << "\n";
        ++failures;
    }
    for (const auto& entry : fs::directory_iterator(temporary)) {
        std::cout << "left in the temporary folder: " << entry.path().string() << "\n";
        ++failures;
    }
    for (const auto& entry : fs::directory_iterator(runtime)) {
        if (!entry.is_regular_file()) {
            std::cout << "left in the runtime folder: " << entry.path().string() << "\n";
            ++failures;
            continue;
        }
        auto lock = platform::ByteLock::try_acquire(entry.path());
        if (!lock.held()) {
            std::cout << "a lock still held: " << entry.path().string() << "\n";
            ++failures;
            continue;
        }
        std::cout << "removed an unheld lock: " << entry.path().filename().string() << "\n";
        fs::remove(entry.path());
    }
    if (failures == 0)
        std::cout << "no process, temporary file or held lock of the suite is left\n";
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "prepare" && argc == 4)
            return prepare(argv[2], argv[3]);
        if (mode == "check" && argc == 5)
            return check(argv[2], argv[3], argv[4]);
        std::cerr << "usage: zelvane-suite-check prepare <temporary> <runtime> | check <build> <temporary> <runtime>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
