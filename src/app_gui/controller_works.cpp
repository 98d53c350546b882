// The works and the free-standing queries: each on a thread of its own that only posts messages.

#include <thread>

#include "app_gui/controller.hpp"
#include "app_gui/controller_p.hpp"
#include "collector/activity_log.hpp"
#include "collector/api.hpp"
#include "collector/collection_run.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/notice.hpp"
#include "collector/pairing.hpp"
#include "collector/schedule.hpp"

namespace app_gui {

using collector::logline;

// ---- The queue and the threads ------------------------------------------------------------------

void WorkerHub::post(Message message)
{
    // Worker threads post while another thread takes, so the queue is touched only with mutex_
    // held.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
}

// Swaps the whole queue out, so the lock is held only for the exchange and the caller can handle
// the messages without blocking a worker. Messages keep the order they were posted in, and an
// empty queue gives an empty deque.
std::deque<Message> WorkerHub::take()
{
    std::lock_guard lock(mutex_);
    std::deque<Message> taken;
    taken.swap(queue_);
    return taken;
}

void WorkerHub::started()
{
    std::lock_guard lock(mutex_);
    ++running_;
}

// The counterpart of started(): each counted thread must come here exactly once, or wait_idle()
// would wait for a thread that is no longer there.
void WorkerHub::ended()
{
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

// Returns true as soon as no counted thread is left, at once if none runs, and false when the
// limit passes first. It counts threads, not messages: posted messages may still lie in the queue
// after it returns true.
bool WorkerHub::wait_idle(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

// Runs the body on a detached thread. Nobody can join it, so the hub's running count is the only
// sign that it is still at work.
void App::Impl::_spawn(std::function<void(const Post&)> body)
{
    // The thread holds the hub, never the App: it may outlive the window.
    auto shared = hub;
    // Counted before the thread exists; if the thread counted itself, wait_idle() could see zero
    // between its creation and its first step.
    shared->started();
    try {
        std::thread([shared, body = std::move(body)] {
            Post post = [shared](Message message) { shared->post(std::move(message)); };
            // An exception that leaves a thread's function ends the whole process, so it stops
            // here and goes to the log.
            try {
                body(post);
            } catch (...) {
                logline("창 작업 오류 " + collector::flattened_failure(std::current_exception()));
            }
            // Reached whether the body returned or threw, and after its last message, so an idle
            // hub has already received everything the bodies posted.
            shared->ended();
        }).detach();
    } catch (...) {
        // The lambda never ran, so its own ended() will not come; the count is taken back here
        // before the caller gets the exception.
        shared->ended();
        throw;
    }
}

// Gives the short name that _start() puts in its log lines; the return after the switch answers
// for a value that matches no case.
std::string work_name(Work work)
{
    switch (work) {
    case Work::run:
        return "run";
    case Work::pair:
        return "pair";
    case Work::unpair:
        return "unpair";
    case Work::task:
        return "task";
    case Work::update:
        return "update";
    case Work::report:
        return "report";
    }
    return "work";
}

// Marks the work as current, refreshes the controls and runs the task through _spawn(). It does
// not test whether another work is running, so callers must do that first.
void App::Impl::_start(Work kind, std::function<void(const Post&)> task)
{
    // Set before the thread starts, so the timer and the buttons already see a work in progress
    // when the first message arrives.
    work = kind;
    std::string name = work_name(kind);
    _sync();
    try {
        _spawn([kind, name, task = std::move(task)](const Post& post) {
            try {
                task(post);
            } catch (...) {
                auto failure = std::current_exception();
                logline("창 작업 오류(" + name + ") " + collector::failure_kind(failure) + ": " +
                        collector::flatten(collector::console_failure(failure)));
                post(message::Log{"프로그램 오류: " + collector::console_failure(failure), "bad"});
            }
            // Outside the try, so a failed task ends its work too. It is posted last: for a run
            // the queue holds Progress, RunDone, then WorkEnd.
            post(message::WorkEnd{kind});
        });
    } catch (...) {
        // No thread could be made: the work ends at once, as a failed one does.
        auto failure = std::current_exception();
        logline("창 작업 오류(" + name + ") " + collector::failure_kind(failure) + ": " +
                collector::flatten(collector::console_failure(failure)));
        // Goes through the queue although no thread was made, so the receiver sees the same Log
        // and WorkEnd pair as after a task that threw.
        hub->post(message::Log{"프로그램 오류: " + collector::console_failure(failure), "bad"});
        hub->post(message::WorkEnd{kind});
    }
}

// ---- Actions ----------------------------------------------------------------------------------------

void App::Impl::_primary()
{
    if (busy())
        return;
    // One button serves both states: with a device it collects, without one it pairs. The busy
    // test above stands for _run() and _pair(), which have none of their own.
    if (device)
        _run();
    else
        _pair();
}

void App::Impl::_run()
{
    // A fresh request per run: the flag cannot be cleared, and a late reader of the old one is harmless.
    stop_request = std::make_shared<collector::StopRequest>();
    round_number = round_pages = round_read = 0;
    if (controls.progress_bar != nullptr)
        controls.progress_bar->setValue(0);
    if (controls.progress_line != nullptr)
        controls.progress_line->setText(QStringLiteral("시작하는 중…"));
    _set_chip(QStringLiteral("● 수집 중"), vornak::WARN);
    // The operator has seen the failed daily run now.
    collector::mark_notice_seen();
    show_last_run(controls);
    // The lambda holds its own share of the request, because run_collect() gets only a raw pointer
    // and the member may be replaced by a later run.
    _start(Work::run, [stop = stop_request](const Post& post) {
        Json result = collector::run_collect(
            [&post](std::string_view kind, const std::string& text) {
                // The kind arrives as a view, so it is copied into a string that can outlive the
                // callback while the message waits in the queue.
                post(message::Progress{std::string(kind), text});
            },
            stop.get());
        post(message::RunDone{std::move(result)});
    });
}

void App::Impl::_stop()
{
    // The work is tested first, so the request is looked at only while a run, which has just set
    // it, is going on. A second press does nothing.
    if (work != Work::run || stop_request->requested())
        return;
    // Only asks: the work stays current until run_collect() returns and WorkEnd is posted.
    stop_request->request();
    log_to_box(controls.logbox, QStringLiteral("멈추는 중입니다 — 읽던 주소를 마치고 서버에 알린 뒤 멈춥니다."),
               QStringLiteral("warn"));
    _sync();
}

void App::Impl::_pair()
{
    // The field is read here, before the thread starts, because Qt widgets may be used only on the
    // window's thread.
    QString typed = controls.code_entry != nullptr ? controls.code_entry->text() : QString();
    // The command line's rule, so that a code typed in full-width digits works in both.
    std::string code = utf8(typed);
    if (!collector::looks_like_code(code)) {
        set_conn_error(controls,
                       QStringLiteral("연결 코드는 숫자 8자리입니다. 사이트에서 만든 코드를 그대로 넣어 주세요."));
        _focus_code();
        return;
    }
    set_conn_error(controls, QString());
    _set_chip(QStringLiteral("● 연결 중"), vornak::WARN);
    _start(Work::pair, [code = std::move(code)](const Post& post) {
        Json result;
        try {
            result = collector::pair(Json(code));
        } catch (const collector::ApiError& error) {
            post(message::PairFail{error.message()});
            return;
        } catch (const collector::BadValue& error) {
            post(message::PairFail{error.message()});
            return;
        } catch (...) {
            // A home folder that cannot take the record, a sealing failure: the command line's sentence.
            auto failure = std::current_exception();
            logline("연결 실패 " + collector::flattened_failure(failure));
            post(message::PairFail{collector::console_failure(failure)});
            return;
        }
        // Each catch above returns, so an attempt posts either one PairFail or PairOk with its log
        // line, and WorkEnd follows in both cases.
        post(message::PairOk{std::move(result)});
        post(message::Log{"연결됐습니다. 자동 수집은 «자동 수집 켜기»에서 시작합니다.", "dim"});
    });
}

void App::Impl::_unpair()
{
    if (busy())
        return;
    bool yes =
        seams.ask(QStringLiteral("연결 끊기"),
                  QStringLiteral("이 PC의 연결을 끊을까요?\n\n서버 목록에서 이 PC가 지워지고 매일 오전 9시 예약도 "
                                 "풀립니다. 다시 쓰려면 사이트에서 연결 코드를 새로 만들어 넣어야 합니다."));
    // Asked again after the answer: while the question was open the window may have gone, or a
    // work such as the timer's version check may have begun.
    if (!yes || destroyed || busy())
        return;
    _start(Work::unpair, [](const Post& post) { post(message::UnpairDone{collector::unpair()}); });
}

void App::Impl::_task_register()
{
    if (busy() || !installed)
        return;
    _start(Work::task, [](const Post& post) {
        try {
            std::string next = collector::register_task();
            Json info = collector::task_info();
            // A reply that is no object, or has no "mine", counts as not ours.
            bool mine = info.is_object() && info.value("mine", Json(false)) == Json(true);
            // Registering without an error is not enough: the task is read back and must be ours
            // and not disabled. The throw lands in the catch just below.
            if (!mine || text_of(info, "state") == "Disabled")
                throw collector::TaskError("예약을 등록했지만 실행 상태를 확인하지 못했습니다.");
            QString shown = when_text(Json(next));
            post(message::Log{"자동 수집을 켰습니다 — 다음 수집 " +
                                  (shown.isEmpty() ? std::string("(못 읽음)") : utf8(shown)),
                              "ok"});
        } catch (const collector::TaskError& error) {
            // Only TaskError is told in its own words here; other failures pass on to _start(),
            // which reports them as a program error.
            post(message::Log{error.message(), "bad"});
        }
    });
}

void App::Impl::_task_unregister()
{
    if (busy() || !installed)
        return;
    bool yes = seams.ask(QStringLiteral("예약 풀기"),
                         QStringLiteral("매일 오전 9시 자동 수집 예약을 풀까요?\n\n풀면 «지금 수집»을 누를 때만 "
                                        "수집합니다. 다시 걸려면 «자동 수집 켜기»를 누르세요."));
    if (!yes || destroyed || busy())
        return;
    _start(Work::task, [](const Post& post) {
        std::string message = collector::unregister_task();
        // A prefix test: the colour depends on how the sentence from unregister_task() begins, so
        // rewording it there would turn a success into "warn".
        bool done = message.rfind("예약을 풀었", 0) == 0;
        post(message::Log{message, done ? "ok" : "warn"});
    });
}

// ---- Queries ----------------------------------------------------------------------------------------

void App::Impl::_refresh_task()
{
    // A query uses _spawn(), not _start(): it leaves the current work alone, posts no WorkEnd and
    // may overlap with other queries.
    _spawn([](const Post& post) {
        Json info;
        try {
            info = collector::task_info();
        } catch (...) {
            // A failure travels as an "error" field in the same TaskState message, so every query
            // gets an answer.
            info = Json{{"error", collector::reason(std::current_exception())}};
        }
        post(message::TaskState{std::move(info)});
    });
}

void App::Impl::_check_server()
{
    _spawn([](const Post& post) {
        try {
            post(message::Hello{collector::hello(std::chrono::seconds(20))});
        } catch (const collector::Unpaired& unpaired) {
            post(message::HelloUnpaired{unpaired.message()});
        } catch (...) {
            post(message::HelloFail{message_of_failure(std::current_exception())});
        }
    });
}

void App::Impl::_check_version(bool automatic)
{
    if (busy())
        return;
    // With no updater there is nothing to ask, so the version detail is only flashed.
    if (!updater) {
        _flash_version(version_detail);
        return;
    }
    if (controls.progress_bar != nullptr)
        controls.progress_bar->setValue(0);
    if (controls.progress_line != nullptr)
        controls.progress_line->setText(QStringLiteral("새 버전 확인 중…"));
    _start(Work::update, [service = updater, automatic](const Post& post) {
        Json result =
            service->check(!automatic, [&post](const Json& status) { post(message::UpdateProgress{status}); });
        // The flag travels with the result, so the receiver can tell the timer's check from one
        // that was asked for.
        post(message::UpdateResult{std::move(result), automatic});
    });
}

void App::Impl::_retry_monitor()
{
    if (busy())
        return;
    // Adds a report only when a device is paired and none is waiting, so repeated presses do not
    // pile up entries.
    if (device && number_of(monitor->status(), "pending") == 0)
        monitor->enqueue();
    _start(Work::report, [queue = monitor](const Post& post) { post(message::MonitorState{queue->flush(3, true)}); });
}

void App::Impl::_send_reports()
{
    // The quiet way to send, used by the timer: unlike _retry_monitor() it is no work, so it does
    // not occupy the window.
    _spawn([queue = monitor](const Post& post) { post(message::MonitorState{queue->flush()}); });
}

} // namespace app_gui
