#pragma once

// The controller's inside, shared by its files: controller.cpp (start, control states, the shell,
// helpers), controller_works.cpp (works and queries on worker threads), controller_messages.cpp
// (the message poll and handling), controller_timer.cpp (the timer, the version flash, the
// hand-off, closing).

#include <condition_variable>
#include <deque>
#include <mutex>

#include <QPointer>

#include "app_gui/controller.hpp"
#include "collector/collection_run.hpp"
#include "operator_state/operator_state.hpp"

namespace app_gui {

// One message from a worker to the window: a kind and its values.
struct Message
{
    std::string kind;
    Json value = nullptr;
    Json extra = nullptr;
};

// What the worker threads share with the window: the queue and the count of threads still running.
// Outlives the App for as long as any worker holds it.
class WorkerHub
{
public:
    void post(Message message);
    std::deque<Message> take();
    void started();
    void ended();
    bool wait_idle(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::deque<Message> queue_;
    int running_ = 0;
};

// Posts one message; what a worker body gets.
using Post = std::function<void(std::string kind, Json value, Json extra)>;

struct App::Impl
{
    Impl(QWidget* root, const vornak::Fonts& fonts, std::vector<std::string> arguments, AppSeams seams);
    ~Impl();

    // ---- Fields (GUI thread only) ----
    QWidget* root;
    vornak::Fonts F;
    std::vector<std::string> arguments;
    AppSeams seams;
    std::shared_ptr<WorkerHub> hub = std::make_shared<WorkerHub>();
    std::shared_ptr<collector::StopRequest> stop_evt = std::make_shared<collector::StopRequest>();
    std::optional<std::string> work;
    bool closing = false;
    bool after_pair = false;
    std::optional<Json> dev;
    QString unpaired_note;
    long long round_no = 0, round_n = 0, round_i = 0;
    long long ticks = 0;
    std::size_t handled = 0;
    QString version_detail;
    std::shared_ptr<operator_state::Monitor> monitor;
    std::shared_ptr<Updater> updater;
    bool apply_update = false;
    bool installed = false;
    bool destroyed = false;
    bool allow_close = false;
    Controls controls;
    Actions actions;
    // Cleared first at destruction: delayed calls and control actions check it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    QPointer<QObject> close_filter;

    // ---- Start, states, the shell (controller.cpp) ----
    std::function<void()> guarded(std::function<void()> action);
    void after(TimerKind kind, int ms, std::function<void()> call);
    bool busy() const { return work.has_value() || closing; }
    bool test_mode() const;
    void _sync();
    void _rebuild_conn();
    void _set_chip(const QString& text, const QString& colour);
    void _destroy();
    void _open_home();
    void _open_site();

    // ---- Works and queries (controller_works.cpp) ----
    void _spawn(std::function<void(const Post&)> body);
    void _start(const std::string& name, std::function<void(const Post&)> task);
    void _primary();
    void _run();
    void _stop();
    void _pair();
    void _unpair();
    void _task_register();
    void _task_unregister();
    void _refresh_task();
    void _check_server();
    void _check_version(bool automatic);
    void _retry_monitor();
    void _send_reports();

    // ---- Messages (controller_messages.cpp) ----
    void _poll();
    void _handle(const Message& message);
    void _progress(const std::string& kind, const std::string& text);
    void _run_done(const Json& result);
    void _update_progress(const Json& status);
    void _update_result(const Json& status, bool automatic);
    void _pair_ok(const Json& result);
    void _unpair_done(const Json& result);
    void _hello(const Json& reply);
    void _lost(const std::string& reason);
    void _work_end(const std::string& name);

    // ---- Timer, flash, hand-off, closing (controller_timer.cpp) ----
    void _tick();
    void _flash_version(const QString& text);
    void _install_update();
    void _on_close();
};

// UTF-8 in and out of Qt's text.
inline QString qtext(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A member's text: the string itself, "" for null or missing, the JSON text of anything else.
std::string text_of(const Json& record, std::string_view key);
// A member as a whole number, 0 when missing or not a number.
long long number_of(const Json& record, std::string_view key);
// A failure's message: the whole of it for the program's own kinds, what() for others, "" else.
std::string message_of_failure(const std::exception_ptr& failure);

} // namespace app_gui
