#pragma once

// The window controller App: starts every slow action on a worker thread, takes their results as
// messages on the GUI thread, keeps the controls in step, and runs the window's timer, the update
// check and hand-off and the closing rules. (Sketch: the controller's engineer owns this header.)

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "app_gui/view.hpp"

namespace app_gui {

// Seams for the tests: timers on a virtual clock, the yes/no questions, the shell. An empty member
// means the system's own.
struct AppSeams
{
};

class App
{
public:
    // Builds the layout into `root` and starts as the window's start-up says. `arguments` are the
    // process arguments (an automatic update check is skipped when they hold "--shot").
    App(QWidget* root, const vornak::Fonts& fonts, std::vector<std::string> arguments, AppSeams seams = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Controls& controls() noexcept;
};

} // namespace app_gui
