#pragma once

// The controller's inside, shared by its files: controller.cpp (start, control states, the shell,
// helpers), controller_works.cpp (works and queries on worker threads), controller_messages.cpp
// (the message poll and handling), controller_timer.cpp (the timer, the version flash, the
// hand-off, closing).

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <variant>

#include <QPointer>

#include "app_gui/controller.hpp"
#include "collector/collection_run.hpp"
#include "operator_state/operator_state.hpp"

namespace app_gui {

inline constexpr std::string_view HAND_OFF_FAILED = "업데이트 창을 열지 못했습니다. 기존 버전으로 계속 사용합니다.";

// The foreground works, at most one at a time.
enum class Work { run, pair, unpair, task, update, report };
// "run", "pair", ...: the work's name for App::work and the log.
std::string work_name(Work work);

// What a worker tells the window: a closed set of messages, each handled by its own overload of
// App::Impl::_on, so that a kind without a handler does not compile.
namespace message {

struct Log // a line for the log box in a tag's colour
{
    std::string text;
    std::string tag = "plain";
};
struct Progress // a run's progress callback
{
    std::string kind;
    std::string text;
};
struct RunDone // a run's RunResult
{
    Json result;
};
struct MonitorState // the report queue's MonitorStatus after a send
{
    Json status;
};
struct UpdateProgress // a status record while the update check downloads
{
    Json status;
};
struct UpdateResult // the update check's final status record
{
    Json status;
    bool automatic = false;
};
struct HandOff // the hand-off to the update helper: started, or failed with its Korean reason
{
    bool started = false;
    std::string reason;
};
struct PairOk // pair's result record
{
    Json result;
};
struct PairFail // the Korean reason of a failed pairing
{
    std::string reason;
};
struct UnpairDone // unpair's result record
{
    Json result;
};
struct TaskState // a TaskInfo record
{
    Json info;
};
struct Hello // the server's hello reply
{
    Json reply;
};
struct HelloUnpaired // the server no longer knows the device
{
    std::string reason;
};
struct HelloFail // the hello query failed
{
    std::string reason;
};
struct WorkEnd // a foreground work has ended
{
    Work work;
};

} // namespace message

using Message =
    std::variant<message::Log, message::Progress, message::RunDone, message::MonitorState, message::UpdateProgress,
                 message::UpdateResult, message::HandOff, message::PairOk, message::PairFail, message::UnpairDone,
                 message::TaskState, message::Hello, message::HelloUnpaired, message::HelloFail, message::WorkEnd>;

// The message's kind in words, for the log line of a failed handler.
std::string_view message_name(const Message& message);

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
using Post = std::function<void(Message message)>;

struct App::Impl
{
    Impl(QWidget* root, const vornak::Fonts& fonts, std::vector<std::string> arguments, AppSeams seams);
    ~Impl();

    // ---- Fields (GUI thread only) ----
    QWidget* root;
    vornak::Fonts fonts;
    std::vector<std::string> arguments;
    AppSeams seams;
    std::shared_ptr<WorkerHub> hub = std::make_shared<WorkerHub>();
    std::shared_ptr<collector::StopRequest> stop_request = std::make_shared<collector::StopRequest>();
    std::optional<Work> work;
    bool closing = false;
    bool after_pair = false;
    std::optional<Json> device;
    QString unpaired_note;
    // The round in progress: its number, its page count and the pages read so far.
    long long round_number = 0, round_pages = 0, round_read = 0;
    long long ticks = 0;
    // The run's "done" or "fail" line (text, kind), logged once the outcome is known.
    std::optional<std::pair<std::string, std::string>> final_line;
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
    // Gives the code entry the keyboard focus with its text selected, ready for the next code.
    void _focus_code();
    void _set_chip(const QString& text, const QString& colour);
    void _destroy();
    void _open_home();
    void _open_site();
    void _say_not_opened(const std::string& what, const std::string& where);

    // ---- Works and queries (controller_works.cpp) ----
    void _spawn(std::function<void(const Post&)> body);
    void _start(Work kind, std::function<void(const Post&)> task);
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
    void _on(const message::Log& message);
    void _on(const message::Progress& message);
    void _on(const message::RunDone& message);
    void _on(const message::MonitorState& message);
    void _on(const message::UpdateProgress& message);
    void _on(const message::UpdateResult& message);
    void _on(const message::HandOff& message);
    void _on(const message::PairOk& message);
    void _on(const message::PairFail& message);
    void _on(const message::UnpairDone& message);
    void _on(const message::TaskState& message);
    void _on(const message::Hello& message);
    void _on(const message::HelloUnpaired& message);
    void _on(const message::HelloFail& message);
    void _on(const message::WorkEnd& message);
    void _lost(const std::string& reason);
    void _log_final_line(const std::string& status);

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
