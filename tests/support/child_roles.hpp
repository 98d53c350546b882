#pragma once

// The test executable doubles as the child process of cross-process tests: started with
// "--zelvane-child <role> [args...]" it runs the role registered under that name instead of the tests.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace test_support {

using ChildRole = std::function<int(const std::vector<std::string>& args)>;

// Registers a role at static-initialisation time; use ZELVANE_CHILD_ROLE.
struct ChildRoleRegistrar
{
    ChildRoleRegistrar(std::string name, ChildRole role);
};

// "<stem>=<role>": a copy of the test executable whose file is named <stem> (a fake of a program
// the code under test starts, such as powershell.exe where no shell script can stand in) runs
// <role> with all its arguments. Several such pairs are separated by ';'.
inline constexpr std::string_view PROGRAM_ROLE_VARIABLE = "ZELVANE_TEST_PROGRAM_ROLE";

// Runs the role named by the arguments when the process was started as a child; nullopt otherwise.
std::optional<int> run_child_role(int argc, char** argv);

// Starts this test executable as a child running `role`.
platform::Child start_self(std::string_view role, const std::vector<std::string>& args = {},
                           platform::ChildOptions options = {});

// Waits (real time, bounded) until the child's captured output contains `marker`; false when the
// child ended or the bound passed first.
bool wait_for_output(platform::Child& child, std::string_view marker,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// Blocks a child role until its parent kills it or closes the bound (used by "hold until killed").
void park_forever();

} // namespace test_support

#define ZELVANE_CHILD_ROLE_CONCAT2(a, b) a##b
#define ZELVANE_CHILD_ROLE_CONCAT(a, b) ZELVANE_CHILD_ROLE_CONCAT2(a, b)
#define ZELVANE_CHILD_ROLE(name, fn)                                                                                   \
    static const ::test_support::ChildRoleRegistrar ZELVANE_CHILD_ROLE_CONCAT(zelvane_child_role_, __COUNTER__)(name,  \
                                                                                                                fn)
