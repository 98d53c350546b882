#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include <iostream>

#include <gtest/gtest.h>

#include "collector/base64.hpp"
#include "collector/clock.hpp"
#include "collector/failure.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/schedule.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using test_support::read_file;
using test_support::write_file;

// run_ps puts this line in front of the script so that output is written as UTF-8; the scripts a
// fake has recorded therefore start with it.
constexpr std::string_view PREFIX = "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n";
constexpr std::string_view NAME = "ZelvanePromoCollector-Daily";

std::string utf8(const std::filesystem::path& path)
{
    return platform::path_to_utf8(path);
}

// What -EncodedCommand carried, back as UTF-8.
std::string decode_command(std::string_view base64)
{
    auto bytes = collector::base64_decode(base64);
    auto text = bytes ? collector::utf8_of_utf16le(*bytes) : std::nullopt;
    return text ? *text : "(not UTF-16LE base64)";
}

// Splits at "\n" only, so a "\r" stays on its line. "a\nb" and "a\nb\n" both give two lines: a
// last line needs no newline, and a final newline adds no empty line. The counting by fours in
// fake_scripts depends on this.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// printf(1) text that prints exactly these bytes.
std::string printf_bytes(std::string_view bytes)
{
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from turning negative in "%o". The escape has
    // three digits so that a digit after it is not read as part of it: 0xEF becomes \357. A single
    // quote becomes \047 and cannot end the quoted shell text it is placed in.
    for (unsigned char c : bytes) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", c);
        out += escape;
    }
    return out;
}

void write_program(const std::filesystem::path& path, const std::string& text)
{
    write_file(path, text);
    // Without the execute bit the system would not run the file as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Whether a "#!/bin/sh" file can stand in for a program (POSIX), asked before any test narrows PATH.
const bool SHELL_SCRIPTS_RUN = platform::find_on_path("sh").has_value();

// The fake PowerShell as a copy of the test executable: records its arguments one a line, prints
// the prepared bytes and ends with the prepared code.
ZELVANE_CHILD_ROLE("fake-powershell", [](const std::vector<std::string>& args) {
    // The copy finds its answers beside itself, in the folder where write_fake put them, so only
    // the role has to be passed in.
    const auto folder = platform::executable_path().parent_path();
    std::string calls;
    for (const auto& arg : args)
        calls += arg + "\n";
    // Appended before the lines are counted, so the current call is included: the first call
    // leaves 4 lines, 4 / 4 = 1, and looks for "code.1".
    platform::append_to_file(folder / "calls", calls);
    // The n-th call's own answer, when the test gave one (four arguments a call).
    auto lines = read_file(folder / "calls");
    std::string nth = "." + std::to_string(std::count(lines.begin(), lines.end(), '\n') / 4);
    // The code file alone tells whether this call has an answer of its own. write_fake writes out,
    // err and code together, so the other two are there as well.
    if (!std::filesystem::exists(folder / ("code" + nth)))
        nth.clear();
    platform::write_stdout(read_file(folder / ("out" + nth)));
    platform::write_stderr(read_file(folder / ("err" + nth)));
    return std::stoi(read_file(folder / ("code" + nth)));
});

// "yyyy-MM-dd HH:mm" of the next 09:00 after this moment of real local time.
std::string next_nine_now()
{
    using namespace std::chrono;
    auto now = platform::local_civil_time(system_clock::now());
    year_month_day today{year(now.year), month(static_cast<unsigned>(now.month)), day(static_cast<unsigned>(now.day))};
    // From 09:00 on, the next run is tomorrow's; 09:00 itself counts as passed. The day is added
    // to sys_days and turned back into a date, so the end of a month carries over: 31 March gives
    // 1 April.
    year_month_day next{sys_days(today) + days(now.hour < 9 ? 0 : 1)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u 09:00", static_cast<int>(next.year()),
                  static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
    return text;
}

std::string minute_now()
{
    auto now = platform::local_civil_time(std::chrono::system_clock::now());
    return collector::local_stamp(now).substr(0, 16);
}

// A program folder with an ASCII quote, one of PowerShell's Unicode quotes and a systemd specifier.
class ScheduleFixture : public ::testing::Test
{
protected:
    test_support::TempHome home;
    test_support::VirtualTime time; // log stamps 2025-03-04 09:00:00
    test_support::TempDir dir;
    std::filesystem::path here = dir / platform::path_from_utf8("Zelvane's ‘수집기’ 100%");
    std::filesystem::path store = dir / "tasks.json";
    std::filesystem::path fakes = dir / "fake-bin";
    std::unique_ptr<test_support::ScopedEnvironment> env;

    void SetUp() override
    {
        ASSERT_EQ(utf8(dir.path()).find_first_of("'\"%"), std::string::npos);
        std::filesystem::create_directories(here);
        std::filesystem::create_directories(fakes);
        use_build(false);
        use_path({test_support::standin_folder()});
    }

    void use_build(bool installed)
    {
        // Changes a copy of the current settings, so that all but these two values stay as they
        // were.
        auto s = collector::settings();
        s.here = here;
        s.installed_build = installed;
        collector::replace_settings_for_tests(s);
    }

    // Only these folders on PATH: nothing else called "powershell" can answer.
    void use_path(const std::vector<std::filesystem::path>& folders, test_support::Environment extra = {})
    {
        std::string search;
        for (const auto& folder : folders)
            search += (search.empty() ? "" : std::string(platform::path_list_separator())) + utf8(folder);
        test_support::Environment changes{
            {"PATH", search}, {"ZELVANE_TASK_STORE", utf8(store)}, {"USERDOMAIN", "ZELVANE"}, {"USERNAME", "tester"}};
        // Extra entries follow the fixed ones so that one of the same name can override them, as
        // the user timer test does to take ZELVANE_TASK_STORE away.
        changes.insert(changes.end(), extra.begin(), extra.end());
        // The old object must end before the new one begins. A plain assignment would build the
        // new one first and run the old one's destructor after it, on variables already changed.
        env.reset();
        env = std::make_unique<test_support::ScopedEnvironment>(changes);
    }

    // A `powershell` that prints the given bytes and exits with `code`, first and only on PATH;
    // each call appends its arguments, one a line, to calls().
    // Where no shell runs scripts (Windows), the fake is a copy of this test executable named
    // powershell.exe that plays the "fake-powershell" role from the files beside it.
    void fake_powershell(std::string_view out, int code, std::string_view err = "")
    {
        // Removing both files starts the numbering of calls at 1 again, so within a loop of cases
        // fake_scripts shows only what came after the latest fake_powershell.
        std::filesystem::remove(fakes / "calls");
        std::filesystem::remove(fakes / "count");
        answers_.clear();
        answers_[0] = {std::string(out), code, std::string(err)};
        write_fake();
        if (SHELL_SCRIPTS_RUN) {
            use_path({fakes});
            return;
        }
        if (!std::filesystem::exists(fakes / "powershell.exe"))
            platform::copy_over(platform::executable_path(), fakes / "powershell.exe");
        use_path({fakes}, {{std::string(test_support::PROGRAM_ROLE_VARIABLE), "powershell=fake-powershell"}});
    }

    // What the fake of fake_powershell gives on its n-th call (from 1) in place of its usual answer.
    void answer_call(int n, std::string_view out, int code = 0, std::string_view err = "")
    {
        // Has to follow fake_powershell, which clears the answers given before. The numbers count
        // the scripts run since then, whichever function ran them.
        answers_[n] = {std::string(out), code, std::string(err)};
        write_fake();
    }

    struct Answer
    {
        std::string out;
        int code = 0;
        std::string err;
    };
    std::map<int, Answer> answers_; // 0: every call without an answer of its own

    void write_fake()
    {
        // A "code.N" left from an earlier set of answers would still be found by the fake and
        // would replace the usual answer.
        for (const auto& entry : std::filesystem::directory_iterator(fakes))
            if (entry.path().filename().string().starts_with("code."))
                std::filesystem::remove(entry.path());
        if (SHELL_SCRIPTS_RUN) {
            // Shell built-ins only: PATH holds nothing but the fake.
            auto f = "'" + utf8(fakes) + "'/";
            // Each call is a process of its own, so the number of the call lives in the file
            // "count": read if it is there, raised by one, written back and then matched by the
            // case. The arguments are appended one a line, which is the layout fake_scripts reads.
            std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + f + "calls\nn=0\n[ -f " + f +
                                 "count ] && read n < " + f + "count\nn=$((n + 1))\necho $n > " + f +
                                 "count\ncase $n in\n";
            // The call's own answer first: "*" matches every number.
            for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
                script += (it->first == 0 ? std::string("*") : std::to_string(it->first)) + ") printf '" +
                          printf_bytes(it->second.out) + "'; printf '" + printf_bytes(it->second.err) + "' >&2; exit " +
                          std::to_string(it->second.code) + ";;\n";
            write_program(fakes / "powershell", script + "esac\n");
            return;
        }
        // Entry 0 goes to plain "out", "err" and "code", entry 2 to "out.2" and so on: the names
        // the fake-powershell role looks for.
        for (const auto& [n, answer] : answers_) {
            auto nth = n == 0 ? std::string() : "." + std::to_string(n);
            write_file(fakes / ("out" + nth), answer.out);
            write_file(fakes / ("err" + nth), answer.err);
            write_file(fakes / ("code" + nth), std::to_string(answer.code));
        }
    }

    // The scripts the fake was given, in order.
    std::vector<std::string> fake_scripts() const
    {
        auto lines = lines_of(read_file(fakes / "calls"));
        std::vector<std::string> scripts;
        // A call leaves four lines, three options and then the script, so the scripts are at 3, 7,
        // 11 and so on. This holds as long as the base64 text has no line breaks of its own.
        for (std::size_t i = 3; i < lines.size(); i += 4)
            scripts.push_back(decode_command(lines[i]));
        return scripts;
    }

    std::string quoted_here() const
    {
        // Spelled out by hand and not made with ps_q, so that a mistake in the quoting cannot
        // repeat itself in the expected text.
        return utf8(dir.path() / platform::path_from_utf8("Zelvane''s ‘‘수집기’’ 100%"));
    }
    std::string program() const { return utf8(platform::executable_path()); }

    // The task another copy of the program registered, as the stand-in stores it.
    void store_other_copy(const Json& changes = Json::object())
    {
        // These are the values of a task that was registered but never started: a last run in
        // 1999, and the result 267011 that task_result_text words as "아직 실행 안 됨".
        Json task{{"name", NAME},
                  {"execute", "\"/opt/다른 곳/ZelvanePromoCollector\""},
                  {"argument", "--scheduled"},
                  {"workingDirectory", "/opt/다른 곳"},
                  {"trigger", {{"daily", true}, {"at", "09:00"}, {"randomDelay", "PT3M"}}},
                  {"description", "다른 복사본"},
                  {"state", "Ready"},
                  {"lastRunTime", "1999-11-30 00:00:00"},
                  {"lastTaskResult", 267011},
                  {"systemdUnit", nullptr}};
        // The changes are laid over the defaults, so a test names only what differs. The store is
        // then written whole, and what it held before is lost.
        task.update(changes);
        collector::write_json(store, Json{{"tasks", {{std::string(NAME), task}}}});
    }

    // Null stands for content that is not an object as well as for a store without this task, so a
    // removal can be checked the same way in both states.
    Json stored_task() const
    {
        auto content = collector::read_json(store);
        if (!content.is_object() || !content.contains("tasks") || !content["tasks"].contains(std::string(NAME)))
            return nullptr;
        return content["tasks"][std::string(NAME)];
    }

    std::string log() const { return read_file(home.settings().log_path); }
    // Tests compare the whole log with this one line, so a second entry fails them too. The line
    // end is the platform's own.
    static std::string logged(std::string_view text)
    {
        return "2025-03-04 09:00:00 " + std::string(text) + std::string(platform::line_break());
    }
};

// ---- Scripts and quoting ---------------------------------------------------------------------------

class ScheduleScripts : public ScheduleFixture
{
};

TEST_F(ScheduleScripts, QuotingDoublesEverySingleQuotePowerShellKnows)
{
    // Between single quotes PowerShell takes double quotes, "$" and backticks literally, so they
    // pass unchanged. Only characters that could end the string are doubled, each with itself: ‘a’
    // becomes ‘‘a’’. A number is quoted by its text.
    struct Case
    {
        Json value;
        std::string quoted;
    } cases[] = {
        {"plain", "plain"},
        {"it's", "it''s"},
        {"''", "''''"},
        // PowerShell also ends a single-quoted string at U+2018..U+201B.
        {"‘a’ ‚b‛", "‘‘a’’ ‚‚b‛‛"},
        {"\"$env:X\" `n", "\"$env:X\" `n"},
        {7, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(collector::ps_q(c.value), c.quoted);
    }
}

TEST_F(ScheduleScripts, ActionIsTheExecutableWithScheduledInTheProgramFolder)
{
    // The action is the same for both kinds of build: the running executable, started in
    // settings().here.
    for (bool installed : {true, false}) {
        use_build(installed);
        auto action = collector::task_action();
        EXPECT_EQ(action.program, platform::executable_path());
        EXPECT_EQ(action.argument, "--scheduled");
        EXPECT_EQ(action.folder, here);
    }
}

TEST_F(ScheduleScripts, RegistrationScriptByteForByte)
{
    std::string expected =
        "\n"
        "$ErrorActionPreference = 'Stop'\n"
        "$a = New-ScheduledTaskAction -Execute '" +
        program() + "' -Argument '--scheduled' -WorkingDirectory '" + quoted_here() +
        "'\n"
        "$t = New-ScheduledTaskTrigger -Daily -At '09:00' -RandomDelay (New-TimeSpan -Minutes 3)\n"
        "$s = New-ScheduledTaskSettingsSet -StartWhenAvailable -RunOnlyIfNetworkAvailable -MultipleInstances IgnoreNew "
        "-ExecutionTimeLimit (New-TimeSpan -Minutes 45) -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n"
        "$p = New-ScheduledTaskPrincipal -UserId \"$env:USERDOMAIN\\$env:USERNAME\" -LogonType Interactive -RunLevel "
        "Limited\n"
        "Register-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily' -Action $a -Trigger $t -Settings $s "
        "-Principal $p -Description 'Zelvane 프로모션 수집 — 매일 오전 9시 네이버 블로그 3곳을 읽어 norvell 서버에 "
        "넘김 (" +
        quoted_here() +
        ")' -Force | Out-Null\n"
        "$i = Get-ScheduledTaskInfo -TaskName 'ZelvanePromoCollector-Daily'\n"
        "'NEXT=' + $i.NextRunTime.ToString('yyyy-MM-dd HH:mm')\n";
    EXPECT_EQ(collector::task_ps(), expected);
}

TEST_F(ScheduleScripts, OwnerStateAndRemovalScriptsByteForByte)
{
    // With empty output the results mean nothing here; only the scripts sent matter. In a
    // development run unregister_task does not ask for the owner first, so there are exactly
    // three.
    fake_powershell("", 0);
    collector::task_owner();
    collector::task_info();
    collector::unregister_task();
    auto scripts = fake_scripts();
    ASSERT_EQ(scripts.size(), 3u);

    std::string p = program();
    EXPECT_EQ(scripts[0], std::string(PREFIX) +
                              "$t = Get-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily' -ErrorAction "
                              "SilentlyContinue\n"
                              "if (-not $t) { 'NONE' } else {\n"
                              "  $e = ([string]$t.Actions[0].Execute).Trim([char]34)\n"
                              "  if ($e -eq '" +
                              p +
                              "') { 'MINE' } else { 'OTHER=' + $e }\n"
                              "}");
    // LAST is left empty unless the year is above 2000, which hides the old date that a task
    // carries before its first run.
    EXPECT_EQ(scripts[1],
              std::string(PREFIX) +
                  "$t = Get-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily' -ErrorAction SilentlyContinue\n"
                  "if (-not $t) { 'NOTASK' } else {\n"
                  "  $i = Get-ScheduledTaskInfo -TaskName 'ZelvanePromoCollector-Daily'\n"
                  "  'STATE=' + $t.State\n"
                  "  'NEXT=' + $(if ($i.NextRunTime) { $i.NextRunTime.ToString('yyyy-MM-dd HH:mm') } else { '' })\n"
                  "  'LAST=' + $(if ($i.LastRunTime -and $i.LastRunTime.Year -gt 2000) { "
                  "$i.LastRunTime.ToString('yyyy-MM-dd HH:mm') } else { '' })\n"
                  "  'RESULT=' + $i.LastTaskResult\n"
                  "  'MINE=' + (([string]$t.Actions[0].Execute).Trim([char]34) -eq '" +
                  p +
                  "')\n"
                  "}");
    EXPECT_EQ(scripts[2],
              std::string(PREFIX) + "Unregister-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily' -Confirm:$false");
}

// ---- Running PowerShell ------------------------------------------------------------------------------

class ScheduleRunPs : public ScheduleFixture
{
};

TEST_F(ScheduleRunPs, EncodesTheScriptAndDecodesBothStreams)
{
    // Each stream is decoded by itself: the output starts with a UTF-8 byte-order mark, while the
    // error text is in code page 949. Both are trimmed at the ends, and exit code 7 is passed on,
    // not turned into an exception.
    fake_powershell("\xEF\xBB\xBF 결과 \r\n\r\n", 7, "\xC7\xD1\xB1\xDB \xBF\xA1\xB7\xAF\r\n");
    auto result = collector::run_ps("'값 😀' + \"x\"\n");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, "결과");
    EXPECT_EQ(result.err, "한글 에러");

    auto lines = lines_of(read_file(fakes / "calls"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-NoProfile");
    EXPECT_EQ(lines[1], "-NonInteractive");
    EXPECT_EQ(lines[2], "-EncodedCommand");
    EXPECT_EQ(lines[3].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // The emoji lies outside the 16-bit range and takes two UTF-16 units, so this also covers
    // surrogate pairs. The final newline of the script is kept.
    EXPECT_EQ(decode_command(lines[3]), std::string(PREFIX) + "'값 😀' + \"x\"\n");
}

TEST_F(ScheduleRunPs, NoPowerShellOnThePathIsTheSystemsError)
{
    // No fake has been written in this test, so the folder is empty and the search finds no
    // powershell. The error comes through as OsError and not as TaskError, and nothing is logged.
    use_path({fakes});
    EXPECT_THROW(collector::run_ps("'x'"), platform::OsError);
    EXPECT_THROW(collector::task_owner(), platform::OsError);
    EXPECT_THROW(collector::task_info(), platform::OsError);
    EXPECT_THROW(collector::register_task(), platform::OsError);
    EXPECT_THROW(collector::unregister_task(), platform::OsError);
    EXPECT_EQ(log(), "");
}

TEST(Dec, ByteOrderMarkUtf8AndCodePage949)
{
    // The byte-order mark is dropped first and does not settle the encoding: what follows may
    // still be code page 949. Valid UTF-8 is taken as it is, then 949 is tried, and only when
    // neither fits is the bad byte replaced by U+FFFD.
    struct Case
    {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBFMINE\r\n", "MINE\r\n"},
        {"한글 UTF-8", "한글 UTF-8"},
        {"OTHER=C:\\\xC7\xD1\xB1\xDB\\a.exe", "OTHER=C:\\한글\\a.exe"},
        {"\xEF\xBB\xBF\xC7\xD1", "한"},
        // Neither UTF-8 nor code page 949 throughout: the bad byte alone is replaced.
        {"OK \xC7", "OK \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(collector::dec(c.bytes), c.text);
    }
}

// ---- Owner verdict -----------------------------------------------------------------------------------

class TaskOwner : public ScheduleFixture
{
};

TEST_F(TaskOwner, VerdictsFromTheStandIn)
{
    EXPECT_EQ(collector::task_owner(), "none");

    // The stored path keeps its outer quotes; the script trims them.
    store_other_copy();
    EXPECT_EQ(collector::task_owner(), "other:/opt/다른 곳/ZelvanePromoCollector");

    // -eq on text ignores letter case.
    std::string shouted = program();
    // toupper is defined for values of unsigned char, so bytes of non-ASCII letters in the path
    // need the cast.
    for (char& c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    store_other_copy({{"execute", "\"" + shouted + "\""}});
    EXPECT_EQ(collector::task_owner(), "mine");
}

TEST_F(TaskOwner, ParsesTheLastLineOfWhatPowerShellPrinted)
{
    // The output is trimmed and its last line decides, so warnings in front do no harm, but a line
    // after the verdict makes it unknown. The words are matched with their letter case, an exit
    // code other than 0 overrules even "MINE", and blanks right after "OTHER=" stay.
    struct Case
    {
        std::string_view out;
        int code;
        std::string_view verdict;
    } cases[] = {
        {"NONE\r\n", 0, "none"},
        {"\xEF\xBB\xBFMINE\r\n", 0, "mine"},
        {"WARNING: 경고\r\nMINE\r\n", 0, "mine"},
        {"OTHER=C:\\Program Files\\Zelvane (2)\\ZelvanePromoCollector.exe\r\n", 0,
         "other:C:\\Program Files\\Zelvane (2)\\ZelvanePromoCollector.exe"},
        {"OTHER=C:\\\xC7\xD1\xB1\xDB\\ZelvanePromoCollector.exe\r\n", 0, "other:C:\\한글\\ZelvanePromoCollector.exe"},
        {"OTHER=  D:\\z.exe  \r\n", 0, "other:  D:\\z.exe"},
        {"MINE\r\nsomething else\r\n", 0, "unknown"},
        {"mine\r\n", 0, "unknown"},
        {"", 0, "unknown"},
        {" \r\n \r\n", 0, "unknown"},
        {"MINE\r\n", 1, "unknown"},
        {"", 1, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " / " + std::to_string(c.code));
        fake_powershell(c.out, c.code);
        EXPECT_EQ(collector::task_owner(), c.verdict);
    }
}

// ---- Task state --------------------------------------------------------------------------------------

class TaskInfo : public ScheduleFixture
{
};

TEST_F(TaskInfo, FromTheStandInBeforeAndAfterRegistering)
{
    EXPECT_EQ(collector::task_info(), (Json{{"exists", false}}));

    // Taken on both sides of the registration because 09:00 may pass in between; the time returned
    // has to match one of them.
    std::string before = next_nine_now();
    auto next = collector::register_task();
    std::string after = next_nine_now();
    EXPECT_TRUE(next == before || next == after) << next;

    auto info = collector::task_info();
    // A failed read gives a record with "error" and no "exists", and get<bool> would throw on it,
    // so the type is checked first and the record printed.
    ASSERT_TRUE(info["exists"].is_boolean()) << info.dump();
    EXPECT_TRUE(info["exists"].get<bool>());
    EXPECT_EQ(info["state"], "Ready");
    EXPECT_EQ(info["next"], next);
    EXPECT_EQ(info["last"], "") << "a task that never ran";
    EXPECT_EQ(info["result"], "267011");
    EXPECT_EQ(info["mine"], true);

    // What reached the scheduler: every value intact, the principal expanded by PowerShell.
    auto task = stored_task();
    EXPECT_EQ(task["execute"], program());
    EXPECT_EQ(task["argument"], "--scheduled");
    EXPECT_EQ(task["workingDirectory"], utf8(here));
    EXPECT_EQ(task["description"],
              "Zelvane 프로모션 수집 — 매일 오전 9시 네이버 블로그 3곳을 읽어 norvell 서버에 넘김 (" + utf8(here) +
                  ")");
    EXPECT_EQ(task["principal"]["userId"], "ZELVANE\\tester");
    EXPECT_EQ(task["trigger"]["at"], "09:00");
}

TEST_F(TaskInfo, StoredStatesAsTheSchedulerWouldShowThem)
{
    // The last run is cut to the minute, and a disabled task has no next time. A run in the year
    // 2000 still shows as none, because the script asks for a year above 2000. 2147946720 is too
    // large for a signed 32-bit number and has to come through unchanged.
    struct Case
    {
        Json changes;
        Json expected; // of state, next, last, result, mine
    } cases[] = {
        {{{"lastRunTime", "2025-03-04 09:01:30"}, {"lastTaskResult", 0}},
         {{"state", "Ready"},
          {"next", next_nine_now()},
          {"last", "2025-03-04 09:01"},
          {"result", "0"},
          {"mine", false}}},
        {{{"state", "Disabled"}, {"lastRunTime", "2000-12-31 09:00:00"}, {"lastTaskResult", 20}},
         {{"state", "Disabled"}, {"next", ""}, {"last", ""}, {"result", "20"}, {"mine", false}}},
        {{{"execute", program()}, {"lastTaskResult", 2147946720}},
         {{"state", "Ready"}, {"next", next_nine_now()}, {"last", ""}, {"result", "2147946720"}, {"mine", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes.dump());
        store_other_copy(c.changes);
        Json expected{{"exists", true}};
        expected.update(c.expected);
        EXPECT_EQ(collector::task_info(), expected);
    }
}

TEST_F(TaskInfo, RunOfTheTimerIsRecordedAsTheLastStartAndResult)
{
    collector::register_task();
    auto standin = test_support::standin_program();
    std::string before = minute_now();
    auto started = platform::Child::start(standin, {"--record-start", utf8(store), std::string(NAME)}).wait();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    std::string after = minute_now();
    EXPECT_EQ(collector::task_info()["result"], "267009") << "running";

    struct Case
    {
        std::string exit_code;
        std::string exit_status;
        std::string result;
    } cases[] = {{"exited", "20", "20"}, {"exited", "0", "0"}, {"killed", "TERM", "267014"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_code + " " + c.exit_status);
        platform::ChildOptions options;
        // systemd hands these two variables to ExecStopPost. For "exited" the status number
        // becomes the result; an end by the signal TERM becomes 267014.
        options.env = {{"EXIT_CODE", c.exit_code}, {"EXIT_STATUS", c.exit_status}};
        auto ended = platform::Child::start(standin, {"--record-end", utf8(store), std::string(NAME)}, options).wait();
        ASSERT_EQ(ended.exit_code, 0) << ended.err;
        auto info = collector::task_info();
        EXPECT_EQ(info["result"], c.result);
        // The last run is the start, so it has to be one of the two minutes read around
        // --record-start, however late the end is recorded.
        EXPECT_TRUE(info["last"] == before || info["last"] == after) << info.dump();
    }
}

TEST_F(TaskInfo, ParsesOddOutputs)
{
    // With a failing exit code the error text is used if there is one, then the output, then the
    // bare code. With code 0 the output must hold the script's lines; otherwise it is quoted in
    // the error, its lines joined by " | " and an escape character shown as a blank. A missing
    // MINE line means false.
    struct Case
    {
        std::string_view out;
        int code;
        std::string_view err;
        Json expected;
    } cases[] = {
        {"", 3, "", {{"error", "PowerShell 종료 코드 3"}}},
        {"", -1, "", {{"error", "PowerShell 종료 코드 -1"}}},
        {" 일부 출력 \r\n", 1, "", {{"error", "일부 출력"}}},
        {"STATE=Ready\r\n", 1, "Get-ScheduledTask : \xB0\xC5\xBA\xCE\r\n", {{"error", "Get-ScheduledTask : 거부"}}},
        {"\xEF\xBB\xBFNOTASK\r\n", 0, "", {{"exists", false}}},
        {"WARNING: x\r\nNOTASK", 0, "", {{"exists", false}}},
        {"\xEF\xBB\xBFSTATE=Ready\r\nNEXT=2025-03-05 09:00\r\nLAST=\r\nRESULT=267011\r\nMINE=True\r\n",
         0,
         "",
         {{"exists", true},
          {"state", "Ready"},
          {"next", "2025-03-05 09:00"},
          {"last", ""},
          {"result", "267011"},
          {"mine", true}}},
        {"STATE=Disabled\nNEXT=\nLAST=\nRESULT=0\n",
         0,
         "",
         {{"exists", true}, {"state", "Disabled"}, {"next", ""}, {"last", ""}, {"result", "0"}, {"mine", false}}},
        // Keys are stripped and lower-cased, values split at the first "=" and stripped; lines without
        // "=" are skipped; nothing can change the record's shape.
        {" Author = \xC8\xAB\xB1\xE6\xB5\xBF \r\nno equals sign\r\nURI=\\a=b\r\nEXISTS=False\r\nERROR=x\r\n"
         "STATE=Ready\r\nNEXT=\r\nLAST=\r\nRESULT=0\r\nMINE=TRUE",
         0,
         "",
         {{"exists", true},
          {"author", "홍길동"},
          {"uri", "\\a=b"},
          {"state", "Ready"},
          {"next", ""},
          {"last", ""},
          {"result", "0"},
          {"mine", true}}},
        // An answer without the script's lines is a failed read, never a task of another copy: Wine's
        // stub PowerShell prints nothing and ends with 0.
        {"", 0, "", {{"error", "PowerShell이 예약 상태를 알려 주지 않았습니다(출력 없음)."}}},
        {"MINE=true\n",
         0,
         "",
         {{"error", "PowerShell이 예약 상태를 알려 주지 않았습니다(알아볼 수 없는 출력: MINE=true)."}}},
        {"STATE=Ready\r\nWARNING: \x1b[31mx\r\n",
         0,
         "",
         {{"error",
           "PowerShell이 예약 상태를 알려 주지 않았습니다(알아볼 수 없는 출력: STATE=Ready | WARNING:  [31mx)."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        // The -1 stands for an end by a signal, which the fake cannot be told to give. It is set
        // up with 0 here, which also puts it on PATH, and its script is replaced below by one that
        // kills itself.
        fake_powershell(c.out, c.code == -1 ? 0 : c.code, c.err);
        if (c.code == -1 && !SHELL_SCRIPTS_RUN) {
            std::cout << "[  SKIPPED ] a PowerShell ended by a signal: Windows has no signals\n";
            continue;
        }
        if (c.code == -1) // ended by a signal
            write_program(fakes / "powershell", "#!/bin/sh\nkill -9 $$\n");
        EXPECT_EQ(collector::task_info(), c.expected);
    }
}

// ---- Registering -------------------------------------------------------------------------------------

// The state script's answer for this copy's task, as a registration reads it back.
constexpr std::string_view READ_BACK = "STATE=Ready\nNEXT=2025-03-05 09:00\nLAST=\nRESULT=267011\nMINE=True\n";

// The tests number their answers by the scripts a registration runs: an installed build asks for
// the owner, registers and reads the task back; a development run leaves out the owner, so its
// read-back is the second call.
class ScheduleRegister : public ScheduleFixture
{
};

TEST_F(ScheduleRegister, InstalledBuildRefusesAnotherCopysTaskAndLeavesItAlone)
{
    use_build(true);
    store_other_copy();
    std::string before = read_file(store);
    try {
        collector::register_task();
        FAIL() << "registered over another copy's task";
    } catch (const collector::TaskError& error) {
        EXPECT_STREQ(error.what(), "같은 이름의 예약(ZelvanePromoCollector-Daily)이 다른 곳에 등록돼 있습니다 — "
                                   "/opt/다른 곳/ZelvanePromoCollector. 그쪽에서 먼저 풀어 주세요.");
    }
    EXPECT_EQ(read_file(store), before);
    EXPECT_EQ(log(), "");
}

TEST_F(ScheduleRegister, InstalledBuildReplacesItsOwnTaskAndDevelopmentRunAnyTask)
{
    // An installed build may replace its own task, a development run even another copy's. In the
    // installed turn the old result is 0, so 267011 afterwards can only come from a new
    // definition.
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "development");
        use_build(installed);
        if (installed)
            store_other_copy({{"execute", program()}, {"lastTaskResult", 0}});
        else
            store_other_copy();
        // The whole log is compared below, so the line from the earlier turn has to go first.
        std::filesystem::remove(home.settings().log_path);

        auto next = collector::register_task();
        EXPECT_EQ(stored_task()["execute"], program());
        EXPECT_EQ(stored_task()["lastTaskResult"], 267011) << "a fresh definition";
        EXPECT_EQ(log(), logged("예약 등록 — 다음 실행 " + next));
    }
}

TEST_F(ScheduleRegister, InstalledBuildRegistersOverAnUnknownOwner)
{
    use_build(true);
    // Both calls get this: the owner script reads it as "unknown", the registration as its time.
    fake_powershell("NEXT=2025-03-05 09:00\r\n", 0);
    // The third call is the read-back. The usual answer has no state lines, so with it the
    // registration could not be confirmed.
    answer_call(3, READ_BACK);
    EXPECT_EQ(collector::register_task(), "2025-03-05 09:00");
    auto scripts = fake_scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_NE(scripts[0].find("{ 'MINE' }"), std::string::npos) << "owner first";
    EXPECT_EQ(scripts[1], std::string(PREFIX) + collector::task_ps());
    EXPECT_NE(scripts[2].find("'STATE=' + $t.State"), std::string::npos) << "then read back";
    EXPECT_EQ(log(), logged("예약 등록 — 다음 실행 2025-03-05 09:00"));
}

TEST_F(ScheduleRegister, FailuresAndAnUnreadableTime)
{
    // If several NEXT lines are printed, the last one counts, without its blanks. If there is
    // none, the time comes from the read-back; if that is empty too, the task still counts as
    // registered, with "" as its time. Exit code 0 is not enough: a task that is absent on reading
    // back, or starts another program, makes the registration a failure.
    struct Case
    {
        std::string_view out;
        int code;
        std::string_view err;
        std::string_view failure; // empty: registered
        std::string_view next;
        std::string_view read_back = READ_BACK; // what reading the task afterwards gives
    } cases[] = {
        {"일부\r\n", 1, "Register-ScheduledTask : 액세스가 거부되었습니다.\r\n",
         "예약 등록 실패: Register-ScheduledTask : 액세스가 거부되었습니다.", ""},
        {" 출력만 \r\n", 1, "", "예약 등록 실패: 출력만", ""},
        // Registered only when the task reads back as this copy's; the time then comes from there.
        {"", 0, "", "", "2025-03-05 09:00"},
        {"NEXT=\r\n", 0, "", "", "", "STATE=Ready\nNEXT=\nLAST=\nRESULT=0\nMINE=True\n"},
        {"NEXT=2025-03-05 09:00\r\nNEXT= 2025-03-06 09:00 \r\n", 0, "", "", "2025-03-06 09:00"},
        {"", 0, "", "예약을 등록했는지 확인하지 못했습니다: PowerShell이 예약 상태를 알려 주지 않았습니다(출력 없음).",
         "", ""},
        {"NEXT=2025-03-05 09:00\r\n", 0, "",
         "예약 등록 실패: 등록한 뒤 다시 읽어 보니 예약(ZelvanePromoCollector-Daily)이 없습니다.", "", "NOTASK"},
        {"NEXT=2025-03-05 09:00\r\n", 0, "",
         "예약 등록 실패: 등록한 뒤 다시 읽어 보니 예약(ZelvanePromoCollector-Daily)이 이 프로그램을 시작하지 "
         "않습니다.",
         "", "STATE=Ready\nNEXT=\nLAST=\nRESULT=0\nMINE=False\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " / " + std::string(c.read_back));
        fake_powershell(c.out, c.code, c.err);
        answer_call(2, c.read_back);
        std::filesystem::remove(home.settings().log_path);
        if (!c.failure.empty()) {
            try {
                collector::register_task();
                // ADD_FAILURE and not FAIL, which would leave the test and skip the remaining
                // cases.
                ADD_FAILURE() << "no TaskError";
            } catch (const collector::TaskError& error) {
                EXPECT_EQ(error.what(), c.failure);
            }
            EXPECT_EQ(log(), "");
        } else {
            EXPECT_EQ(collector::register_task(), c.next);
            EXPECT_EQ(log(), logged("예약 등록 — 다음 실행 " + std::string(c.next.empty() ? "(못 읽음)" : c.next)));
        }
    }
}

// ---- Removing ----------------------------------------------------------------------------------------

class ScheduleUnregister : public ScheduleFixture
{
};

TEST_F(ScheduleUnregister, InstalledBuildRemovesOnlyItsOwnTask)
{
    // An installed build removes the task only when the owner is clearly itself; with no task,
    // another owner or an unknown one it returns a message and logs nothing. This is stricter than
    // registering, which goes ahead when the owner is unknown.
    use_build(true);
    const std::string kept_other =
        "이 예약(ZelvanePromoCollector-Daily)은 다른 곳(/opt/다른 곳/ZelvanePromoCollector)이 "
        "걸어 둔 것이라 그대로 둡니다.";
    const std::string kept_unknown = "예약(ZelvanePromoCollector-Daily)의 주인을 확인하지 못해 그대로 둡니다. 작업 "
                                     "스케줄러에서 확인해 주세요.";

    EXPECT_EQ(collector::unregister_task(), "예약이 없습니다(풀 것 없음).");
    EXPECT_EQ(log(), "");

    store_other_copy();
    EXPECT_EQ(collector::unregister_task(), kept_other);
    EXPECT_FALSE(stored_task().is_null());
    EXPECT_EQ(log(), "");

    // Clears away the other copy's task, or the installed build would refuse to register.
    std::filesystem::remove(store);
    collector::register_task();
    std::filesystem::remove(home.settings().log_path);
    EXPECT_EQ(collector::unregister_task(), "예약을 풀었습니다.");
    EXPECT_TRUE(stored_task().is_null());
    EXPECT_EQ(log(), logged("예약을 풀었습니다."));

    std::filesystem::remove(home.settings().log_path);
    // The word alone would mean this copy, but exit code 1 makes the owner unknown.
    fake_powershell("MINE\r\n", 1);
    EXPECT_EQ(collector::unregister_task(), kept_unknown);
    EXPECT_EQ(fake_scripts().size(), 1u) << "nothing but the owner script";
    EXPECT_EQ(log(), "");
}

TEST_F(ScheduleUnregister, DevelopmentRunRemovesWhateverTaskHoldsTheName)
{
    store_other_copy();
    EXPECT_EQ(collector::unregister_task(), "예약을 풀었습니다.");
    EXPECT_TRUE(stored_task().is_null());
    EXPECT_EQ(log(), logged("예약을 풀었습니다."));

    // No task: the stand-in's error record becomes the message.
    std::filesystem::remove(home.settings().log_path);
    auto message = collector::unregister_task();
    // rfind from position 0 matches at the beginning only, so the rest of the error record is left
    // open.
    EXPECT_EQ(message.rfind("예약 풀기 실패: Unregister-ScheduledTask : No MSFT_ScheduledTask objects found with "
                            "property 'TaskName' equal to 'ZelvanePromoCollector-Daily'.",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find('\n'), std::string::npos) << "PowerShell's error record has several lines";
    EXPECT_EQ(log(), logged(collector::one_line(message))) << "the log keeps it on one line";

    // Error text goes before output here too. With neither, the message ends after the colon and
    // the blank, and the exit code is not named.
    struct Case
    {
        std::string_view out;
        int code;
        std::string_view err;
        std::string_view message;
    } cases[] = {
        {"", 0, "", "예약을 풀었습니다."},
        {" 출력 \r\n", 1, "", "예약 풀기 실패: 출력"},
        {"출력", 5, "\xBD\xC7\xC6\xD0\r\n", "예약 풀기 실패: 실패"},
        {"", 1, "", "예약 풀기 실패: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message));
        fake_powershell(c.out, c.code, c.err);
        std::filesystem::remove(home.settings().log_path);
        EXPECT_EQ(collector::unregister_task(), c.message);
        EXPECT_EQ(fake_scripts().size(), 1u) << "no owner test in a development run";
        EXPECT_EQ(log(), logged(c.message));
    }
}

// ---- The stand-in itself -----------------------------------------------------------------------------

class ScheduleStandin : public ScheduleFixture
{
};

TEST_F(ScheduleStandin, RefusesEveryScriptItDoesNotKnowAndRunsNothing)
{
    // A task in the store gives a wrongly accepted script something to change, which the
    // comparison of the store's bytes after each script would show.
    collector::register_task();
    std::string before = read_file(store);
    std::string registration = collector::task_ps();
    std::string second_name = registration;
    // rfind picks the last use of the name, in the line that asks for the next run, so this script
    // registers one task and asks about another. Checking the first name alone would let it pass.
    second_name.replace(second_name.rfind(NAME), NAME.size(), "Other-Task");

    const std::string scripts[] = {
        "Get-Process",
        "Unregister-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily' -Confirm:$false; Remove-Item -Recurse ~",
        "Unregister-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily' -Confirm:$false\n",
        "unregister-scheduledtask -TaskName 'ZelvanePromoCollector-Daily' -Confirm:$false",
        // A quote that is not doubled ends the string early: the rest would be code.
        "Unregister-ScheduledTask -TaskName 'x'; Remove-Item ~; 'y' -Confirm:$false",
        // A Unicode quote ends a PowerShell string too; the stand-in never closes a value on one.
        "Unregister-ScheduledTask -TaskName 'ZelvanePromoCollector-Daily’ -Confirm:$false",
        registration + "Remove-Item -Recurse ~\n",
        second_name,
        "",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        // run_ps adds PREFIX and does the encoding, so these scripts arrive in the proper form and
        // are refused for their text alone.
        auto result = collector::run_ps(script);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("nothing was run"), std::string::npos) << result.err;
        EXPECT_EQ(read_file(store), before);
    }

    auto standin = test_support::standin_program();
    // Started directly, since run_ps does not produce such command lines: wrong options, a missing
    // script, and one that is not base64.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-Command", "Get-Process"},
                                                 {"-NoProfile", "-NonInteractive", "-EncodedCommand"},
                                                 {"-NoProfile", "-NonInteractive", "-EncodedCommand", "not base64!"}}) {
        auto result = platform::Child::start(standin, args).wait();
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_FALSE(result.err.empty());
    }
    EXPECT_EQ(read_file(store), before);
}

TEST_F(ScheduleStandin, UserTimerWhereASystemdUserManagerAnswers)
{
    if (!SHELL_SCRIPTS_RUN)
        GTEST_SKIP() << "the stand-in keeps a systemd user timer on POSIX only (the fake systemctl is a shell script)";
    // A fake systemctl stands for the user's manager; a real one is never reached from a test.
    auto fake_systemctl = [&](std::string_view answer) {
        // Records each command line as one line. The second argument is tested because the first
        // is --user. is-system-running prints the answer and ends with 0 only for "running"; other
        // commands just succeed.
        write_program(fakes / "systemctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + utf8(fakes / "systemctl-calls") +
                                               "'\nif [ \"$2\" = is-system-running ]; then echo " +
                                               std::string(answer) + "; [ " + std::string(answer) +
                                               " = running ]; exit $?; fi\nexit 0\n");
        std::filesystem::remove(fakes / "systemctl-calls");
    };
    auto units = dir / "config" / "systemd" / "user";
    auto users_store = dir / "state" / "zelvane-powershell-standin" / "tasks.json";
    use_path({test_support::standin_folder(), fakes}, {{"ZELVANE_TASK_STORE", std::nullopt},
                                                       {"XDG_STATE_HOME", utf8(dir / "state")},
                                                       {"XDG_CONFIG_HOME", utf8(dir / "config")}});

    fake_systemctl("offline");
    collector::register_task();
    EXPECT_TRUE(std::filesystem::exists(users_store));
    EXPECT_FALSE(std::filesystem::exists(units)) << "the store alone serves";
    collector::unregister_task();

    fake_systemctl("running");
    collector::register_task();
    std::string unit = "zelvane-task-zelvanepromocollector-daily";
    auto task = collector::read_json(users_store)["tasks"][std::string(NAME)];
    EXPECT_EQ(task["systemdUnit"], unit);

    auto timer = lines_of(read_file(units / (unit + ".timer")));
    auto service = lines_of(read_file(units / (unit + ".service")));
    // Compares whole lines, so a longer line that merely contains the text does not count.
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(timer, "OnCalendar=*-*-* 09:00:00"));
    EXPECT_TRUE(has(timer, "RandomizedDelaySec=3min"));
    EXPECT_TRUE(has(timer, "Persistent=true"));
    EXPECT_TRUE(has(timer, "Unit=" + unit + ".service"));
    std::string quoted_store = "\"" + utf8(users_store) + "\"";
    std::string self = "\"" + utf8(test_support::standin_program()) + "\"";
    EXPECT_TRUE(has(service, "ExecStart=\"" + program() + "\" \"--scheduled\""));
    // systemd would expand "%" itself.
    EXPECT_TRUE(has(service, "WorkingDirectory=" + utf8(dir.path()) + "/Zelvane's ‘수집기’ 100%%"));
    // The "-" after "ExecStartPre=" tells systemd to start the program even if recording the start
    // fails. ExecStopPost runs after failed runs as well, so their ends are recorded too.
    EXPECT_TRUE(
        has(service, "ExecStartPre=-" + self + " --record-start " + quoted_store + " \"" + std::string(NAME) + "\""));
    EXPECT_TRUE(
        has(service, "ExecStopPost=" + self + " --record-end " + quoted_store + " \"" + std::string(NAME) + "\""));
    auto calls = lines_of(read_file(fakes / "systemctl-calls"));
    // systemd does not see new unit files until a daemon-reload.
    EXPECT_TRUE(has(calls, "--user daemon-reload"));
    EXPECT_TRUE(has(calls, "--user enable " + unit + ".timer"));

    fake_systemctl("running");
    EXPECT_EQ(collector::unregister_task(), "예약을 풀었습니다.");
    EXPECT_FALSE(std::filesystem::exists(units / (unit + ".timer")));
    EXPECT_FALSE(std::filesystem::exists(units / (unit + ".service")));
    // --now also stops the timer; a plain disable would leave it running until the session ends.
    EXPECT_TRUE(has(lines_of(read_file(fakes / "systemctl-calls")), "--user disable --now " + unit + ".timer"));
}

} // namespace

namespace {

TEST_F(ScheduleRegister, AStoredTaskThatNothingWillStartIsSaidSo)
{
    // The registration's answer, then the read-back that every registration is checked by.
    fake_powershell("NOSTARTER\r\nNEXT=2025-03-05 09:00\r\n", 0);
    answer_call(2, READ_BACK);
    auto stored = collector::register_daily_task();
    EXPECT_EQ(stored.next, "2025-03-05 09:00");
    // The task is stored and has a next time, so this is not a failure: the flag only says that
    // nothing will start it.
    EXPECT_FALSE(stored.starter);
    fake_powershell("NEXT=2025-03-05 09:00\r\n", 0);
    answer_call(2, READ_BACK);
    EXPECT_TRUE(collector::register_daily_task().starter) << "a real PowerShell never says NOSTARTER";
}

TEST(TaskTexts, StatesAndResultsInTheOperatorsWords)
{
    // An empty state reads as unknown, while a word without a translation is shown as it came.
    const std::pair<std::string_view, std::string_view> states[] = {
        {"Ready", "켜짐"},         {"Disabled", "꺼짐"}, {"Running", "실행 중"}, {"Queued", "실행 대기"},
        {"Unknown", "알 수 없음"}, {"", "알 수 없음"},   {"Odd", "Odd"},
    };
    for (const auto& [state, text] : states)
        EXPECT_EQ(collector::task_state_text(state), text) << state;

    // Results are read as 32-bit numbers, signed or not: -2147020576 + 4294967296 = 2147946720,
    // hence the same text for both. 4294967295 is the largest that fits and, having no text of its
    // own, gets the general one after its hexadecimal form.
    const std::pair<std::string_view, std::string_view> results[] = {
        {"0", "성공"},
        {"267011", "아직 실행 안 됨"},
        {"1", "0x1 — 수집에 문제가 있었음"},
        {"2", "0x2 — 연결 안 됨"},
        {"20", "0x14 — 업데이트 도우미로 넘김"},
        {"267014", "0x41306 — 중간에 멈춤(시간 초과 등)"},
        {"2147946720", "0x800710E0 — 조건이 맞지 않아 실행 못 함"},
        {"-2147020576", "0x800710E0 — 조건이 맞지 않아 실행 못 함"}, // the same 32 bits, signed
        {"3221225786", "0xC000013A — Ctrl+C 등으로 중단됨"},
        {"4294967295", "0xFFFFFFFF — 알 수 없는 결과"},
        {"4294967296", "4294967296"}, // not a 32-bit result: shown as it came
        {"12a", "12a"},
        {"", "알 수 없음"},
    };
    for (const auto& [result, text] : results)
        EXPECT_EQ(collector::task_result_text(result), text) << result;
}

} // namespace
