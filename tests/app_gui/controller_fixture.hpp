#pragma once

// The controller on Qt's offscreen platform against the sandbox alert server and the loopback blog
// service, with its delayed calls on a manual timer, its questions answered by the test and the
// shell recorded.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "app_gui/controller.hpp"
#include "collector/json.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace controller_test {

using app_gui::App;
using app_gui::TimerKind;
using collector::Json;

// The controller's delayed calls, fired only when a test says so.
class ManualTimers
{
public:
    decltype(app_gui::AppSeams::after) seam();
    // Runs the calls of this kind that are pending now, in order; how many ran.
    int fire(TimerKind kind);
    int pending(TimerKind kind) const;
    // The delay of the last pending call of this kind, or -1.
    int delay(TimerKind kind) const;

private:
    struct Entry
    {
        TimerKind kind;
        int ms;
        std::function<void()> call;
    };
    std::vector<Entry> entries_;
};

// A gate that a server or service thread waits at until the test opens it.
class Gate
{
public:
    void wait();
    void open();
    bool reached() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool reached_ = false;
};

// The update service as the tests script it.
class FakeUpdater final : public app_gui::Updater
{
public:
    Json check(bool force, const std::function<void(const Json&)>& progress) override;
    Json apply_failed() override;
    std::string launch_install(const std::filesystem::path& executable, std::uintptr_t owner_window) override;

    void answer(Json status);         // null: the check raises a file-system error
    std::vector<bool> checks() const; // the force flag of every check
    std::optional<Gate>& gate() { return gate_; }
    int launches = 0;
    int failures_recorded = 0;
    bool launch_fails = false;
    std::uintptr_t owner = 0;

private:
    mutable std::mutex mutex_;
    Json answer_ = {{"status", "current"}};
    std::vector<bool> checks_;
    std::optional<Gate> gate_;
};

struct Options
{
    bool installed = false;
    bool paired = false;
    bool test_mode = false;
    bool updater = true;
    bool real_timers = false; // the system's timers in place of the manual ones
    std::vector<std::string> arguments{};
    sandbox_server::Options server{};
};

class ControllerTest : public ::testing::Test
{
protected:
    std::deque<Gate> gates; // first made, last gone: server threads may still wait at one
    test_support::TempHome home;
    test_support::VirtualTime time;
    test_support::PageServer pages;
    test_support::TempDir dir;
    std::unique_ptr<sandbox_server::SandboxServer> server;
    std::optional<test_support::ScopedEnvironment> env;
    ManualTimers timers;
    std::deque<bool> answers;       // the next answers to questions (no when none is left)
    std::vector<QString> questions; // "title: text" of every question asked
    std::vector<QUrl> opened;       // what the shell was asked to open
    bool shell_opens = true;        // what the shell answers
    int destroyed = 0;
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
    std::unique_ptr<QWidget> root;
    std::unique_ptr<App> app;
    std::optional<vornak::Fonts> fonts;
    sandbox_server::PairedDevice device;

    // Starts the server, sets the environment and the build, pairs when asked, creates the window.
    void start(Options options = {});
    void SetUp() override;
    void TearDown() override;

    app_gui::Controls& c() { return app->controls(); }

    // Fires the poll until the condition holds (real time, bounded); whether it did.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Lets every worker end and every message be handled.
    void settle();
    void tick(int count = 1);

    std::string logbox() const;
    std::string logfile() const;
    bool log_has(const std::string& text) const { return logbox().find(text) != std::string::npos; }
    int count_in_log(const std::string& text) const;
    // The text colours ("#rrggbb") used in the log box.
    std::set<QString> colours_in_log() const;
    // The texts of the connection box's labels.
    std::vector<std::string> conn_texts();
    QString chip() { return c().chips->status->text(); }
    QString tip_text() { return c().chips->update_detail; }
    bool tip_shown() { return c().chips->tip != nullptr; }
    std::vector<sandbox_server::RecordedRequest> requests_to(const std::string& path) const;
    // A page of the blog service that holds its answer until its gate opens (replacing its usual
    // one). Every gate opens at the end of the test at the latest.
    Gate& gated_page(const std::string& path);
};

inline std::string text(const QString& value)
{
    return value.toStdString();
}

} // namespace controller_test
