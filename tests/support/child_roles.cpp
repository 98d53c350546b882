/*
 * Lets one test binary play other processes. Static registrars fill a shared table of roles,
 * run_child_role looks a role up there at the start of main, and start_self launches the same
 * binary again with the flag and role name that this lookup expects. A caller must exit with the
 * code it is given and go on to the tests only on nullopt.
 */
#include "support/child_roles.hpp"

#include <map>
#include <thread>

#include "platform/platform.hpp"

namespace test_support {

namespace {

// The function-local static is built on first use, so a registrar in another source file can add
// to the table whatever the order of static initialisation.
std::map<std::string, ChildRole>& roles()
{
    static std::map<std::string, ChildRole> table;
    return table;
}

constexpr std::string_view child_flag = "--zelvane-child";

} // namespace

ChildRoleRegistrar::ChildRoleRegistrar(std::string name, ChildRole role)
{
    // emplace keeps the first entry, so a second role under the same name is dropped without an
    // error.
    roles().emplace(std::move(name), std::move(role));
}

std::optional<int> run_child_role(int argc, char** argv)
{
    auto args = platform::arguments(argc, argv);
    // A copy of this executable standing in for another program plays its role with every argument.
    if (auto named = platform::env(PROGRAM_ROLE_VARIABLE); named && !named->empty()) {
        std::string stem;
        try {
            stem = platform::path_to_utf8(platform::executable_path().stem());
        } catch (const std::exception&) {
        }
        std::size_t start = 0;
        // With "a=x;b=y" the first pass reads "a=x" and moves start to 4; the second reads "b=y",
        // finds no further ';' and ends the loop. A pair without '=' is passed over, and so is one
        // whose role is not registered.
        while (start <= named->size()) {
            auto end = named->find(';', start);
            const std::string pair = named->substr(start, end == std::string::npos ? std::string::npos : end - start);
            const auto equals = pair.find('=');
            if (equals != std::string::npos && stem == pair.substr(0, equals)) {
                if (auto found = roles().find(pair.substr(equals + 1)); found != roles().end())
                    return found->second(std::vector<std::string>(args.begin() + 1, args.end()));
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // A copy standing in for a program whose name the variable misses would run every test,
        // and each fake it starts would do the same: it fails instead.
        if (args.size() < 2 || args[1] != child_flag) {
            platform::write_stderr("no role in " + std::string(PROGRAM_ROLE_VARIABLE) + " for \"" + stem +
                                   "\"; a copy of a test executable does not run the tests\n");
            return 98;
        }
    }
    if (args.size() < 3 || args[1] != child_flag)
        return std::nullopt;
    auto found = roles().find(args[2]);
    if (found == roles().end()) {
        platform::write_stderr("unknown child role: " + args[2] + "\n");
        return 99;
    }
    return found->second(std::vector<std::string>(args.begin() + 3, args.end()));
}

platform::Child start_self(std::string_view role, const std::vector<std::string>& args, platform::ChildOptions options)
{
    std::vector<std::string> all{std::string(child_flag), std::string(role)};
    all.insert(all.end(), args.begin(), args.end());
    return platform::Child::start(platform::executable_path(), all, options);
}

bool wait_for_output(platform::Child& child, std::string_view marker, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.output_so_far().find(marker) != std::string::npos)
            return true;
        // The child may print the marker and end between the search above and this poll, so its
        // output is searched once more before the answer is false.
        if (child.wait_for(std::chrono::milliseconds(0)))
            return child.output_so_far().find(marker) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void park_forever()
{
    // Bounded so that an orphan never outlives a broken test run by much.
    std::this_thread::sleep_for(std::chrono::minutes(5));
}

} // namespace test_support
