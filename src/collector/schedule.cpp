#include "collector/schedule.hpp"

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

constexpr std::string_view UTF8_PREFIX = "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n";

// Lines of PowerShell's output: CR LF on Windows, LF elsewhere, a lone CR counted too.
std::vector<std::string_view> output_lines(std::string_view text)
{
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

const std::string& error_or_output(const PsResult& result)
{
    return result.err.empty() ? result.out : result.err;
}

} // namespace

PowerShellUnavailable::PowerShellUnavailable(std::string message, int code)
    : platform::OsError("powershell", code), message_(std::move(message))
{
}

std::string ps_q(const Json& value)
{
    std::string text = value.is_string() ? value.get<std::string>() : json_text(value, JsonForm::compact);
    // PowerShell ends a single-quoted string at any of its five single quotes (' and U+2018..U+201B),
    // and reads any of them doubled as that one character.
    static constexpr std::string_view QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out;
    out.reserve(text.size() + 8);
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
    if (valid_utf8(bytes) == bytes)
        return std::string(bytes);
    return platform::decode_cp949(bytes);
}

PsResult run_ps(const std::string& script)
{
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
        throw PowerShellUnavailable("PowerShell을 시작하지 못했습니다: " + platform::path_to_utf8(*program) + " (" +
                                        error_code_text(std::error_code(error.code(), std::system_category())) +
                                        "). Windows PowerShell이 제대로 설치돼 있는지 확인해 주세요.",
                                    error.code());
    }
    auto result = child.wait();
    return {result.exit_code, strip_white_space(dec(result.out)), strip_white_space(dec(result.err))};
}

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
    auto lines = output_lines(result.out);
    std::string last = lines.empty() ? std::string() : strip_white_space(lines.back());
    if (result.exit_code != 0 || last.empty())
        return "unknown";
    if (last == "NONE")
        return "none";
    if (last == "MINE")
        return "mine";
    if (last.starts_with("OTHER="))
        return "other:" + last.substr(6);
    return "unknown";
}

std::string register_task()
{
    if (settings().installed_build) {
        auto verdict = task_owner();
        if (verdict.starts_with("other:"))
            throw TaskError("같은 이름의 예약(" + std::string(TASK_NAME) + ")이 다른 곳에 등록돼 있습니다 — " +
                            verdict.substr(6) + ". 그쪽에서 먼저 풀어 주세요.");
    }
    auto result = run_ps(task_ps());
    if (result.exit_code != 0)
        throw TaskError("예약 등록 실패: " + error_or_output(result));
    auto at = result.out.rfind("NEXT=");
    std::string next = at == std::string::npos ? std::string() : strip_white_space(result.out.substr(at + 5));
    logline("예약 등록 — 다음 실행 " + (next.empty() ? std::string("(못 읽음)") : next));
    return next;
}

std::string unregister_task()
{
    std::string name(TASK_NAME);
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
    std::string message = result.exit_code == 0 ? "예약을 풀었습니다." : "예약 풀기 실패: " + error_or_output(result);
    logline(message);
    return message;
}

Json task_info()
{
    return task_record(run_ps(state_script()));
}

Json task_record(const PsResult& result)
{
    if (result.exit_code != 0) {
        std::string error = error_or_output(result);
        if (error.empty())
            error = "PowerShell 종료 코드 " + std::to_string(result.exit_code);
        return Json{{"error", error}};
    }
    if (result.out.ends_with("NOTASK"))
        return Json{{"exists", false}};

    Json info{{"exists", true}};
    for (auto line : output_lines(result.out)) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto key = ascii_lower(strip_white_space(line.substr(0, eq)));
        // These two keys tell the record's shape; no output line may change it.
        if (key == "exists" || key == "error")
            continue;
        info[key] = strip_white_space(line.substr(eq + 1));
    }
    auto mine = info.find("mine");
    info["mine"] = mine != info.end() && ascii_lower(mine->get<std::string>()) == "true";
    return info;
}

} // namespace collector
