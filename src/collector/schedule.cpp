/*
 * Registers, inspects and removes the daily task by building PowerShell scripts and reading the
 * lines they print. Scripts go through run_ps(), which returns the exit code with decoded,
 * stripped output; owner_verdict() and task_record() then turn that result into a verdict or a
 * JSON record without running anything. Registration and removal in an installed build first ask
 * who owns the task, and registration reads the task back afterwards. The printed words and KEY=
 * lines are a contract between the scripts and these readers, so both sides must change together.
 */
#include "collector/schedule.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/activity_log.hpp"
#include "collector/base64.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "collector/text_p.hpp"
#include "platform/platform.hpp"

namespace collector {

namespace {

// ENOENT and ERROR_FILE_NOT_FOUND alike, so the error reads as the system's own "not found".
constexpr int FILE_NOT_FOUND = 2;

// Put in front of the script by run_ps() so that PowerShell writes UTF-8; dec() still copes with
// code page 949 when that does not take effect.
constexpr std::string_view UTF8_PREFIX = "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n";

// Lines of PowerShell's output: CR LF on Windows, LF elsewhere, a lone CR counted too.
std::vector<std::string_view> output_lines(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. "a\r\n\r\nb" gives "a", ""
    // and "b", while a line break at the very end adds no empty last line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1));
    }
    return lines;
}

std::string q(const std::filesystem::path& path)
{
    return ps_q(platform::path_to_utf8(path));
}

// Prints NONE, MINE or OTHER= with the program's path, the answers owner_verdict() looks for.
// Double quotes around the registered program are trimmed before the comparison, and PowerShell's
// -eq ignores case, so neither difference makes our own task look foreign.
std::string owner_script()
{
    return "$t = Get-ScheduledTask -TaskName '" + ps_q(TASK_NAME) +
           "' -ErrorAction SilentlyContinue\n"
           "if (-not $t) { 'NONE' } else {\n"
           "  $e = ([string]$t.Actions[0].Execute).Trim([char]34)\n"
           "  if ($e -eq '" +
           q(task_action().program) +
           "') { 'MINE' } else { 'OTHER=' + $e }\n"
           "}";
}

// Prints NOTASK or KEY=value lines for task_record(). NEXT and LAST are printed even without a
// date, because a missing key would make the whole answer unreadable there; a last run dated in
// the year 2000 or before is given as an empty value.
std::string state_script()
{
    std::string name = ps_q(TASK_NAME);
    return "$t = Get-ScheduledTask -TaskName '" + name +
           "' -ErrorAction SilentlyContinue\n"
           "if (-not $t) { 'NOTASK' } else {\n"
           "  $i = Get-ScheduledTaskInfo -TaskName '" +
           name +
           "'\n"
           "  'STATE=' + $t.State\n"
           "  'NEXT=' + $(if ($i.NextRunTime) { $i.NextRunTime.ToString('yyyy-MM-dd HH:mm') } else { '' })\n"
           "  'LAST=' + $(if ($i.LastRunTime -and $i.LastRunTime.Year -gt 2000) { "
           "$i.LastRunTime.ToString('yyyy-MM-dd HH:mm') } else { '' })\n"
           "  'RESULT=' + $i.LastTaskResult\n"
           "  'MINE=' + (([string]$t.Actions[0].Execute).Trim([char]34) -eq '" +
           q(task_action().program) +
           "')\n"
           "}";
}

// Returns a reference into the result, so the result must stay alive while it is used. Standard
// output is the fallback when PowerShell failed without writing to its error stream.
const std::string& error_or_output(const PsResult& result)
{
    return result.err.empty() ? result.out : result.err;
}

// The lines the state script prints for a task; an answer without them is no answer (a stub
// PowerShell that prints nothing, a profile that prints something else).
constexpr std::string_view STATE_KEYS[] = {"state", "next", "last", "result"};

std::string unreadable_answer(const PsResult& result)
{
    if (result.out.empty())
        return "PowerShell이 예약 상태를 알려 주지 않았습니다(출력 없음).";
    return "PowerShell이 예약 상태를 알려 주지 않았습니다(알아볼 수 없는 출력: " +
           first_chars(one_line(result.out), 160) + ").";
}

} // namespace

// The base class keeps the system's error number, while message_ holds the sentence that what()
// returns.
PowerShellUnavailable::PowerShellUnavailable(std::string message, int code)
    : platform::OsError("powershell", code), message_(std::move(message))
{
}

std::string ps_q(const Json& value)
{
    // A value that is not a string is quoted as its compact JSON text.
    std::string text = value.is_string() ? value.get<std::string>() : json_text(value, JsonForm::compact);
    // PowerShell ends a single-quoted string at any of its five single quotes (' and U+2018..U+201B),
    // and reads any of them doubled as that one character.
    static constexpr std::string_view QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out;
    out.reserve(text.size() + 8);
    // Works on bytes: a quote is matched and doubled as a whole UTF-8 sequence, and other bytes
    // are copied one at a time. "it's" becomes "it''s". A continuation byte can never start one of
    // these quotes, so a character cannot be split by a false match.
    for (std::size_t i = 0; i < text.size();) {
        bool quoted = false;
        for (auto quote : QUOTES)
            if (text.compare(i, quote.size(), quote) == 0) {
                out.append(quote).append(quote);
                i += quote.size();
                quoted = true;
                break;
            }
        if (!quoted)
            out += text[i++];
    }
    return out;
}

TaskAction task_action()
{
    // No separate launcher or entry module exists in C++: a development run's task starts the built
    // executable itself, just as the installed build does.
    return {platform::executable_path(), "--scheduled", settings().here};
}

std::string dec(std::string_view bytes)
{
    if (bytes.starts_with(UTF8_BOM))
        bytes.remove_prefix(3);
    // Text counts as UTF-8 only when valid_utf8() gives it back unchanged; otherwise the original
    // bytes, not the altered copy, are decoded as code page 949.
    if (valid_utf8(bytes) == bytes)
        return std::string(bytes);
    return platform::decode_cp949(bytes);
}

PsResult run_ps(const std::string& script)
{
    // -EncodedCommand expects Base64 over UTF-16LE. Passing the script this way keeps its quotes
    // and line breaks out of command-line parsing.
    std::string encoded = base64_encode(utf16le_of(std::string(UTF8_PREFIX) + script));
    auto program = platform::find_on_path("powershell");
    if (!program)
        throw PowerShellUnavailable("PowerShell을 찾지 못했습니다(검색 경로에 powershell이 없음). Windows PowerShell이 "
                                    "설치돼 있고 그 폴더가 PATH에 있는지 확인해 주세요.",
                                    FILE_NOT_FOUND);

    platform::ChildOptions options;
    options.no_window = true;
    options.stdout_mode = platform::StreamMode::capture;
    options.stderr_mode = platform::StreamMode::capture;
    platform::Child child;
    try {
        child =
            platform::Child::start(*program, {"-NoProfile", "-NonInteractive", "-EncodedCommand", encoded}, options);
    } catch (const platform::OsError& error) {
        // Rewraps the start failure so that callers meet one exception type for both a missing and
        // an unstartable PowerShell, with the system's number kept.
        throw PowerShellUnavailable("PowerShell을 시작하지 못했습니다: " + platform::path_to_utf8(*program) + " (" +
                                        error_code_text(std::error_code(error.code(), std::system_category())) +
                                        "). Windows PowerShell이 제대로 설치돼 있는지 확인해 주세요.",
                                    error.code());
    }
    // A script that fails is not an exception: its exit code comes back and the callers must test
    // it. Both streams are stripped, which lets task_record() test how the output ends.
    auto result = child.wait();
    return {result.exit_code, strip_white_space(dec(result.out)), strip_white_space(dec(result.err))};
}

// Builds the registration script. 'Stop' makes a failing cmdlet end the script with a failure code
// instead of running on to the NEXT line. -Force replaces a task of the same name, which is why
// register_daily_task() asks for the owner beforehand. Out-Null keeps the registered object out of
// the output. The start may be delayed by up to 3 minutes, and a run is stopped after 45.
std::string task_ps()
{
    auto action = task_action();
    std::string name(TASK_NAME);
    return "\n"
           "$ErrorActionPreference = 'Stop'\n"
           "$a = New-ScheduledTaskAction -Execute '" +
           q(action.program) + "' -Argument '" + ps_q(action.argument) + "' -WorkingDirectory '" + q(action.folder) +
           "'\n"
           "$t = New-ScheduledTaskTrigger -Daily -At '" +
           std::string(RUN_AT) +
           "' -RandomDelay (New-TimeSpan -Minutes 3)\n"
           "$s = New-ScheduledTaskSettingsSet -StartWhenAvailable -RunOnlyIfNetworkAvailable -MultipleInstances "
           "IgnoreNew -ExecutionTimeLimit (New-TimeSpan -Minutes 45) -AllowStartIfOnBatteries "
           "-DontStopIfGoingOnBatteries\n"
           "$p = New-ScheduledTaskPrincipal -UserId \"$env:USERDOMAIN\\$env:USERNAME\" -LogonType Interactive "
           "-RunLevel Limited\n"
           "Register-ScheduledTask -TaskName '" +
           name +
           "' -Action $a -Trigger $t -Settings $s -Principal $p -Description 'Zelvane 프로모션 수집 — 매일 오전 "
           "9시 네이버 블로그 3곳을 읽어 norvell 서버에 넘김 (" +
           q(settings().here) +
           ")' -Force | Out-Null\n"
           "$i = Get-ScheduledTaskInfo -TaskName '" +
           name +
           "'\n"
           "'NEXT=' + $i.NextRunTime.ToString('yyyy-MM-dd HH:mm')\n";
}

std::string task_owner()
{
    return owner_verdict(run_ps(owner_script()));
}

std::string owner_verdict(const PsResult& result)
{
    // Only the last line counts, so anything printed before the answer is ignored. A failed exit
    // code gives "unknown" even if an answer was printed.
    auto lines = output_lines(result.out);
    std::string last = lines.empty() ? std::string() : strip_white_space(lines.back());
    if (result.exit_code != 0 || last.empty())
        return "unknown";
    if (last == "NONE")
        return "none";
    if (last == "MINE")
        return "mine";
    // Six characters is the length of "OTHER=", and the same cut works on "other:" in the callers.
    // "OTHER=C:\a\b.exe" gives "other:C:\a\b.exe".
    if (last.starts_with("OTHER="))
        return "other:" + last.substr(6);
    return "unknown";
}

std::string register_task()
{
    return register_daily_task().next;
}

TaskRegistration register_daily_task()
{
    // Only an owner known to be someone else stops an installed build here; "unknown" goes on to
    // register. A development run does not ask and replaces whatever has the name.
    if (settings().installed_build) {
        auto verdict = task_owner();
        if (verdict.starts_with("other:"))
            throw TaskError("같은 이름의 예약(" + std::string(TASK_NAME) + ")이 다른 곳에 등록돼 있습니다 — " +
                            verdict.substr(6) + ". 그쪽에서 먼저 풀어 주세요.");
    }
    auto result = run_ps(task_ps());
    if (result.exit_code != 0)
        throw TaskError("예약 등록 실패: " + error_or_output(result));
    // Takes what follows the last NEXT=, so earlier output cannot be mistaken for the time. When
    // the marker is absent the time stays empty and is filled from the read-back below.
    auto at = result.out.rfind("NEXT=");
    std::string next = at == std::string::npos ? std::string() : strip_white_space(result.out.substr(at + 5));
    // An exit code of 0 proves nothing (a stub PowerShell gives it too): the task must be there.
    Json info = task_info();
    // The error test has to come first: an error record has no "exists" key, so the next test
    // would report an unreadable answer as a missing task.
    if (info.contains("error"))
        throw TaskError("예약을 등록했는지 확인하지 못했습니다: " + info["error"].get<std::string>());
    if (!info.value("exists", false))
        throw TaskError("예약 등록 실패: 등록한 뒤 다시 읽어 보니 예약(" + std::string(TASK_NAME) + ")이 없습니다.");
    if (!info.value("mine", false))
        throw TaskError("예약 등록 실패: 등록한 뒤 다시 읽어 보니 예약(" + std::string(TASK_NAME) +
                        ")이 이 프로그램을 시작하지 않습니다.");
    if (next.empty())
        next = info.value("next", std::string());
    logline("예약 등록 — 다음 실행 " + (next.empty() ? std::string("(못 읽음)") : next));
    // Assumed true unless a whole output line reads NOSTARTER once its white space is stripped.
    bool starter = true;
    for (auto line : output_lines(result.out))
        if (strip_white_space(line) == "NOSTARTER")
            starter = false;
    return {next, starter};
}

std::string unregister_task()
{
    std::string name(TASK_NAME);
    // An installed build removes only a task it can show to be its own. Unlike registration, an
    // "unknown" owner stops it here, and these early returns leave the task alone and write no log
    // line.
    if (settings().installed_build) {
        auto verdict = task_owner();
        if (verdict == "none")
            return "예약이 없습니다(풀 것 없음).";
        if (verdict.starts_with("other:"))
            return "이 예약(" + name + ")은 다른 곳(" + verdict.substr(6) + ")이 걸어 둔 것이라 그대로 둡니다.";
        if (verdict != "mine")
            return "예약(" + name + ")의 주인을 확인하지 못해 그대로 둡니다. 작업 스케줄러에서 확인해 주세요.";
    }
    auto result = run_ps("Unregister-ScheduledTask -TaskName '" + ps_q(name) + "' -Confirm:$false");
    // Success and failure both come back as a sentence; callers that need to know whether the task
    // may remain pass it to unregister_left_task().
    std::string message = result.exit_code == 0 ? "예약을 풀었습니다." : "예약 풀기 실패: " + error_or_output(result);
    logline(message);
    return message;
}

// Recognises the sentences of unregister_task() by their first words, so rewording one there means
// changing it here too. The "이 예약(" sentence means another copy's task and gives false, while
// "예약(" without "이" means an unreadable owner and gives true.
bool unregister_left_task(std::string_view message)
{
    return !message.starts_with("예약을 풀었") && !message.starts_with("예약이 없습니다") &&
           !message.starts_with("이 예약(");
}

Json task_info()
{
    return task_record(run_ps(state_script()));
}

Json task_record(const PsResult& result)
{
    if (result.exit_code != 0) {
        std::string error = error_or_output(result);
        // Guarantees a non-empty error text even when PowerShell failed silently.
        if (error.empty())
            error = "PowerShell 종료 코드 " + std::to_string(result.exit_code);
        return Json{{"error", error}};
    }
    // The output is already stripped, so NOTASK is found at its end whatever was printed before
    // it.
    if (result.out.ends_with("NOTASK"))
        return Json{{"exists", false}};

    Json info{{"exists", true}};
    for (auto line : output_lines(result.out)) {
        // Splits at the first "=", so a value may itself contain one. "LAST=" stores the key
        // "last" with an empty string, and a key printed twice keeps its later value.
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto key = ascii_lower(strip_white_space(line.substr(0, eq)));
        // These two keys tell the record's shape; no output line may change it.
        if (key == "exists" || key == "error")
            continue;
        info[key] = strip_white_space(line.substr(eq + 1));
    }
    for (auto key : STATE_KEYS)
        if (!info.contains(key))
            return Json{{"error", unreadable_answer(result)}};
    auto mine = info.find("mine");
    // Replaces the printed text with a real bool, which register_daily_task() reads as one. The
    // right side is evaluated before the assignment, so the old string is still there to compare;
    // a missing line counts as not ours.
    info["mine"] = mine != info.end() && ascii_lower(mine->get<std::string>()) == "true";
    return info;
}

std::string task_state_text(std::string_view state)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> WORDS = {{
        {"Ready", "켜짐"},
        {"Running", "실행 중"},
        {"Disabled", "꺼짐"},
        {"Queued", "실행 대기"},
        {"Unknown", "알 수 없음"},
    }};
    // A state outside the table is shown as it came rather than hidden, and an empty one reads as
    // unknown.
    for (const auto& [name, word] : WORDS)
        if (name == state)
            return std::string(word);
    return state.empty() ? std::string("알 수 없음") : std::string(state);
}

std::string task_result_text(std::string_view result)
{
    // The program's own exit codes, then the Task Scheduler's and the system's that a daily task meets.
    static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 13> MEANINGS = {{
        {1, "수집에 문제가 있었음"},
        {2, "연결 안 됨"},
        {3, "업데이트 필요"},
        {20, "업데이트 도우미로 넘김"},
        {0x41301, "실행 중"},
        {0x41302, "예약이 꺼져 있음"},
        {0x41304, "더 실행할 일정이 없음"},
        {0x41306, "중간에 멈춤(시간 초과 등)"},
        {0x41325, "실행 대기 중"},
        {0x8004131F, "이미 실행 중이라 건너뜀"},
        {0x800704DD, "로그인 전이라 실행 못 함"},
        {0x800710E0, "조건이 맞지 않아 실행 못 함"},
        {0xC000013A, "Ctrl+C 등으로 중단됨"},
    }};
    std::string_view digits = result;
    // from_chars does not accept a minus sign for an unsigned type, so the sign is taken off here
    // and applied once the range is checked.
    bool negative = digits.starts_with('-');
    if (negative)
        digits.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // PowerShell may show the 32-bit result signed; anything else is shown as it came.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value > (negative ? 0x80000000ULL : 0xFFFFFFFFULL))
        return result.empty() ? std::string("알 수 없음") : std::string(result);
    // Maps a negative number to the same 32 bits read as unsigned: "-2147020576" becomes
    // 4294967296 - 2147020576 = 2147946720, which is 0x800710E0 and is found in the table.
    auto code = static_cast<std::uint32_t>(negative ? 0x100000000ULL - value : value);
    if (code == 0)
        return "성공";
    // Tested before the hexadecimal text is built, because a task that has not run yet is shown
    // without a code.
    if (code == 0x41303)
        return "아직 실행 안 됨";
    char hex[16];
    // to_chars writes lower-case digits and no terminating zero, so the loop stops at the returned
    // end and raises a to f. 3221225786 gives "0xC000013A"; a 32-bit code needs at most 8 of the
    // 16 characters.
    const char* hex_end = std::to_chars(hex, hex + sizeof hex, code, 16).ptr;
    std::string text = "0x";
    for (const char* c = hex; c != hex_end; ++c)
        text += static_cast<char>(*c >= 'a' && *c <= 'f' ? *c - 'a' + 'A' : *c);
    for (const auto& [known, meaning] : MEANINGS)
        if (known == code)
            return text + " — " + std::string(meaning);
    return text + " — 알 수 없는 결과";
}

} // namespace collector
