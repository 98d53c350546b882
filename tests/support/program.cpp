/*
 * Runs a program in an environment built for one run and gives access to its result. The path
 * functions return locations fixed at compile time by macros. start_program removes variables that
 * could leak in from the tester's session, derives the run's own locations from options.home and
 * leaves the child running, while run_program also waits for its end. output_lines splits captured
 * text into lines to compare.
 */
#include "support/program.hpp"

#include "platform/platform.hpp"

namespace test_support {

std::filesystem::path built_program()
{
    return ZELVANE_TEST_BUILD_PROGRAM;
}

std::filesystem::path standin_folder()
{
    return ZELVANE_TEST_STANDIN_DIR;
}

std::filesystem::path standin_program()
{
    return ZELVANE_TEST_STANDIN_PROGRAM;
}

std::filesystem::path installed_program()
{
    // Only the file name comes from the build path: build/bin/x becomes prefix/x.
    return std::filesystem::path(ZELVANE_TEST_INSTALL_PREFIX) / std::filesystem::path(built_program()).filename();
}

platform::Child start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const ProgramOptions& options)
{
    platform::ChildOptions child;
    for (const char* name :
         {"ZELVANE_PROMO_HOME", "ZELVANE_PROMO_SERVER", "ZELVANE_TEST_MODE", "ZLV_OUT", "LOCALAPPDATA", "SHOT_SIZE",
          "SHOT_POS", "SHOT_DELAY_MS", "COMPUTERNAME", "DBUS_SESSION_BUS_ADDRESS"})
        child.env.emplace_back(name, std::nullopt);
    child.env.emplace_back("ZELVANE_PROMO_HOME", platform::path_to_utf8(options.home));
    // The sealing key of the run's user lives beside its home, never in the tester's own folders.
    child.env.emplace_back("XDG_CONFIG_HOME", platform::path_to_utf8(options.home) + "-config");
    // The stand-in for PowerShell's task cmdlets comes first on the search path, with a store of its own.
    child.env.emplace_back("PATH", std::string(ZELVANE_TEST_STANDIN_DIR) +
                                       std::string(platform::path_list_separator()) +
                                       platform::env("PATH").value_or("/usr/bin:/bin"));
    child.env.emplace_back("ZELVANE_TASK_STORE", platform::path_to_utf8(options.home) + "-tasks.json");
    // The caller's entries go in last, after the removals and the values set above, and may name a
    // variable that is already in the list.
    child.env.insert(child.env.end(), options.env.begin(), options.env.end());
    child.stdout_mode = options.stdout_mode;
    child.stderr_mode = options.stderr_mode;
    return platform::Child::start(program, args, child);
}

platform::ChildResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProgramOptions& options)
{
    return start_program(program, args, options).wait();
}

std::vector<std::string> output_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // Text without a final newline still yields its last line: "a\r\nb" gives "a" and "b". A
        // final newline adds no empty line, so "a\n" gives one line.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

} // namespace test_support
