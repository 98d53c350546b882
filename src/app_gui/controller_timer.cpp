// The window's timer, the version tooltip flash, the update hand-off and the closing rules.

#include <filesystem>

#include "app_gui/controller.hpp"
#include "app_gui/controller_p.hpp"
#include "auto_update/auto_update.hpp"
#include "collector/activity_log.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "platform/platform.hpp"

namespace app_gui {

void App::Impl::_tick()
{
    if (closing)
        return;
    show_last_run(controls);
    show_monitor(controls, monitor->status());
    ++ticks;
    if (ticks % 10 == 0 && !work) {
        _refresh_task();
        if (device && !test_mode())
            _send_reports();
    }
    if (ticks % 30 == 0 && installed && !test_mode())
        _check_version(true);
    after(TimerKind::tick, TICK_MS, [this] { _tick(); });
}

void App::Impl::_flash_version(const QString& text)
{
    if (!controls.chips)
        return;
    try {
        controls.chips->update_detail = text;
        controls.chips->show_detail();
    } catch (...) {
    }
    after(TimerKind::flash, 3000, [this] {
        try {
            controls.chips->hide_detail();
            controls.chips->update_detail = version_detail;
        } catch (...) {
        }
    });
}

void App::Impl::_install_update()
{
    if (!updater || work || closing || !installed)
        return;
    auto owner = static_cast<std::uintptr_t>(root->window()->winId());
    // The helper's start and its checks can take seconds: on a worker, like every other work.
    _start(Work::update, [service = updater, owner](const Post& post) {
        try {
            service->launch_install(platform::executable_path(), owner);
        } catch (...) {
            // UpdateError and file-system errors are the expected ones; any other failure of the
            // hand-off is treated alike, so that the window keeps running on this version.
            auto failure = std::current_exception();
            collector::logline("업데이트 넘기기 실패 " + collector::flattened_failure(failure));
            try {
                service->apply_failed();
            } catch (...) {
            }
            post(message::HandOff{false, collector::console_failure(failure)});
            return;
        }
        post(message::HandOff{true, {}});
    });
}

void App::Impl::_on_close()
{
    if (closing)
        return;
    if (work == Work::run || work == Work::pair) {
        QString doing = work == Work::run ? QStringLiteral("수집") : QStringLiteral("연결");
        bool yes = seams.ask(QStringLiteral("닫기"),
                             doing + QStringLiteral(" 중입니다. 멈추고 닫을까요?\n\n매일 오전 9시 예약 수집은 이 창과 "
                                                    "상관없이 그대로 돕니다."));
        if (!yes || destroyed || closing)
            return;
        stop_request->request();
        log_to_box(controls.logbox, QStringLiteral("멈추고 닫는 중입니다…"), QStringLiteral("warn"));
    }
    closing = true;
    _sync();
    if (!work) {
        _destroy();
        return;
    }
    after(TimerKind::close_limit, 30000, [this] { _destroy(); });
}

} // namespace app_gui
