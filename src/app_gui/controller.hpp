#pragma once

// The window controller App: starts every slow action on a worker thread, takes their results as
// messages on the GUI thread, keeps the controls in step, and runs the window's timer, the update
// check and hand-off and the closing rules.
//
// Everything of App runs on the GUI thread. Worker threads share only a message queue and the stop
// request with it, never the App itself, so a worker that posts after the window is gone is harmless:
// nobody reads its messages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "app_gui/view.hpp"

namespace app_gui {

// The controller's delayed calls, so that a test can drive each on its own.
enum class TimerKind {
    poll,        // the message poll, every 100 ms
    tick,        // the window's timer, every TICK_MS
    start_check, // the automatic update check 1500 ms after start
    flash,       // the end of a version tooltip flash, 3000 ms
    close_limit, // the longest wait for a work while closing, 30000 ms
    hand_off,    // the update hand-off 100 ms after the update work ends
};

// The update service as the window uses it. Called on worker threads only (one at a time); the
// window's own is auto_update::UpdateService.
class Updater
{
public:
    virtual ~Updater() = default;
    // The final status record; the progress callback gets status records on the calling thread.
    virtual Json check(bool force, const std::function<void(const Json&)>& progress) = 0;
    // Records a failed hand-off. Raises std::filesystem::filesystem_error.
    virtual Json apply_failed() = 0;
    // Hands the ready update to the update helper (showing its progress, restarting the window
    // afterwards) and gives its version. Raises auto_update::UpdateError or a file-system error.
    virtual std::string launch_install(const std::filesystem::path& executable, std::uintptr_t owner_window) = 0;
};

// Seams for the tests. An empty member means the system's own.
struct AppSeams
{
    // Calls `call` once on the GUI thread `ms` milliseconds later (QTimer::singleShot). Calls due
    // after the App is gone do nothing.
    std::function<void(TimerKind kind, int ms, std::function<void()> call)> after;
    // A yes/no question with the main window as owner (vornak::ask); true for yes.
    std::function<bool(const QString& title, const QString& text)> ask;
    // Opens a folder or a web address in the desktop's shell (QDesktopServices::openUrl); whether the
    // shell took it.
    std::function<bool(const QUrl& address)> open_url;
    // Makes the update service; a failure leaves the window without one. The system's is
    // auto_update::UpdateService on HOME, BUNDLE and VERSION.
    std::function<std::shared_ptr<Updater>()> make_updater;
    // Destroys the main window, which ends the event loop (close the window and quit the
    // application).
    std::function<void(QWidget* root)> destroy;
};

class App
{
public:
    // Builds the layout into `root` and starts as the window's start-up says: reads the device
    // record, fills the log box and the last-run line, queries the schedule and (when paired) the
    // server, starts the message poll and the timer, and in the installed build plans the automatic
    // update check (not with ZELVANE_TEST_MODE set, nor with "--shot" among `arguments`, the
    // process arguments). The window's close box is routed to the closing rules.
    App(QWidget* root, const vornak::Fonts& fonts, std::vector<std::string> arguments, AppSeams seams = {});
    // Forgets the window; worker threads still running go on by themselves and are not waited for.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Controls& controls() noexcept;

    // The state, for the start-up and the tests.
    std::optional<std::string> work() const;
    bool closing() const noexcept;
    bool paired() const noexcept;
    // The window has been destroyed (closed for good); the App then handles nothing more.
    bool destroyed() const noexcept;

    // Waits up to `limit` (real time) until no worker or query thread of this App runs; whether none
    // does. For the end of the process and the tests.
    bool wait_workers(std::chrono::milliseconds limit) const;
    // Messages handled so far (the tests see from it that the queue has run dry).
    std::size_t handled() const noexcept;

    // The controller's inside (controller_p.hpp), private to the unit.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// True when version text a is lower than b: the first three "."-fields as numbers (missing or
// non-digit fields count 0).
bool ver_lt(const Json& a, const Json& b);

// The server's site for a device record (or none): its server, else the configured one, checked by
// check_server; DEFAULT_SERVER when refused.
std::string site_url(const std::optional<Json>& device);

} // namespace app_gui
