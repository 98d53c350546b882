#include <memory>

#include "app_gui/app_gui.hpp"
#include "app_main/app_main.hpp"
#include "auto_update/auto_update.hpp"
#include "cli/cli.hpp"
#include "collector/collection_run.hpp"
#include "collector/json.hpp"
#include "collector/self_check.hpp"
#include "operator_state/operator_state.hpp"
#include "vornak/vornak.hpp"

namespace app_main {

namespace {

// Units below the entry reach the higher ones only through what is attached here.
void attach_units()
{
    collector::attach_run_context([](const collector::Json& record) {
        collector::RunContext context;
        context.checkpoint = std::make_unique<operator_state::Checkpoint>(record);
        context.reports = std::make_unique<operator_state::RunMonitor>();
        return context;
    });
    // The self-check's widget step loads the kit without creating a window.
    collector::attach_widget_check([] { return vornak::toolkit_check(); });
}

} // namespace

// Each unit that serves the entry attaches its operation here as it joins the program.
Hooks attached_hooks()
{
    attach_units();
    Hooks hooks;
    hooks.self_check = [] { return collector::probe(); };
    hooks.scheduled_update_step = [] { return auto_update::scheduled_update_step([] { return viewer_is_open(); }); };
    hooks.window = [](const std::vector<std::string>& arguments) { return app_gui::main(arguments, hold_mutex); };
    hooks.command_dispatcher = [](const std::vector<std::string>& arguments) { return cli::command_main(arguments); };
    hooks.close_window = [] { return app_gui::request_close(); };
    return hooks;
}

} // namespace app_main
