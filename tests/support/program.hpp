#pragma once

// Runs the built program as a user would: a child process with a chosen environment, its output
// and exit code captured.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace test_support {

// The executable in the build tree (a development run).
std::filesystem::path built_program();

// The folder of the built stand-in for PowerShell's task cmdlets ("powershell").
std::filesystem::path standin_folder();
// The stand-in itself in that folder (powershell, powershell.exe on Windows).
std::filesystem::path standin_program();

// The executable of the installed layout that the install fixture lays out in the build tree.
std::filesystem::path installed_program();

struct ProgramOptions
{
    ProgramOptions(std::filesystem::path home_folder = {}) : home(std::move(home_folder)) {}

    // Home folder of the run (ZELVANE_PROMO_HOME); every other variable the program reads is
    // removed unless set here. The sealing key goes to "<home>-config" and the task store to
    // "<home>-tasks.json"; the PowerShell stand-in comes first on PATH.
    std::filesystem::path home;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    platform::StreamMode stdout_mode = platform::StreamMode::capture;
    platform::StreamMode stderr_mode = platform::StreamMode::capture;
};

platform::Child start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const ProgramOptions& options);

platform::ChildResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProgramOptions& options);

// The lines of a program's output, without their LF or CR LF ends.
std::vector<std::string> output_lines(const std::string& text);

} // namespace test_support
