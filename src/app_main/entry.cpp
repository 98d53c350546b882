#include "app_main/app_main.hpp"
#include "cli/cli.hpp"
#include "collector/activity_log.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"

namespace app_main {

namespace {

void set_up_output()
{
    std::optional<std::filesystem::path> out_file;
    // An empty variable counts as unset.
    if (auto out = platform::env("ZLV_OUT"); out && !out->empty())
        out_file = platform::path_from_utf8(*out);
    platform::setup_output(out_file);
}

bool set_and_not_empty(std::string_view name)
{
    auto value = platform::env(name);
    return value && !value->empty();
}

int dispatch(const std::vector<std::string>& arguments, const Hooks& hooks)
{
    set_up_output();

    if (!arguments.empty() && arguments.front() == "--update-health") {
        // The update helper reads the exit code; an operator reads why.
        std::string running(release_info::VERSION);
        if (arguments.size() < 2) {
            collector::print_line("[X] --update-health 다음에 이 실행 파일의 버전(" + running + ")을 넣어 주세요.");
            return 1;
        }
        if (arguments.size() > 2) {
            collector::print_one_line("[X] --update-health 는 버전 하나만 받습니다: " + arguments[2]);
            return 1;
        }
        if (arguments[1] != running) {
            collector::print_one_line("[X] 이 실행 파일의 버전은 " + running + "입니다(받은 버전: " + arguments[1] +
                                      "). 점검하지 않았습니다.");
            return 1;
        }
        return hooks.self_check();
    }

    hold_mutex(collector::APP_MUTEX);
    // What a process ended in the middle of a write left behind; a running one's files stay.
    collector::remove_stale_temporaries();

    if (!arguments.empty() && arguments.front() == "--scheduled" && collector::settings().installed_build &&
        !set_and_not_empty("ZELVANE_TEST_MODE") && hooks.scheduled_update_step) {
        if (hooks.scheduled_update_step())
            return 20;
    }

    if (arguments.empty() || arguments.front() == "--shot")
        return hooks.window(arguments);
    return hooks.command_dispatcher(arguments);
}

// Set once, before the interrupt watcher starts.
std::function<bool()>& close_window_hook()
{
    static std::function<bool()> hook;
    return hook;
}

// The window closes as by its close box; a collection run of a command ends as a stop on the
// first interrupt; any other, and a second one, ends the process at once.
bool on_user_interrupt() noexcept
{
    try {
        if (close_window_hook() && close_window_hook()())
            return true;
    } catch (...) {
    }
    if (cli::stop_command_run())
        return true;
    collector::logline("프로그램 오류 Interrupt: 사용자가 중단함");
    return false;
}

} // namespace

int main(const std::vector<std::string>& arguments, const Hooks& hooks)
{
    platform::make_new_files_private();
    close_window_hook() = hooks.close_window;
    platform::on_interrupt(on_user_interrupt);
    try {
        return dispatch(arguments, hooks);
    } catch (const collector::ExitRequest& request) {
        if (request.code())
            return *request.code();
        if (!request.text().empty())
            collector::print_line(request.text());
        return 1;
    } catch (...) {
        auto failure = std::current_exception();
        collector::logline("프로그램 오류 " + collector::flattened_failure(failure));
        // The log may live in the very folder that failed: the console line is then the only trace.
        collector::print_line("[X] " + collector::flatten(collector::console_failure(failure)));
        return 1;
    }
}

} // namespace app_main
