// The window's words for what happened: run statuses, the chip after a run, progress kinds, task
// results, report states, the short date form and the colour of an activity-log line.

#include <array>
#include <cctype>
#include <chrono>

#include "app_gui/view.hpp"
#include "app_gui/view_p.hpp"
#include "collector/collection_run.hpp"

namespace app_gui {

namespace {

// One table line: a status, its word and the address of its colour token, which is copied only
// when a lookup succeeds. The text may be null where the word comes from elsewhere, as in
// status_text.
struct Row
{
    std::string_view key;
    const char* text;
    const QString* colour;
};

// The result points into the table passed in, so it stays valid only because the callers' tables
// are static. Null means the key is not listed.
template <std::size_t N> const Row* find(const std::array<Row, N>& table, std::string_view key)
{
    for (const Row& row : table)
        if (row.key == key)
            return &row;
    return nullptr;
}

} // namespace

Worded status_text(std::string_view status)
{
    // The words are the collector's, which the daily run's notification uses too.
    static const std::array<Row, 11> table = {{
        {"ok", nullptr, &vornak::LIVE},
        {"skipped", nullptr, &vornak::MUTED},
        {"busy", nullptr, &vornak::MUTED},
        {"locked", nullptr, &vornak::MUTED},
        {"problem", nullptr, &vornak::WARN},
        {"update", nullptr, &vornak::WARN},
        {"unpaired", nullptr, &vornak::WARN},
        {"gone", nullptr, &vornak::WARN},
        {"stopped", nullptr, &vornak::MUTED},
        {"timeout", nullptr, &vornak::DANGER},
        {"error", nullptr, &vornak::DANGER},
    }};
    // The row supplies only the colour here; its text is null and must not be read. An unlisted
    // status skips the collector's word and is shown as it came.
    if (const Row* row = find(table, status))
        return {qs(collector::run_status_word(status)), *row->colour};
    return {qs(status), vornak::TEXT_2};
}

Worded chip_after_run(std::string_view status)
{
    // Several statuses share a word but not always a colour: "problem" and "timeout" both ask for
    // a check, the first in WARN and the second in DANGER. A new status needs a row here and in
    // status_text, or each falls back in its own way.
    static const std::array<Row, 11> table = {{
        {"ok", "● 정상", &vornak::LIVE},
        {"skipped", "● 준비됨", &vornak::MUTED},
        {"busy", "● 준비됨", &vornak::MUTED},
        {"locked", "● 준비됨", &vornak::MUTED},
        {"stopped", "● 준비됨", &vornak::MUTED},
        {"update", "● 업데이트 필요", &vornak::WARN},
        {"unpaired", "● 연결 필요", &vornak::WARN},
        {"problem", "● 확인 필요", &vornak::WARN},
        {"gone", "● 확인 필요", &vornak::WARN},
        {"timeout", "● 확인 필요", &vornak::DANGER},
        {"error", "● 확인 필요", &vornak::DANGER},
    }};
    if (const Row* row = find(table, status))
        return {QString::fromUtf8(row->text), *row->colour};
    return {QStringLiteral("● 확인 필요"), vornak::WARN};
}

QString run_end_word(std::string_view status)
{
    if (status == "stopped")
        return QStringLiteral("멈춤");
    if (status == "locked" || status == "busy" || status == "skipped")
        return QStringLiteral("건너뜀");
    // This says only that the run ended, not that it went well: "error", "timeout" and unknown
    // statuses land here too.
    return QStringLiteral("끝");
}

QString kind_tag(std::string_view kind)
{
    static const std::array<std::pair<std::string_view, const char*>, 7> table = {{
        {"start", "data"},
        {"round", "data"},
        {"fetch", "dim"},
        {"info", "dim"},
        {"warn", "warn"},
        {"done", "ok"},
        {"fail", "bad"},
    }};
    for (const auto& [key, tag] : table)
        if (key == kind)
            return QString::fromLatin1(tag);
    return QStringLiteral("dim");
}

QString task_result_word(std::string_view code)
{
    // Codes are compared as text, so values above int's range such as 2147943645 need no
    // conversion, but another spelling of the same number, such as "00", does not match.
    static const std::array<std::pair<std::string_view, const char*>, 10> table = {{
        {"0", "정상"},
        {"1", "실패"},
        {"2", "연결 안 됨"},
        {"3", "업데이트 필요"},
        {"20", "업데이트 helper로 넘김"},
        {"267009", "실행 중"},
        {"267011", "아직 실행 전"},
        {"267014", "중간에 멈춤(시간 초과 등)"},
        {"2147943645", "로그인 전이라 못 돎"},
        {"2147946720", "조건이 안 맞아 못 돎"},
    }};
    for (const auto& [key, word] : table)
        if (key == code)
            return QString::fromUtf8(word);
    return QStringLiteral("결과 코드 ") + qs(code);
}

QString report_state_word(std::string_view state)
{
    static const std::array<std::pair<std::string_view, const char*>, 9> table = {{
        {"not_configured", "프로그램 연결 후 준비"},
        {"pending", "전송 대기"},
        {"sending", "보내는 중"},
        {"received", "마더 수신 확인"},
        {"network_error", "연결 실패 · 재시도 대기"},
        {"auth_error", "인증 확인 필요"},
        {"format_error", "보고 형식 확인 필요"},
        {"receipt_error", "수신 확인 필요"},
        {"storage_error", "기록 저장 확인 필요"},
    }};
    for (const auto& [key, word] : table)
        if (key == state)
            return QString::fromUtf8(word);
    // An unknown state asks for a check, so a state added elsewhere without a row here does not
    // pass as a delivered report.
    return QStringLiteral("확인 필요");
}

// ---- Short date form ----------------------------------------------------------------------------------

namespace {

struct Stamp
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool leap(int year)
{
    // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in(int year, int month)
{
    // The month must already be 1 to 12, since it indexes the array directly.
    static const std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Matches the whole text against a format of 'Y' (four digits), 'm', 'd', 'H', 'M', 'S' (one or two
// digits each) and literal characters.
std::optional<Stamp> match(std::string_view text, std::string_view format)
{
    Stamp stamp;
    std::size_t at = 0;
    for (char field : format) {
        // Anything other than the six field letters, including the "T" between date and time, must
        // appear in the text exactly as written.
        if (std::string_view("YmdHMS").find(field) == std::string_view::npos) {
            if (at >= text.size() || text[at] != field)
                return std::nullopt;
            ++at;
            continue;
        }
        std::size_t most = field == 'Y' ? 4 : 2;
        std::size_t begin = at;
        int value = 0;
        // The digit limit keeps value at 9999 or less, so it cannot overflow. The cast is needed
        // because isdigit is undefined for negative char values, which non-ASCII bytes can be.
        while (at < text.size() && at - begin < most && std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        std::size_t length = at - begin;
        // One digit is enough for the other fields, so "2024-3-5 9:07" is readable, but a year
        // needs all four.
        if (length == 0 || (field == 'Y' && length != 4))
            return std::nullopt;
        // A third digit would have no place: the field must end here.
        if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            return std::nullopt;
        switch (field) {
        case 'Y':
            stamp.year = value;
            break;
        case 'm':
            stamp.month = value;
            break;
        case 'd':
            stamp.day = value;
            break;
        case 'H':
            stamp.hour = value;
            break;
        case 'M':
            stamp.minute = value;
            break;
        // Only 'S' can reach this, as literals were handled at the top of the loop.
        default:
            stamp.second = value;
            break;
        }
    }
    // Leftover text is a mismatch: "2024-03-05 09:07:00" against "Y-m-d H:M" stops before ":00"
    // and is refused.
    if (at != text.size())
        return std::nullopt;
    // The month tests must stay ahead of days_in, because short-circuiting is what keeps a month
    // of 0 or 13 out of its array. Fields missing from the format keep 0 and pass.
    if (stamp.year < 1 || stamp.month < 1 || stamp.month > 12 || stamp.day < 1 ||
        stamp.day > days_in(stamp.year, stamp.month) || stamp.hour > 23 || stamp.minute > 59 || stamp.second > 59)
        return std::nullopt;
    return stamp;
}

// Monday 0 .. Sunday 6.
int weekday(const Stamp& stamp)
{
    // Relies on match having checked the date. 2024-03-05 is a Tuesday, ISO day 2, so the result
    // is 1.
    auto days = std::chrono::sys_days{std::chrono::year{stamp.year} / stamp.month / stamp.day};
    return static_cast<int>(std::chrono::weekday{days}.iso_encoding()) - 1;
}

} // namespace

// Trims, cuts to 19 characters (the length of "2024-03-05 09:07:00") and tries three formats in
// turn. The cut drops fractions and zone offsets, so "2024-03-05T09:07:00+09:00" shows 09:07 with
// no zone conversion. With unpadded fields part of such a suffix can survive the cut, and the
// trimmed text then comes back unchanged.
QString when_text(const Json& time)
{
    QString text = json_text(time).trimmed();
    // Characters, not bytes: a stamp is ASCII, so a text with anything else near its start fails
    // to match anyway.
    std::string head = text.left(19).toStdString();
    for (std::string_view format : {"Y-m-d H:M:S", "Y-m-dTH:M:S", "Y-m-d H:M"}) {
        if (auto stamp = match(head, format)) {
            // Indexing is done on the QString because each day name is one character there but
            // several bytes in UTF-8. Weekday 1 picks "화", giving "3/5(화) 09:07".
            QString day = qs(DAYS).mid(weekday(*stamp), 1);
            return QStringLiteral("%1/%2(%3) %4:%5")
                .arg(stamp->month)
                .arg(stamp->day)
                .arg(day)
                .arg(stamp->hour, 2, 10, QLatin1Char('0'))
                .arg(stamp->minute, 2, 10, QLatin1Char('0'));
        }
    }
    return text;
}

QString line_tag(std::string_view line)
{
    auto has_any = [line](std::initializer_list<std::string_view> words) {
        for (std::string_view word : words)
            if (line.find(word) != std::string_view::npos)
                return true;
        return false;
    };
    // The order of these tests is the precedence: a line holding both "[ok]" and "실패" is "bad".
    // Words match anywhere in the line, and markers not listed, such as "[stopped]", end as "dim"
    // unless another word matches.
    if (has_any({"[error]", "[timeout]", "오류", "실패"}))
        return QStringLiteral("bad");
    if (has_any({"[problem]", "[update]", "[unpaired]", "[gone]", "못 읽음"}))
        return QStringLiteral("warn");
    if (has_any({"[ok]", "연결됨", "예약 등록"}))
        return QStringLiteral("ok");
    return QStringLiteral("dim");
}

} // namespace app_gui
