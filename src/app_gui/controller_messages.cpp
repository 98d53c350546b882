// The message poll and what each message does to the window, on the GUI thread.

#include <cmath>
#include <cstdio>

#include <QRegularExpression>

#include "app_gui/controller.hpp"
#include "app_gui/controller_p.hpp"
#include "collector/activity_log.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "release_info/release_info.hpp"

namespace app_gui {

namespace {

QString tag_of(const Json& value)
{
    return value.is_string() ? qtext(value.get<std::string>()) : QStringLiteral("plain");
}

QString string_of(const Json& value)
{
    if (value.is_string())
        return qtext(value.get<std::string>());
    if (value.is_null())
        return {};
    return qtext(collector::json_text(value, collector::JsonForm::compact));
}

double double_of(const Json& record, std::string_view key)
{
    if (!record.is_object())
        return 0;
    auto found = record.find(std::string(key));
    return found != record.end() && found->is_number() ? found->get<double>() : 0;
}

} // namespace

void App::Impl::_poll()
{
    if (destroyed)
        return;
    for (auto& message : hub->take()) {
        if (destroyed)
            return;
        ++handled;
        try {
            _handle(message);
        } catch (...) {
            auto failure = std::current_exception();
            collector::logline("창 그리기 오류 " + message.kind + " " + collector::failure_kind(failure) + ": " +
                               message_of_failure(failure));
        }
    }
    if (destroyed)
        return;
    if (closing && !work) {
        _destroy();
        return;
    }
    after(TimerKind::poll, 100, [this] { _poll(); });
}

void App::Impl::_handle(const Message& message)
{
    const std::string& kind = message.kind;
    const Json& value = message.value;
    if (kind == "log") {
        log_to_box(controls.logbox, string_of(value), tag_of(message.extra));
    } else if (kind == "prog") {
        _progress(utf8(string_of(value)), utf8(string_of(message.extra)));
    } else if (kind == "run_done") {
        _run_done(value);
        show_monitor(controls, monitor->status());
    } else if (kind == "monitor") {
        show_monitor(controls, value);
    } else if (kind == "update_progress") {
        _update_progress(value);
    } else if (kind == "update_result") {
        _update_result(value, message.extra == Json(true));
    } else if (kind == "pair_ok") {
        _pair_ok(value);
    } else if (kind == "pair_fail") {
        set_conn_error(controls, string_of(value));
        log_to_box(controls.logbox, QStringLiteral("연결 실패 — ") + string_of(value), QStringLiteral("bad"));
        _set_chip(QStringLiteral("● 연결 필요"), vornak::WARN);
    } else if (kind == "unpair_done") {
        _unpair_done(value);
    } else if (kind == "task_info") {
        show_task(controls, value, installed);
    } else if (kind == "hello") {
        _hello(value);
    } else if (kind == "hello_unpaired") {
        _lost(utf8(string_of(value)));
    } else if (kind == "hello_fail") {
        if (controls.conn_mode != nullptr)
            set_label(controls.conn_mode, QStringLiteral("서버 확인 실패 — ") + string_of(value), vornak::DANGER);
    } else if (kind == "work_end") {
        _work_end(utf8(string_of(value)));
    }
}

// ---- A run ------------------------------------------------------------------------------------------

void App::Impl::_progress(const std::string& kind, const std::string& text)
{
    log_to_box(controls.logbox, qtext(text), kind_tag(kind));
    auto set_bar = [this](double fraction) {
        if (controls.prog != nullptr)
            controls.prog->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    };
    auto set_line = [this](const QString& line) {
        if (controls.prog_lbl != nullptr)
            controls.prog_lbl->setText(line);
    };
    if (kind == "round") {
        static const QRegularExpression ROUND(QStringLiteral("^([0-9]+)회차 — 주소 ([0-9]+)곳"));
        auto match = ROUND.match(qtext(text));
        bool read = false;
        if (match.hasMatch()) {
            bool ok_no = false, ok_n = false;
            long long number = match.captured(1).toLongLong(&ok_no);
            long long count = match.captured(2).toLongLong(&ok_n);
            if (ok_no && ok_n) {
                round_no = number;
                round_n = count;
                read = true;
            }
        }
        if (!read) {
            ++round_no;
            round_n = 0;
        }
        round_i = 0;
        set_bar(0);
        set_line(QStringLiteral("%1회차 · 주소 %2곳").arg(round_no).arg(round_n));
    } else if (kind == "fetch") {
        ++round_i;
        set_bar(std::min(1.0, static_cast<double>(round_i) / static_cast<double>(std::max(1LL, round_n))));
        set_line(QStringLiteral("%1회차 · %2/%3곳 읽음").arg(round_no).arg(round_i).arg(round_n));
    } else if (kind == "warn") {
        set_line(QStringLiteral("서버 응답을 기다리는 중"));
    }
}

void App::Impl::_run_done(const Json& result)
{
    std::string status = text_of(result, "status");
    Worded chip = chip_after_run(status);
    _set_chip(chip.text, chip.colour);
    if (status == "ok" && controls.prog != nullptr)
        controls.prog->setValue(controls.prog->maximum());
    QString line = QStringLiteral("끝");
    if (long long rounds = number_of(result, "rounds"); rounds != 0)
        line += QStringLiteral(" · 라운드 %1").arg(rounds);
    if (long long fetched = number_of(result, "fetched"); fetched != 0)
        line += QStringLiteral(" · 주소 %1곳").arg(fetched);
    if (result.is_object() && result.contains("seconds") && !result["seconds"].is_null())
        line += QStringLiteral(" · ") + string_of(result["seconds"]) + QStringLiteral("초");
    if (controls.prog_lbl != nullptr)
        controls.prog_lbl->setText(line);
    show_last_run(controls);
    if (status == "unpaired")
        _lost(text_of(result, "message"));
    else if (dev)
        _check_server();
}

// ---- Update -----------------------------------------------------------------------------------------

void App::Impl::_update_progress(const Json& status)
{
    double downloaded = double_of(status, "downloaded");
    double total = double_of(status, "total");
    if (controls.prog != nullptr)
        controls.prog->setValue(
            total != 0 ? static_cast<int>(std::lround(std::clamp(downloaded / total, 0.0, 1.0) * 1000)) : 0);
    if (controls.prog_lbl == nullptr)
        return;
    if (total != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%.1f/%.1f MB", downloaded / 1048576, total / 1048576);
        controls.prog_lbl->setText(QStringLiteral("내려받는 중 · ") + QString::fromLatin1(text));
    } else {
        controls.prog_lbl->setText(QStringLiteral("서명 확인 중…"));
    }
}

void App::Impl::_update_result(const Json& status, bool automatic)
{
    std::string s = text_of(status, "status");
    apply_update = s == "ready" && installed;
    QString detail;
    if (s == "current")
        detail = QStringLiteral("업데이트 내용이 없습니다.");
    else if (s == "ready")
        detail = QStringLiteral("새 버전을 확인했습니다. 업데이트 창을 여는 중…");
    else if (s == "not_published")
        detail = QStringLiteral("업데이트 배포가 준비되지 않았습니다.");
    else
        detail = QStringLiteral("업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요.");
    if (controls.prog_lbl != nullptr)
        controls.prog_lbl->setText(detail);
    version_detail = detail;
    if (controls.chips)
        controls.chips->update_detail = detail;
    if (!(automatic && s == "current"))
        _flash_version(detail);
}

// ---- Pairing and the connection ---------------------------------------------------------------------

void App::Impl::_pair_ok(const Json& result)
{
    dev = collector::load_device();
    unpaired_note.clear();
    QString collector_word;
    if (text_of(result, "collector") == "pc")
        collector_word = QStringLiteral("크롤링 PC");
    else if (result.is_object() && result.value("pending", Json(false)) == Json(true))
        collector_word = QStringLiteral("서버(첫 PC 수집이 끝나면 PC로 넘어감)");
    else
        collector_word = QStringLiteral("서버");
    Json device = result.is_object() && result.contains("device") ? result["device"] : Json(nullptr);
    log_to_box(controls.logbox,
               QStringLiteral("연결됐습니다 — ") + qtext(text_of(device, "label")) + QStringLiteral(" · 수집 주체 ") +
                   collector_word,
               QStringLiteral("ok"));
    after_pair = true;
    _rebuild_conn();
    _set_chip(QStringLiteral("● 준비됨"), vornak::MUTED);
    _sync();
}

void App::Impl::_unpair_done(const Json& result)
{
    dev.reset();
    unpaired_note.clear();
    if (result.is_object() && result.value("ok", Json(false)) == Json(true))
        log_to_box(controls.logbox, QStringLiteral("연결을 끊었습니다."), QStringLiteral("ok"));
    else
        log_to_box(controls.logbox,
                   QStringLiteral("이 PC의 연결 정보는 지웠지만 서버 목록에서는 못 지웠습니다(") +
                       qtext(text_of(result, "error")) + QStringLiteral(") — 사이트에서 지워 주세요."),
                   QStringLiteral("warn"));
    if (std::string task = text_of(result, "task"); !task.empty())
        log_to_box(controls.logbox, qtext(task), QStringLiteral("dim"));
    _rebuild_conn();
    _set_chip(QStringLiteral("● 연결 필요"), vornak::WARN);
    _sync();
}

void App::Impl::_hello(const Json& reply)
{
    if (controls.conn_mode != nullptr) {
        if (text_of(reply, "collector") == "pc")
            set_label(controls.conn_mode, QStringLiteral("크롤링 PC가 매일 수집합니다."), vornak::LIVE);
        else if (reply.is_object() && reply.value("pending", Json(false)) == Json(true))
            set_label(controls.conn_mode, QStringLiteral("첫 PC 수집이 끝나면 이 PC가 맡습니다."), vornak::WARN);
        else
            set_label(controls.conn_mode,
                      QStringLiteral("지금은 서버가 수집해 PC는 쉽니다. 사이트에서 «크롤링 PC»로 바꾸면 이 PC가 "
                                     "맡습니다."),
                      vornak::HINT);
    }
    std::string mn = text_of(reply, "minVersion");
    std::string lt = text_of(reply, "latestVersion");
    Json running = std::string(release_info::VERSION);
    if (!mn.empty() && ver_lt(running, Json(mn))) {
        version_detail =
            QStringLiteral("새 버전(") + qtext(mn) + QStringLiteral(" 이상)이 필요합니다. 버전 카드를 눌러 주세요.");
        _set_chip(QStringLiteral("● 업데이트 필요"), vornak::WARN);
    } else if (!lt.empty() && ver_lt(running, Json(lt))) {
        version_detail =
            QStringLiteral("새 버전 ") + qtext(lt) + QStringLiteral("이 있습니다. 버전 카드를 눌러 주세요.");
    } else {
        version_detail = qtext(VERSION_HINT);
    }
    if (controls.chips)
        controls.chips->update_detail = version_detail;
}

void App::Impl::_lost(const std::string& reason)
{
    dev.reset();
    QString note = qtext(reason).trimmed();
    if (note.isEmpty())
        note = QStringLiteral("연결이 끊겼습니다.");
    if (!note.contains(QStringLiteral("연결 코드")))
        note += QStringLiteral(" 사이트에서 연결 코드를 새로 만들어 넣어 주세요.");
    unpaired_note = note;
    _rebuild_conn();
    _set_chip(QStringLiteral("● 연결 필요"), vornak::WARN);
    _sync();
}

// ---- The end of a work ------------------------------------------------------------------------------

void App::Impl::_work_end(const std::string& name)
{
    work.reset();
    if (name == "update" && apply_update) {
        apply_update = false;
        after(TimerKind::hand_off, 100, [this] { _install_update(); });
    }
    if (name == "task" || name == "pair" || name == "unpair")
        _refresh_task();
    if (name == "pair" && after_pair) {
        after_pair = false;
        _check_server();
        if (!closing) {
            log_to_box(controls.logbox, QStringLiteral("첫 수집을 바로 시작합니다."), QStringLiteral("data"));
            _sync();
            _run();
        }
        return;
    }
    _sync();
}

} // namespace app_gui
