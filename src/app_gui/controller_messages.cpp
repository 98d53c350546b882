// The message poll and what each message does to the window, on the GUI thread.

#include <array>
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

// Turns any message value into display text: a string as it is, null as an empty text, everything
// else as compact JSON, so a number such as 12 shows as "12".
QString string_of(const Json& value)
{
    if (value.is_string())
        return qtext(value.get<std::string>());
    if (value.is_null())
        return {};
    return qtext(collector::json_text(value, collector::JsonForm::compact));
}

// Reads a numeric member without throwing. A record that is not an object, a missing key and a
// member that is not a number all give 0, which _update_progress takes as "size unknown".
double double_of(const Json& record, std::string_view key)
{
    if (!record.is_object())
        return 0;
    auto found = record.find(std::string(key));
    return found != record.end() && found->is_number() ? found->get<double>() : 0;
}

} // namespace

std::string_view message_name(const Message& message)
{
    static constexpr std::array<std::string_view, std::variant_size_v<Message>> NAMES = {
        "log",       "progress",    "run_done",  "monitor", "update_progress", "update_result", "hand_off", "pair_ok",
        "pair_fail", "unpair_done", "task_info", "hello",   "hello_unpaired",  "hello_fail",    "work_end"};
    return NAMES[message.index()];
}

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
            collector::logline("창 그리기 오류 " + std::string(message_name(message)) + " " +
                               collector::failure_kind(failure) + ": " + message_of_failure(failure));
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
    // One overload of _on per alternative: a message without one does not compile.
    std::visit([this](const auto& each) { _on(each); }, message);
}

void App::Impl::_on(const message::Log& message)
{
    log_to_box(controls.logbox, qtext(message.text), qtext(message.tag));
}

void App::Impl::_on(const message::MonitorState& message)
{
    show_monitor(controls, message.status);
}

void App::Impl::_on(const message::TaskState& message)
{
    show_task(controls, message.info, installed);
}

void App::Impl::_on(const message::HelloUnpaired& message)
{
    _lost(message.reason);
}

void App::Impl::_on(const message::HelloFail& message)
{
    if (controls.conn_mode != nullptr)
        set_label(controls.conn_mode, QStringLiteral("서버 확인 실패 — ") + qtext(message.reason), vornak::DANGER);
}

void App::Impl::_on(const message::PairFail& message)
{
    QString reason = qtext(message.reason);
    set_conn_error(controls, reason);
    log_to_box(controls.logbox, QStringLiteral("연결 실패 — ") + reason, QStringLiteral("bad"));
    _set_chip(QStringLiteral("● 연결 필요"), vornak::WARN);
}

// ---- A run ------------------------------------------------------------------------------------------

void App::Impl::_on(const message::Progress& message)
{
    const std::string& kind = message.kind;
    const std::string& text = message.text;
    if (kind == "done" || kind == "fail") {
        // The run's last line takes its colour from the outcome: a stop asked for is no failure, a
        // run that stepped aside no success.
        final_line = {text, kind};
        return;
    }
    log_to_box(controls.logbox, qtext(text), kind_tag(kind));
    auto set_bar = [this](double fraction) {
        if (controls.progress_bar != nullptr)
            controls.progress_bar->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
    };
    auto set_line = [this](const QString& line) {
        if (controls.progress_line != nullptr)
            controls.progress_line->setText(line);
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
                round_number = number;
                round_pages = count;
                read = true;
            }
        }
        if (!read) {
            ++round_number;
            round_pages = 0;
        }
        round_read = 0;
        set_bar(0);
        set_line(QStringLiteral("%1회차 · 주소 %2곳").arg(round_number).arg(round_pages));
    } else if (kind == "fetch") {
        ++round_read;
        set_bar(std::min(1.0, static_cast<double>(round_read) / static_cast<double>(std::max(1LL, round_pages))));
        set_line(QStringLiteral("%1회차 · %2/%3곳 읽음").arg(round_number).arg(round_read).arg(round_pages));
    } else if (kind == "warn") {
        set_line(QStringLiteral("서버 응답을 기다리는 중"));
    }
}

void App::Impl::_on(const message::RunDone& message)
{
    const Json& result = message.result;
    std::string status = text_of(result, "status");
    Worded chip = chip_after_run(status);
    _set_chip(chip.text, chip.colour);
    _log_final_line(status);
    // Full only for a run that finished; a stopped or failed one does not look complete.
    if (controls.progress_bar != nullptr)
        controls.progress_bar->setValue(status == "ok" ? controls.progress_bar->maximum() : 0);
    QString line = run_end_word(status);
    if (long long rounds = number_of(result, "rounds"); rounds != 0)
        line += QStringLiteral(" · 라운드 %1").arg(rounds);
    if (long long fetched = number_of(result, "fetched"); fetched != 0)
        line += QStringLiteral(" · 주소 %1곳").arg(fetched);
    if (result.is_object() && result.contains("seconds") && !result["seconds"].is_null())
        line += QStringLiteral(" · ") + string_of(result["seconds"]) + QStringLiteral("초");
    if (controls.progress_line != nullptr)
        controls.progress_line->setText(line);
    show_last_run(controls);
    show_monitor(controls, monitor->status());
    if (status == "unpaired")
        _lost(text_of(result, "message"));
    else if (device)
        _check_server();
}

void App::Impl::_log_final_line(const std::string& status)
{
    if (!final_line)
        return;
    auto [text, kind] = std::move(*final_line);
    final_line.reset();
    QString tag = kind_tag(kind);
    if (status == "stopped")
        tag = QStringLiteral("warn");
    else if (status == "locked" || status == "busy" || status == "skipped")
        tag = QStringLiteral("dim");
    log_to_box(controls.logbox, qtext(text), tag);
}

// ---- Update -----------------------------------------------------------------------------------------

void App::Impl::_on(const message::UpdateProgress& message)
{
    const Json& status = message.status;
    double downloaded = double_of(status, "downloaded");
    double total = double_of(status, "total");
    if (controls.progress_bar != nullptr)
        controls.progress_bar->setValue(
            total != 0 ? static_cast<int>(std::lround(std::clamp(downloaded / total, 0.0, 1.0) * 1000)) : 0);
    if (controls.progress_line == nullptr)
        return;
    if (total != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%.1f/%.1f MB", downloaded / 1048576, total / 1048576);
        controls.progress_line->setText(QStringLiteral("내려받는 중 · ") + QString::fromLatin1(text));
    } else {
        controls.progress_line->setText(QStringLiteral("서명 확인 중…"));
    }
}

void App::Impl::_on(const message::UpdateResult& message)
{
    const Json& status = message.status;
    bool automatic = message.automatic;
    std::string s = text_of(status, "status");
    apply_update = s == "ready" && installed;
    QString detail;
    if (s == "current")
        detail = QStringLiteral("업데이트 내용이 없습니다.");
    else if (s == "ready")
        detail = QStringLiteral("새 버전을 확인했습니다. 업데이트 창을 여는 중…");
    else if (s == "not_published")
        detail = QStringLiteral("업데이트 배포가 준비되지 않았습니다.");
    else if (s == "error" && text_of(status, "code") == "UPDATE_APPLY_FAILED")
        detail = qtext(HAND_OFF_FAILED); // the last hand-off failed; the check itself did not
    else
        detail = QStringLiteral("업데이트 확인에 실패했습니다. 잠시 뒤 다시 눌러 주세요.");
    if (controls.progress_line != nullptr)
        controls.progress_line->setText(detail);
    version_detail = detail;
    if (controls.chips)
        controls.chips->update_detail = detail;
    if (!(automatic && s == "current"))
        _flash_version(detail);
}

void App::Impl::_on(const message::HandOff& message)
{
    if (message.started) {
        closing = true;
        _destroy();
        return;
    }
    // The window stays on this version; the line keeps saying so, not "opening the update window".
    QString failed = qtext(HAND_OFF_FAILED);
    if (controls.progress_line != nullptr)
        controls.progress_line->setText(failed);
    if (controls.progress_bar != nullptr)
        controls.progress_bar->setValue(0);
    log_to_box(controls.logbox, QStringLiteral("업데이트 창을 열지 못했습니다 — ") + qtext(message.reason),
               QStringLiteral("bad"));
    _flash_version(failed);
}

// ---- Pairing and the connection ---------------------------------------------------------------------

void App::Impl::_on(const message::PairOk& message)
{
    const Json& result = message.result;
    device = collector::load_device();
    unpaired_note.clear();
    QString collector_word;
    if (text_of(result, "collector") == "pc")
        collector_word = QStringLiteral("크롤링 PC");
    else if (result.is_object() && result.value("pending", Json(false)) == Json(true))
        collector_word = QStringLiteral("서버(첫 PC 수집이 끝나면 PC로 넘어감)");
    else
        collector_word = QStringLiteral("서버");
    Json record = result.is_object() && result.contains("device") ? result["device"] : Json(nullptr);
    log_to_box(controls.logbox,
               QStringLiteral("연결됐습니다 — ") + qtext(text_of(record, "label")) + QStringLiteral(" · 수집 주체 ") +
                   collector_word,
               QStringLiteral("ok"));
    after_pair = true;
    _rebuild_conn();
    _set_chip(QStringLiteral("● 준비됨"), vornak::MUTED);
    _sync();
}

void App::Impl::_on(const message::UnpairDone& message)
{
    const Json& result = message.result;
    device.reset();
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

void App::Impl::_on(const message::Hello& message)
{
    const Json& reply = message.reply;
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
    device.reset();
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

void App::Impl::_on(const message::WorkEnd& message)
{
    Work name = message.work;
    work.reset();
    _log_final_line({});
    if (name == Work::update && apply_update) {
        apply_update = false;
        after(TimerKind::hand_off, 100, [this] { _install_update(); });
    }
    if (name == Work::task || name == Work::pair || name == Work::unpair)
        _refresh_task();
    if (name == Work::pair && !after_pair) {
        // A failed pairing, whatever ended it: ready for the next code.
        if (!device)
            _set_chip(QStringLiteral("● 연결 필요"), vornak::WARN);
        _sync();
        _focus_code();
        return;
    }
    if (name == Work::pair && after_pair) {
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
