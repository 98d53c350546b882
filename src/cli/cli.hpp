#pragma once

// The command line: every command but the window's, run on the main thread, with its output on
// standard output and its failures as "[X] " lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit code of a collection command by the run's status.
int exit_code_of(std::string_view status) noexcept;

// The argument after the first occurrence of `name` ("" when it is the last), nullopt when absent.
std::optional<std::string> opt(const std::vector<std::string>& args, std::string_view name);

// The command dispatcher: runs the command of the first argument and gives the exit code.
int command_main(const std::vector<std::string>& args);

// For the process's interrupt handler, on any thread: asks the collection run of a command
// ("--run", "--scheduled", the run after "--pair") to stop as a resumable stop, prints that it
// stops when the run prints its progress, and gives true; gives false when no such run is going or
// it was asked already (a second Ctrl+C then ends the process). Never fails.
bool stop_command_run() noexcept;

// "--status": connection, the server's view, the last run and the schedule. Always 0.
int cmd_status();

} // namespace cli
