#pragma once

// The program entry: output set-up, the health-check path, the program mutex, the scheduled update
// step, dispatch to the window or the command line, and the last-resort handler. Higher units
// attach their operations as hooks; the program sets every one of them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app_main {

struct Hooks
{
    // "--update-health <VERSION>": 0 when every self-check step passed, else 1.
    std::function<int()> self_check;
    // Before a scheduled run of the installed build: true when it handed off to an update.
    std::function<bool()> scheduled_update_step;
    // No arguments or "--shot ...": the window, given every argument.
    std::function<int(const std::vector<std::string>&)> window;
    // Every other command line, given every argument.
    std::function<int(const std::vector<std::string>&)> command_dispatcher;
    // An interrupt (Ctrl+C, SIGTERM at a logout) while the window runs: asks it to close as its close
    // box does; false when no window runs. Called on the interrupt watcher's thread.
    std::function<bool()> close_window;
};

// The hooks of the units built into this program.
Hooks attached_hooks();

// Runs the entry for `arguments` (without the program name) and gives the exit code. Never raises:
// escaped failures end with 1 and one "프로그램 오류 " line in the activity log. Main thread only.
int main(const std::vector<std::string>& arguments, const Hooks& hooks);

// Creates or opens the named mutex and keeps its handle until the process ends. True only when
// this call created it. Never raises.
bool hold_mutex(std::string_view name) noexcept;

// True while a window of the program is open in this logon session. Never raises.
bool viewer_is_open() noexcept;

} // namespace app_main
