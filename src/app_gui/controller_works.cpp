// The works and the free-standing queries: each on a thread of its own that only posts messages.

#include <thread>

#include "app_gui/controller.hpp"
#include "app_gui/controller_p.hpp"
#include "collector/activity_log.hpp"
#include "collector/api.hpp"
#include "collector/collection_run.hpp"
#include "collector/failure.hpp"
#include "collector/notice.hpp"
#include "collector/pairing.hpp"
#include "collector/schedule.hpp"

namespace app_gui {

using collector::logline;

// ---- The queue and the threads ------------------------------------------------------------------

void WorkerHub::post(Message message)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
}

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

void WorkerHub::ended()
{
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
}

bool WorkerHub::wait_idle(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void App::Impl::_spawn(std::function<void(const Post&)> body)
{
    // The thread holds the hub, never the App: it may outlive the window.
    auto shared = hub;
    shared->started();
    try {
        std::thread([shared, body = std::move(body)] {
            Post post = [shared](std::string kind, Json value, Json extra) {
                shared->post(Message{std::move(kind), std::move(value), std::move(extra)});
            };
            try {
                body(post);
            } catch (...) {
                logline("창 작업 오류 " + collector::flattened_failure(std::current_exception()));
            }
            shared->ended();
        }).detach();
    } catch (...) {
        shared->ended();
        throw;
    }
}

void App::Impl::_start(const std::string& name, std::function<void(const Post&)> task)
{
    work = name;
    _sync();
    try {
        _spawn([name, task = std::move(task)](const Post& post) {
            try {
                task(post);
            } catch (...) {
                auto failure = std::current_exception();
                logline("창 작업 오류(" + name + ") " + collector::failure_kind(failure) + ": " +
                        message_of_failure(failure));
                post("log", "프로그램 오류: " + collector::reason(failure), "bad");
            }
            post("work_end", name, nullptr);
        });
    } catch (...) {
        // No thread could be made: the work ends at once, as a failed one does.
        auto failure = std::current_exception();
        logline("창 작업 오류(" + name + ") " + collector::failure_kind(failure) + ": " + message_of_failure(failure));
        hub->post(Message{"log", "프로그램 오류: " + collector::reason(failure), "bad"});
        hub->post(Message{"work_end", name, nullptr});
    }
}

// ---- Actions ----------------------------------------------------------------------------------------

void App::Impl::_primary()
{
    if (busy())
        return;
    if (dev)
        _run();
    else
        _pair();
}

void App::Impl::_run()
{
    // A fresh request per run: the flag cannot be cleared, and a late reader of the old one is harmless.
    stop_evt = std::make_shared<collector::StopRequest>();
    round_no = round_n = round_i = 0;
    if (controls.prog != nullptr)
        controls.prog->setValue(0);
    if (controls.prog_lbl != nullptr)
        controls.prog_lbl->setText(QStringLiteral("시작하는 중…"));
    _set_chip(QStringLiteral("● 수집 중"), vornak::WARN);
    // The operator has seen the failed daily run now.
    collector::mark_notice_seen();
    show_last_run(controls);
    _start("run", [stop = stop_evt](const Post& post) {
        Json result = collector::run_collect(
            [&post](std::string_view kind, const std::string& text) { post("prog", std::string(kind), text); },
            stop.get());
        post("run_done", std::move(result), nullptr);
    });
}

void App::Impl::_stop()
{
    if (work != "run" || stop_evt->requested())
        return;
    stop_evt->request();
    log_to_box(controls.logbox, QStringLiteral("멈추는 중입니다 — 읽던 주소를 마치고 서버에 알린 뒤 멈춥니다."),
               QStringLiteral("warn"));
    _sync();
}

void App::Impl::_pair()
{
    QString typed = controls.code_entry != nullptr ? controls.code_entry->text() : QString();
    QString code;
    for (QChar c : typed)
        if (!c.isSpace() && c != QLatin1Char('-'))
            code += c;
    bool eight_digits = code.size() == 8 && std::all_of(code.begin(), code.end(), [](QChar c) { return c.isDigit(); });
    if (!eight_digits) {
        set_conn_error(controls,
                       QStringLiteral("연결 코드는 숫자 8자리입니다. 사이트에서 만든 코드를 그대로 넣어 주세요."));
        return;
    }
    set_conn_error(controls, QString());
    _set_chip(QStringLiteral("● 연결 중"), vornak::WARN);
    _start("pair", [code = utf8(code)](const Post& post) {
        Json result;
        try {
            result = collector::pair(Json(code));
        } catch (const collector::ApiError& error) {
            post("pair_fail", error.message(), nullptr);
            return;
        } catch (const collector::BadValue& error) {
            post("pair_fail", error.message(), nullptr);
            return;
        }
        post("pair_ok", std::move(result), nullptr);
        post("log", "연결됐습니다. 자동 수집은 «자동 수집 켜기»에서 시작합니다.", "dim");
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
    if (!yes || destroyed || busy())
        return;
    _start("unpair", [](const Post& post) { post("unpair_done", collector::unpair(), nullptr); });
}

void App::Impl::_task_register()
{
    if (busy() || !installed)
        return;
    _start("task", [](const Post& post) {
        try {
            std::string next = collector::register_task();
            Json info = collector::task_info();
            bool mine = info.is_object() && info.value("mine", Json(false)) == Json(true);
            if (!mine || text_of(info, "state") == "Disabled")
                throw collector::TaskError("예약을 등록했지만 실행 상태를 확인하지 못했습니다.");
            QString shown = when_text(Json(next));
            post("log",
                 "자동 수집을 켰습니다 — 다음 수집 " + (shown.isEmpty() ? std::string("(못 읽음)") : utf8(shown)),
                 "ok");
        } catch (const collector::TaskError& error) {
            post("log", error.message(), "bad");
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
    _start("task", [](const Post& post) {
        std::string message = collector::unregister_task();
        bool done = message.rfind("예약을 풀었", 0) == 0;
        post("log", message, done ? "ok" : "warn");
    });
}

// ---- Queries ----------------------------------------------------------------------------------------

void App::Impl::_refresh_task()
{
    _spawn([](const Post& post) {
        Json info;
        try {
            info = collector::task_info();
        } catch (...) {
            info = Json{{"error", collector::reason(std::current_exception())}};
        }
        post("task_info", std::move(info), nullptr);
    });
}

void App::Impl::_check_server()
{
    _spawn([](const Post& post) {
        try {
            post("hello", collector::hello(std::chrono::seconds(20)), nullptr);
        } catch (const collector::Unpaired& unpaired) {
            post("hello_unpaired", unpaired.message(), nullptr);
        } catch (...) {
            post("hello_fail", message_of_failure(std::current_exception()), nullptr);
        }
    });
}

void App::Impl::_check_version(bool automatic)
{
    if (busy())
        return;
    if (!updater) {
        _flash_version(version_detail);
        return;
    }
    if (controls.prog != nullptr)
        controls.prog->setValue(0);
    if (controls.prog_lbl != nullptr)
        controls.prog_lbl->setText(QStringLiteral("새 버전 확인 중…"));
    _start("update", [service = updater, automatic](const Post& post) {
        Json result =
            service->check(!automatic, [&post](const Json& status) { post("update_progress", status, nullptr); });
        post("update_result", std::move(result), automatic);
    });
}

void App::Impl::_retry_monitor()
{
    if (busy())
        return;
    if (dev && number_of(monitor->status(), "pending") == 0)
        monitor->enqueue();
    _start("report", [queue = monitor](const Post& post) { post("monitor", queue->flush(3, true), nullptr); });
}

void App::Impl::_send_reports()
{
    _spawn([queue = monitor](const Post& post) { post("monitor", queue->flush(), nullptr); });
}

} // namespace app_gui
