#pragma once

// What the main window shows: its layout, the two forms of the connection box, and the status texts
// of the last run, the schedule, the report queue and the activity log. Only widgets and texts live
// here; what the controls do, and when, is the controller's (controller.hpp).
//
// Everything here runs on the GUI thread. Sizes are logical pixels.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "collector/json.hpp"
#include "vornak/vornak.hpp"

namespace app_gui {

using collector::Json;

// ---- Window constants ------------------------------------------------------------------------------

inline constexpr std::string_view SUBTITLE = "네이버 행사 글을 매일 오전 9시에 읽어 알리미 서버로 보냅니다";
inline constexpr int LEFT_W = 500;
inline constexpr int LOG_KEEP = 1500;
inline constexpr int TICK_MS = 30000;
inline constexpr std::string_view DAYS = "월화수목금토일";
inline constexpr std::string_view VERSION_HINT = "버전 카드를 누르면 새 버전을 확인하고 안전하게 업데이트합니다.";

// ---- Status texts ----------------------------------------------------------------------------------

// A word and the colour it is shown in (the value of a kit colour token, "#RRGGBB").
struct Worded
{
    QString text;
    QString colour;
};

// The last-run word of a run status; a status not in the table is itself, in TEXT_2.
Worded status_text(std::string_view status);
// The status chip after a run; "● 확인 필요" in WARN for a status not in the table.
Worded chip_after_run(std::string_view status);
// The first word of the progress line after a run: "멈춤" for a stop, "건너뜀" for a run that stepped
// aside (locked, busy, skipped), "끝" otherwise.
QString run_end_word(std::string_view status);
// The log tag of a progress kind; "dim" for a kind not in the table.
QString kind_tag(std::string_view kind);
// The word of a scheduled task's last result code, given as its decimal text ("결과 코드 <code>"
// for a code not in the table, also the empty one).
QString task_result_word(std::string_view code);
// The word of a report state; "확인 필요" for another state or none.
QString report_state_word(std::string_view state);

// The short date form "M/D(요) HH:MM", or the trimmed input when it cannot be read. Null: "".
QString when_text(const Json& time);
// The colour tag of one activity-log line: "bad", "warn", "ok" or "dim".
QString line_tag(std::string_view line);
// The last `count` non-blank lines of the activity log file, read from its last 64 KiB. Never raises.
std::vector<std::string> log_tail(int count = 20);
// The same over the bytes of a file's tail and the whole file's size (the pure part, for the tests).
std::vector<std::string> tail_lines(std::string_view bytes, std::uintmax_t file_size, int count = 20);
inline constexpr std::uintmax_t LOG_TAIL_BYTES = 65536;

// The scrollbar's width in the scroll columns, kept free in the left one at all times.
inline constexpr int SCROLLBAR_W = 10;
// The progress line's width: 300, or more where one of the controller's longest texts needs it.
int progress_line_width(const vornak::Fonts& fonts);
// The log box's least height: three whole lines with its spacing and border.
int log_box_least_height(const vornak::Fonts& fonts);

// The width at which the last-run lines wrap in an activity card `card_width` logical pixels wide.
int last_run_wrap(int card_width);

// ---- Controls --------------------------------------------------------------------------------------

// The left column's scrollbar rule: the column shows its scrollbar only while its content does not
// fit (by more than SCROLL_TOLERANCE px), judged SCROLL_DEBOUNCE_MS after the last size change of a
// burst; hiding it scrolls the column back to the top.
inline constexpr int SCROLL_DEBOUNCE_MS = 150;
inline constexpr int SCROLL_TOLERANCE = 2;

class ColumnScrollbar : public QObject
{
public:
    explicit ColumnScrollbar(vornak::ScrollColumn* column);

    // Runs the pending check now (the tests' way past the debounce); nothing when none is pending.
    void flush();
    bool pending() const;
    // Checks run so far, and the last decision (nullopt before the first).
    int checks() const noexcept { return checks_; }
    std::optional<bool> shown() const noexcept { return shown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check();
    vornak::ScrollColumn* column_;
    QWidget* content_;
    QTimer timer_;
    int checks_ = 0;
    std::optional<bool> shown_;
};

// What the controls call; an empty member does nothing.
struct Actions
{
    std::function<void()> primary;         // the main button, Enter in the code entry
    std::function<void()> stop;            // the stop button
    std::function<void()> unpair;          // "연결 끊기"
    std::function<void()> task_register;   // "자동 수집 켜기"
    std::function<void()> task_unregister; // "예약 풀기"
    std::function<void()> open_home;       // "기록 폴더 열기"
    std::function<void()> open_site;       // both "사이트 열기"
    std::function<void()> retry_monitor;   // "마더에 다시 보내기"
    std::function<void()> check_version;   // the version chip
};

// The widgets the controller keeps and changes. The window owns them all; the four of the
// connection box (code_entry, conn_err, btn_unpair, conn_mode) are null in the form that lacks them.
struct Controls
{
    vornak::HeaderCanvas* header = nullptr;
    std::unique_ptr<vornak::HeaderChips> chips;
    QPushButton* main_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_line = nullptr;
    vornak::ScrollColumn* left = nullptr;
    QWidget* conn_box = nullptr;
    QLineEdit* code_entry = nullptr;
    QLabel* conn_err = nullptr;
    QPushButton* btn_unpair = nullptr;
    QLabel* conn_mode = nullptr;
    QLabel* task_next = nullptr;
    QLabel* task_last = nullptr;
    QPushButton* btn_register = nullptr;
    QPushButton* btn_unregister = nullptr;
    QLabel* monitor_label = nullptr;
    QPushButton* btn_report = nullptr;
    QLabel* last_main = nullptr;
    QLabel* last_sub = nullptr;
    vornak::LogBox* logbox = nullptr;

    // Not changed by the controller, kept for the keyboard order and the tests.
    QPushButton* btn_conn_site = nullptr; // "사이트 열기" of the unpaired form, null in the paired one
    QPushButton* btn_open_home = nullptr;
    QPushButton* btn_open_site = nullptr;  // the one of card 3
    QFrame* activity_card = nullptr;       // card 4, whose width wraps the last-run lines
    QLabel* dev_hint = nullptr;            // the development-run hint of card 2, null when installed
    ColumnScrollbar* left_bar = nullptr;   // the scrollbar rule of `left`
    vornak::ScrollColumn* right = nullptr; // the right column, holding the activity card
    ColumnScrollbar* right_bar = nullptr;  // the scrollbar rule of `right`
};

// What the window is built for.
struct LayoutFacts
{
    bool installed_build = false;
    bool paired = false; // the status chip's first text
    QString app_name;
    QString version;
};

// Builds the whole layout into `root` (the main window) and gives its controls; the connection box
// is empty until fill_conn_box. The left column's scrollbar rule and the wrap rule of the last-run
// lines are installed here and run by themselves.
Controls build_layout(QWidget* root, const vornak::Fonts& fonts, const LayoutFacts& facts, const Actions& actions);

// Empties and refills the connection box: the paired form for a device record, else the unpaired
// form with the note on top when it is not empty. Forgets the four controls of the previous form.
void fill_conn_box(Controls& controls, const vornak::Fonts& fonts, const std::optional<Json>& device,
                   const QString& unpaired_note, const Actions& actions);

// Shows the error under the code entry; an empty text hides it. Nothing without the unpaired form.
void set_conn_error(Controls& controls, const QString& text);

// Sets a label's text and colour (a token's value); the colour is also the label's property
// "colour". Nothing for a null label.
void set_label(QLabel* label, const QString& text, const QString& colour);

// Sets the keyboard order of every control, top to bottom as laid out (build_layout and
// fill_conn_box call it).
void apply_tab_order(Controls& controls);

// ---- Views -----------------------------------------------------------------------------------------

// Appends one time-stamped line ("HH:MM:SS ", local time) in the tag's colour, keeps LOG_KEEP lines
// and scrolls to the end.
void log_to_box(vornak::LogBox* box, const QString& text, const QString& tag = QStringLiteral("plain"));
// Fills the box with the recent lines of the activity log file (or the no-records line).
void preload_log(vornak::LogBox* box, bool paired);
// The last-run lines from last-run.json of the home folder.
void show_last_run(Controls& controls);
// The two schedule rows from a TaskInfo record.
void show_task(Controls& controls, const Json& task_info, bool installed_build);
// The report-state line from a MonitorStatus record (without one, the controller passes the queue's
// own status).
void show_monitor(Controls& controls, const Json& status);

} // namespace app_gui
