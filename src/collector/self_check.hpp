#pragma once

// The self-check ("--probe", "--update-health"): eight steps that need no state, network or window.
//
// Unless an operation says otherwise it may be called from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/http.hpp"
#include "collector/json_fwd.hpp"

namespace collector {

// One step of the self-check: a Korean display name and a check that gives its detail or raises.
struct ProbeStep
{
    std::string name;
    std::function<std::string()> check;
};

// The eight steps, in order. They touch no state, need no network, and create no window: the
// widget step runs what attach_widget_check was given (the entry wires the kit in there).
std::vector<ProbeStep> probe_steps();

// Runs each step inside its own guard, then prints one row per step ("OK   <name> <detail>" or
// "FAIL <name> — <kind>: <message>") and "PROBE OK" or "PROBE FAIL <n> — <names>" to standard
// output; 0 when every step passed, else 1. Writes nothing else.
int run_probe(const std::vector<ProbeStep>& steps);

// run_probe(probe_steps()): "--probe" and "--update-health <VERSION>".
int probe();

// The toolkit part of the widget step: its detail, or a failure. Without it the step fails.
void attach_widget_check(std::function<std::string()> check);

// The checks of steps 4, 5 and 6 over the rules given, so that a broken rule can be shown failing.
std::string probe_addresses(const std::function<bool(const Json&)>& blog_rule,
                            const std::function<std::string(const Json&)>& server_rule);
std::string probe_redirects(RedirectPolicy& naver, RedirectPolicy& server);
std::string probe_cut(const std::function<std::string(std::string_view, const Json&)>& cut_rule);

} // namespace collector
