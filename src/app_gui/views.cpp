// What the window shows of the activity log, the last run, the schedule and the report queue.

#include <QHelpEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolTip>

#include "app_gui/view.hpp"
#include "app_gui/view_p.hpp"
#include "collector/clock.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/notice.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"

namespace app_gui {

// Null gives an empty string and a JSON string gives its bare text; anything else gives compact
// JSON, so the number 12 becomes "12". With the replace handler, bad UTF-8 inside a nested value
// is substituted; the default handler would throw.
QString json_text(const collector::Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return qs(value.get_ref<const std::string&>());
    return qs(value.dump(-1, ' ', false, collector::Json::error_handler_t::replace));
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour, int wrap, bool top)
{
    auto* label = new QLabel(parent);
    // Server messages, state files and system texts are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | (top ? Qt::AlignTop : Qt::AlignVCenter));
    if (wrap > 0) {
        label->setWordWrap(true);
        label->setMaximumWidth(wrap);
    }
    set_label(label, text, colour);
    return label;
}

QString EndElidedLabel::whole_text_tip() const
{
    QString whole = text();
    if (fontMetrics().horizontalAdvance(whole) <= contentsRect().width())
        return {};
    // Plain text in the tooltip too: the whole line, never read as markup.
    return Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal);
}

bool EndElidedLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        QString tip = whole_text_tip();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
        return true;
    }
    return QLabel::event(event);
}

void EndElidedLabel::paintEvent(QPaintEvent* event)
{
    QRect room = contentsRect();
    QString whole = text();
    QString shown = fontMetrics().elidedText(whole, Qt::ElideRight, room.width());
    if (shown == whole) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

void set_label(QLabel* label, const QString& text, const QString& colour)
{
    if (label == nullptr)
        return;
    label->setText(text);
    // The colour last applied is kept in a dynamic property, so a repeated update with the same
    // colour changes only the text and spares Qt from parsing and applying the style sheet again.
    if (label->property("colour").toString() != colour) {
        label->setProperty("colour", colour);
        label->setStyleSheet(
            QStringLiteral("QLabel { color: %1; background: transparent; border: none; }").arg(colour));
    }
}

// ---- Activity log -----------------------------------------------------------------------------------

std::vector<std::string> tail_lines(std::string_view bytes, std::uintmax_t file_size, int count)
{
    std::string text = collector::valid_utf8(bytes);
    std::vector<std::string> lines;
    std::size_t at = 0;
    // The <= is safe because find and substr accept a position equal to the size. For "a\nb" the
    // position goes 0, 2, 4 and the loop ends; after a final break the empty rest is visited once
    // and dropped as blank.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t\r\f\v") != std::string::npos)
            lines.push_back(std::move(line));
        at = end + 1;
    }
    // A read that starts inside the file may start inside a line.
    if (file_size > LOG_TAIL_BYTES && !lines.empty())
        lines.erase(lines.begin());
    // Without this a negative count would turn into a huge unsigned number in the cast below and
    // keep every line; now it gives an empty list.
    if (count < 0)
        count = 0;
    // The oldest lines go first: with 25 lines and a count of 20, the first 5 are erased.
    if (lines.size() > static_cast<std::size_t>(count))
        lines.erase(lines.begin(), lines.end() - count);
    return lines;
}

// A log that cannot be read gives the same empty list as a log without lines, so preload_log shows
// its "no records" text in both cases.
std::vector<std::string> log_tail(int count)
{
    try {
        auto tail = platform::read_file_tail(collector::settings().log_path, LOG_TAIL_BYTES);
        if (!tail)
            return {};
        return tail_lines(tail->bytes, tail->size, count);
    } catch (...) {
        return {};
    }
}

namespace {

// The box is read-only for the user; the program unlocks it only while it writes.
class Unlocked
{
public:
    explicit Unlocked(vornak::LogBox* box) : box_(box) { box_->setReadOnly(false); }
    // Runs on every way out of the scope, the early return in preload_log included, so the box
    // cannot stay writable. It also moves the view to the newest line, after any trimming is done.
    ~Unlocked()
    {
        box_->moveCursor(QTextCursor::End);
        box_->ensureCursorVisible();
        box_->setReadOnly(true);
    }
    // A copy would lock the box when it is destroyed, while the first object may still be writing.
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    vornak::LogBox* box_;
};

// Lines in the box: breaks stand between lines, none after the last, so that no empty line shows
// below it.
int line_count(const vornak::LogBox* box)
{
    return box->document()->isEmpty() ? 0 : box->document()->blockCount();
}

// Set after the preloaded lines: the first new line comes after one blank line.
constexpr const char* GAP_PENDING = "zelvaneGapPending";

// The break before a new line, when there is a line before it.
void break_line(vornak::LogBox* box)
{
    if (box->document()->isEmpty())
        return;
    if (box->property(GAP_PENDING).toBool()) {
        box->setProperty(GAP_PENDING, false);
        box->insert(QStringLiteral("\n\n"));
        return;
    }
    box->insert(QStringLiteral("\n"));
}

void keep_last_lines(vornak::LogBox* box, int keep)
{
    // With 5 lines and keep 3, extra is 2: the cursor selects from the start to the beginning of
    // the third line, so the two oldest lines go together with their breaks.
    int extra = line_count(box) - keep;
    if (extra <= 0)
        return;
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, extra);
    cursor.removeSelectedText();
}

bool stamped(std::string_view line)
{
    // A 'd' stands for one digit and any other character must match itself. Only the shape is
    // tested, so month 99 passes. The form is 20 characters long, closing blank included, and
    // preload_log relies on that length when it cuts the line.
    static constexpr std::string_view form = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < form.size())
        return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        char c = line[i];
        bool ok = form[i] == 'd' ? (c >= '0' && c <= '9') : c == form[i];
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Set while the box holds only its no-records line, which the first real line replaces.
constexpr const char* EMPTY_LINE = "zelvaneEmptyLine";

void log_to_box(vornak::LogBox* box, const QString& text, const QString& tag)
{
    if (box == nullptr)
        return;
    Unlocked unlocked(box);
    if (box->property(EMPTY_LINE).toBool()) {
        box->setProperty(EMPTY_LINE, false);
        box->clear();
    }
    break_line(box);
    platform::CivilTime now = collector::clock().local_now();
    box->insert(QStringLiteral("%1:%2:%3 ")
                    .arg(now.hour, 2, 10, QLatin1Char('0'))
                    .arg(now.minute, 2, 10, QLatin1Char('0'))
                    .arg(now.second, 2, 10, QLatin1Char('0')),
                QStringLiteral("ts"));
    box->insert(text, tag);
    keep_last_lines(box, LOG_KEEP);
}

void preload_log(vornak::LogBox* box, bool paired)
{
    if (box == nullptr)
        return;
    Unlocked unlocked(box);
    auto lines = log_tail(20);
    bool was_empty = box->document()->isEmpty();
    break_line(box);
    if (lines.empty()) {
        box->insert(paired ? QStringLiteral("아직 기록이 없습니다.")
                           : QStringLiteral("아직 기록이 없습니다. 연결하면 첫 수집을 바로 시작합니다."),
                    QStringLiteral("dim"));
        box->setProperty(EMPTY_LINE, was_empty);
        return;
    }
    box->insert(QStringLiteral("지난 기록(마지막 20줄)"), QStringLiteral("dim"));
    for (const std::string& line : lines) {
        box->insert(QStringLiteral("\n"));
        std::string_view body = line;
        if (stamped(line)) {
            // "MM-DD HH:MM" of "YYYY-MM-DD HH:MM:SS"; the body starts after the stamp's blank.
            box->insert(qs(body.substr(5, 11)) + QLatin1Char(' '), QStringLiteral("ts"));
            body = body.substr(20);
        }
        box->insert(qs(body), line_tag(body));
    }
    // A blank line parts these from the lines of this session.
    box->setProperty(GAP_PENDING, true);
    keep_last_lines(box, LOG_KEEP);
}

// ---- Last run, schedule, report queue ------------------------------------------------------------------

void show_last_run(Controls& controls)
{
    Json last = collector::read_json(collector::settings().last_path, nullptr, collector::LAST_RUN_FILE_CAP);
    QString status = last.is_object() && last.contains("status") ? json_text(last["status"]) : QString();
    if (status.isEmpty()) {
        set_label(controls.last_main, QStringLiteral("아직 이 PC에서 수집한 적이 없습니다."), vornak::HINT);
        if (controls.last_sub != nullptr)
            controls.last_sub->hide();
        return;
    }
    Worded word = status_text(status.toStdString());
    QStringList parts;
    parts << when_text(last.value("when", Json()));
    // A failed daily run that nobody has seen here yet says so, until a run succeeds or one is started.
    Json notice = collector::read_notice();
    if (notice.is_object() && notice.value("seen", false) != true &&
        notice.value("when", Json()) == last.value("when", Json()) &&
        notice.value("status", Json()) == last.value("status", Json())) {
        parts << QString::fromUtf8(collector::DAILY_RUN_FAILED.data(),
                                   static_cast<int>(collector::DAILY_RUN_FAILED.size()));
        word.colour = vornak::DANGER;
    }
    parts << word.text;
    if (last.contains("seconds") && !last["seconds"].is_null())
        parts << json_text(last["seconds"]) + QStringLiteral("초");
    parts.removeAll(QString());
    set_label(controls.last_main, QStringLiteral("마지막 수집  ") + parts.join(QStringLiteral(" · ")), word.colour);

    QString message = json_text(last.value("message", Json())).trimmed();
    if (controls.last_sub != nullptr) {
        set_label(controls.last_sub, message.left(400), vornak::HINT);
        controls.last_sub->setVisible(!message.isEmpty());
    }
}

void show_task(Controls& controls, const Json& task_info, bool installed_build)
{
    // Anything but an object is treated as an empty one and ends in the "no schedule" branch.
    Json info = task_info.is_object() ? task_info : Json::object();
    // The contains test matters: operator[] on a non-const object would insert a null under a
    // missing key.
    auto text = [&info](const char* key) { return info.contains(key) ? json_text(info[key]).trimmed() : QString(); };
    // A boolean counts by its value. Null and the empty string are false; everything else is true,
    // even the number 0, because its text is not empty.
    auto truthy = [&info](const char* key) {
        if (!info.contains(key))
            return false;
        const Json& value = info[key];
        return value.is_boolean() ? value.get<bool>() : !(value.is_null() || json_text(value).isEmpty());
    };

    // Comes before the exists test, so a failed query is not reported as a missing schedule.
    if (truthy("error")) {
        set_label(controls.task_next, QStringLiteral("예약을 읽지 못했습니다"), vornak::DANGER);
        set_label(controls.task_last, json_text(info["error"]).left(120), vornak::HINT);
        return;
    }
    if (!truthy("exists")) {
        if (installed_build)
            set_label(controls.task_next, QStringLiteral("자동 수집 꺼짐 — «자동 수집 켜기»를 누르세요"), vornak::WARN);
        else
            set_label(controls.task_next, QStringLiteral("예약 없음"), vornak::MUTED);
        set_label(controls.task_last, QStringLiteral("—"), vornak::HINT);
        return;
    }

    QString next = when_text(info.value("next", Json()));
    if (next.isEmpty())
        next = QStringLiteral("—");
    // Only an explicit false marks the schedule as foreign; a missing or non-boolean value counts
    // as our own.
    bool mine = !(info.contains("mine") && info["mine"].is_boolean() && !info["mine"].get<bool>());
    // The disabled state wins over a foreign owner, and the next run time is then left out.
    if (text("state") == QStringLiteral("Disabled"))
        set_label(controls.task_next, QStringLiteral("예약이 꺼져 있습니다(작업 스케줄러에서 사용 안 함)"),
                  vornak::WARN);
    else if (!mine)
        set_label(controls.task_next, next + QStringLiteral(" · 다른 설치가 건 예약입니다"), vornak::WARN);
    else
        set_label(controls.task_next, next, vornak::TEXT);

    if (text("last").isEmpty()) {
        set_label(controls.task_last, QStringLiteral("아직 예약으로 수집한 적이 없습니다"), vornak::HINT);
        return;
    }
    QString code = text("result");
    // Codes are compared as text, so the number 0 and the string "0" both match. A missing result
    // gives an empty string and so the warning colour.
    bool fine = code == QStringLiteral("0") || code == QStringLiteral("267009");
    set_label(controls.task_last,
              when_text(info["last"]) + QStringLiteral(" · ") + task_result_word(code.toStdString()),
              fine ? vornak::TEXT_2 : vornak::WARN);
}

void show_monitor(Controls& controls, const Json& status)
{
    if (controls.monitor_label == nullptr)
        return;
    Json record = status.is_object() ? status : Json::object();
    // The type is tested first because get throws on a value that is not a string; the state is
    // then left empty.
    std::string state =
        record.contains("state") && record["state"].is_string() ? record["state"].get<std::string>() : std::string();
    // A missing or null count is shown as 0.
    QString pending =
        record.contains("pending") && !record["pending"].is_null() ? json_text(record["pending"]) : QStringLiteral("0");
    controls.monitor_label->setText(QStringLiteral("마더 연결: ") + report_state_word(state) +
                                    QStringLiteral(" · 대기 ") + pending + QStringLiteral("건"));
}

} // namespace app_gui
