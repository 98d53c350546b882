/*
 * Maps the argument list to one command, prints what came of it line by line and gives the process
 * an exit code. command_main picks the command by the first argument, and the arguments are judged
 * before the command does anything. Pairing, the manual run and the scheduled run end up in
 * run_with_progress, whose stop request lives on its own stack. It is published through a pointer
 * guarded by command_run_mutex, so that stop_command_run can reach it from another thread, but
 * only while the run goes. The exit code of those commands comes from the status of the run
 * through exit_code_of.
 */
#include <algorithm>
#include <mutex>

#include "cli/cli.hpp"
#include "collector/address_policy.hpp"
#include "collector/api.hpp"
#include "collector/collection_run.hpp"
#include "collector/device.hpp"
#include "collector/failure.hpp"
#include "collector/home_check.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/notice.hpp"
#include "collector/pairing.hpp"
#include "collector/schedule.hpp"
#include "collector/self_check.hpp"
#include "collector/settings.hpp"
#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "release_info/release_info.hpp"

namespace cli {

using namespace collector;

namespace {

// The time limit that --status hands to hello() when it asks for the server's view.
constexpr auto STATUS_HELLO_TIMEOUT = std::chrono::seconds(15);
// The server's note on the last run is cut to this length by first_chars, which keeps the status
// line short.
constexpr std::size_t NOTE_LIMIT = 160;

// The stop request of the command's collection run while it goes, which an interrupt asks.
std::mutex command_run_mutex;
// Null while no run goes. It points to a local of run_with_progress, so it may be read and used
// only with command_run_mutex held.
StopRequest* command_run_stop = nullptr;
// Whether the current run prints its progress. It is not reset when a run ends, so it means
// something only while command_run_stop is set.
bool command_run_printed = false;

// One entry is one printed line. A new line needs its own comma, because the compiler joins
// neighbouring literals without one into a single entry.
const char* const USAGE[] = {
    "Zelvane 프로모션 수집기 — 크롤링 PC가 서버 대신 네이버 블로그를 읽어 norvell 서버에 넘겨 줍니다.",
    "",
    "무엇을 읽을지는 서버가 정합니다. 이 프로그램은 서버가 맡긴 주소만 읽고, 분석·분류·묶기·저장·채팅 알림은",
    "서버가 직접 수집할 때와 같은 코드로 서버에서 합니다.",
    "",
    "  --pair 12345678 [--label 이름] [--register-after-pair] [--no-run]",
    "                       사이트에서 만든 연결 코드로 연결하고 한 번 수집합니다 (자동 예약은 따로 켭니다)",
    "  --run                지금 한 번 수집합니다",
    "  --scheduled          예약 실행 (작업 스케줄러가 부릅니다)",
    "  --status             연결·예약·최근 수집 상태를 보여 줍니다",
    "  --register           매일 오전 9시 자동 수집 예약을 겁니다",
    "  --unregister         자동 수집 예약을 풉니다",
    "  --unpair             연결을 끊습니다 (서버 목록에서 이 PC를 지우고 예약도 풉니다)",
    "  --probe              점검용: 네트워크 없이 구성 요소를 확인합니다",
    "  --update-health 버전 업데이트 뒤 점검: 버전이 이 실행 파일의 것일 때만 --probe 와 같은 점검을 합니다",
    "  --shot [파일.png]    창을 보이지 않게 그려 그림으로 남깁니다 (파일이 없으면 기록 폴더의 window.png)",
    "  (옵션 없이)          창을 엽니다",
    "",
    "네이버는 두 블로그 주소(rss.blog.naver.com, blog.naver.com)에서 https로만 읽습니다. 서버가 맡겨도 그 밖의",
    "주소는 읽지 않고, 네이버가 다른 곳으로 넘기려 해도 따라가지 않습니다. 서버 요청은 어떤 넘김도 따라가지 않아",
    "기기 토큰이 새어 나가지 않습니다. 기기 토큰은 이 사용자 계정의 Windows DPAPI로 잠가 device.json에 두며,",
    "화면이나 기록에 찍지 않습니다.",
};

void print_usage()
{
    for (const char* line : USAGE)
        print_line(line);
}

// Compares every argument, the values of options included. That cannot mistake a label for a flag
// in cmd_pair, because argument_problem has already refused values that start with "--".
bool has(const std::vector<std::string>& args, std::string_view name)
{
    for (const auto& arg : args)
        if (arg == name)
            return true;
    return false;
}

// An argument as the console may show it: a word that passes the pairing code rule never is.
std::string shown_argument(std::string_view argument)
{
    return looks_like_code(argument) ? std::string("(연결 코드로 보이는 값)") : std::string(argument);
}

// The options a command takes after its word (and, for --pair, after the code).
struct Takes
{
    // Options that stand alone; the next argument is judged as an option again.
    std::vector<std::string_view> flags;
    std::vector<std::string_view> valued; // each followed by its value
};

// Why the arguments from `first` on are not what the command takes, or nullopt. Checked before
// the command does anything.
std::optional<std::string> argument_problem(const std::vector<std::string>& args, std::size_t first, const Takes& takes)
{
    // Views into args, which outlives this call, so nothing is copied.
    std::vector<std::string_view> seen;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bool flag = std::find(takes.flags.begin(), takes.flags.end(), arg) != takes.flags.end();
        bool valued = std::find(takes.valued.begin(), takes.valued.end(), arg) != takes.valued.end();
        // An unknown word goes through shown_argument because it may be a pairing code typed in
        // the wrong place. The later messages name an option from the known lists, so they can
        // show it as it is.
        if (!flag && !valued)
            return "모르는 옵션: " + shown_argument(arg);
        // opt() reads only the first occurrence, so a second "--label" would be dropped without a
        // word if it were let through.
        if (std::find(seen.begin(), seen.end(), arg) != seen.end())
            return "두 번 준 옵션: " + std::string(arg);
        seen.push_back(arg);
        if (valued) {
            // A following option is not a value: "--label --no-run" lost its value.
            if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--"))
                return "값이 없는 옵션: " + std::string(arg) + " 뒤에 값을 넣어 주세요";
            // Steps over the value so that it is not judged as an option. For "--pair 12345678
            // --label Desk --no-run" the check starts at index 2, skips "Desk" at 3 and goes on
            // with "--no-run" at 4.
            ++i;
        }
    }
    return std::nullopt;
}

// Gives the exit code itself, so a caller can return the result directly.
int refuse_arguments(const std::string& problem)
{
    print_one_line("[X] " + problem);
    print_usage();
    return 1;
}

// Reads a member for display without failing on its type: a missing or null member, or an object
// that is none, gives "", a string gives its bare text, and any other value its compact JSON, so
// the number 7 shows as "7".
std::string text_member(const Json& object, const char* name)
{
    if (!object.is_object())
        return {};
    auto member = object.find(name);
    if (member == object.end() || member->is_null())
        return {};
    return member->is_string() ? member->get<std::string>() : json_text(*member, JsonForm::compact);
}

// Every progress event on a line of its own, fetch events indented by two spaces.
void print_progress(std::string_view kind, const std::string& text)
{
    print_one_line((kind == "fetch" ? "  " : "") + text);
}

// Runs one collection and turns its status into the exit code. `printed` is true for a run the
// user watches and false for the scheduled one, which gets an empty progress callback and reports
// through a desktop notice instead.
int run_with_progress(bool printed)
{
    // Comes before the stop request is published, so an exception here leaves no pointer behind.
    check_home(true);
    StopRequest stop;
    {
        std::lock_guard lock(command_run_mutex);
        command_run_stop = &stop;
        command_run_printed = printed;
    }
    // Takes the pointer back on every way out, an exception from run_collect included. It is
    // declared after `stop` and so destroyed before it, and its lock waits for a stop_command_run
    // that is still using the request. Without it the pointer would outlive the object.
    struct Going
    {
        ~Going()
        {
            std::lock_guard lock(command_run_mutex);
            command_run_stop = nullptr;
        }
    } going;
    Json result = printed ? run_collect(print_progress, &stop) : run_collect({}, &stop);
    // Only the windowless daily run tells the desktop; its exit code stays the run's.
    if (!printed)
        notice_scheduled_outcome(result);
    return exit_code_of(result["status"].get<std::string>());
}

// A last run that ended before this PC's pairing was made belongs to the pairing before it. Both
// are local times: "yyyy-MM-dd HH:mm" and "yyyy-MM-ddTHH:mm:ss".
bool ran_before_pairing(const std::string& when, const std::string& paired_at)
{
    // An empty or short time cannot be compared and counts as not earlier. That is also the case
    // of a PC without a pairing, where paired_at is empty.
    if (when.size() < 16 || paired_at.size() < 16)
        return false;
    // Both times are cut to the minute and given the same separator, so that comparing the texts
    // compares the times. A run at 08:59 is before a pairing at 09:00:30 of the same day; a run at
    // 09:00 is not, as the seconds are gone, and counts for the new pairing.
    std::string paired_minute = paired_at.substr(0, 16);
    paired_minute[10] = ' ';
    return when.substr(0, 16) < paired_minute;
}

std::string next_text(const std::string& next)
{
    return next.empty() ? "(못 읽음)" : next;
}

// Both outcomes mean that the schedule was stored. A missing starter is only a warning, and the
// callers do not change their exit code for it.
void print_registration(const TaskRegistration& registered)
{
    if (registered.starter)
        print_one_line("✓ 예약: 매일 오전 9시 · 다음 실행 " + next_text(registered.next));
    else
        print_one_line("[!] 매일 오전 9시 예약을 저장했지만, 이 PC에서는 그 예약을 시작해 줄 것이 없습니다(사용자 "
                       "서비스 관리자 없음). 수집은 --run 으로 직접 하세요.");
}

// Checks the code's place, the options and the label before pair() is called, so a mistyped
// command changes nothing. Once pair() has succeeded the connection stands: a failed registration
// is only warned about, and the first run still follows unless "--no-run" is given.
int cmd_pair(const std::vector<std::string>& args)
{
    // The code comes right after the word; an option there means it is missing.
    if (args.size() < 2 || args[1].starts_with("--")) {
        print_one_line("[X] 연결 코드는 숫자 8자리입니다.");
        return 1;
    }
    // Starts at 2 because index 0 is the command word and index 1 the code.
    if (auto problem = argument_problem(args, 2, {{"--register-after-pair", "--no-run"}, {"--label"}}))
        return refuse_arguments(*problem);
    auto label = opt(args, "--label");
    if (label) {
        if (auto problem = label_problem(*label)) {
            print_one_line("[X] " + *problem);
            return 1;
        }
    }
    Json paired;
    try {
        // The code is passed on as a JSON string, not a number, so leading zeros survive.
        paired = pair(Json(args[1]), label);
    } catch (const ApiError& error) {
        std::string line = "[X] " + message_of(error);
        // No reply at all: say which server that was, the built-in one included.
        if (error.status() == 0 && error.transient()) {
            // server_tried_text throws BadValue when the configured address is not an allowed one.
            // The error line is then printed without an address instead of being lost.
            try {
                line += " — 시도한 주소: " + server_tried_text();
            } catch (const BadValue&) {
            }
        }
        print_one_line(line);
        return 1;
    } catch (const BadValue& error) {
        print_one_line("[X] " + message_of(error));
        return 1;
    }
    std::string who;
    // "pending" is looked at only when the PC is not yet the collector: the server then keeps
    // collecting until the first run from this PC is done.
    if (paired["collector"] == "pc")
        who = "크롤링 PC";
    else if (paired["pending"].get<bool>())
        who = "서버 → 첫 PC 수집이 끝나면 크롤링 PC로 넘어갑니다";
    else
        who = "서버";
    print_one_line("✓ 연결됨: " + text_member(paired["device"], "label") + " → " + paired["server"].get<std::string>() +
                   " (수집 주체: " + who + ")");
    if (paired.contains("replaced")) {
        std::string previous = text_member(paired, "replaced");
        print_one_line("이전 연결(" + (previous.empty() ? std::string("이름 없음") : previous) +
                       ")은 이 연결로 바뀌었습니다.");
    }
    if (paired.contains("kept"))
        print_one_line("손상된 이전 연결 정보는 " + text_member(paired, "kept") + " 로 옮겨 두었습니다.");
    // The option takes effect only in an installed build; elsewhere pairing goes on without a
    // schedule.
    if (settings().installed_build && has(args, "--register-after-pair")) {
        try {
            print_registration(register_daily_task());
        } catch (const TaskError& error) {
            print_one_line("[!] " + message_of(error));
        } catch (const PowerShellUnavailable& error) {
            print_one_line("[!] " + message_of(error));
        }
    }
    if (has(args, "--no-run"))
        return 0;
    // From here the exit code is that of the first run, not of the pairing.
    return run_with_progress(true);
}

int cmd_register()
{
    try {
        print_registration(register_daily_task());
        return 0;
    } catch (const TaskError& error) {
        print_one_line("[X] " + message_of(error));
        return 1;
    }
}

// Only an absent device file ends early. A damaged one still goes through unpair(), which may
// report under "kept" where the file was moved.
int cmd_unpair()
{
    auto device = read_device();
    if (device.state == DeviceFile::State::absent) {
        print_one_line("이 PC는 연결되어 있지 않습니다.");
        return 0;
    }
    // Needed only for the message about a failed removal on the server. A damaged file has no
    // record, so the text is empty and that part of the message is left out.
    std::string server = device.record ? text_member(*device.record, "server") : std::string();
    Json result = unpair();
    std::string line = "✓ 연결을 끊었습니다.";
    // A failed removal on the server does not undo the local disconnection. The user is told to
    // finish it on the site, and the exit code stays 0.
    if (!result["ok"].get<bool>())
        line += " 서버 목록에서는 못 지웠습니다(" + result["error"].get<std::string>() +
                (server.empty() ? std::string() : ", 서버 " + server) + ") — 사이트에서 지워 주세요.";
    print_one_line(line);
    if (result.contains("kept"))
        print_one_line("손상된 연결 정보는 " + text_member(result, "kept") +
                       " 로 옮겨 두었습니다. 서버 목록에서는 사이트에서 지워 주세요.");
    if (result.value("taskFailed", false))
        print_one_line("[!] 예약을 풀지 못했습니다: " + text_member(result, "task"));
    return 0;
}

} // namespace

// A run that had nothing to do or found another one in its way ("skipped", "busy", "locked")
// counts as success, so the scheduler does not see a failure. "unpaired" gives 2 and "update" 3;
// any status not named here gives 1.
int exit_code_of(std::string_view status) noexcept
{
    if (status == "ok" || status == "skipped" || status == "busy" || status == "locked")
        return 0;
    if (status == "unpaired")
        return 2;
    if (status == "update")
        return 3;
    return 1;
}

// Returns the next argument whatever it is, even another option, so argument_problem has to run
// first where that matters.
std::optional<std::string> opt(const std::vector<std::string>& args, std::string_view name)
{
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == name)
            return i + 1 < args.size() ? args[i + 1] : std::string();
    return std::nullopt;
}

bool stop_command_run() noexcept
{
    try {
        std::lock_guard lock(command_run_mutex);
        // The lock is held from this test to the end of the request, which keeps run_with_progress
        // from destroying the StopRequest in between.
        if (command_run_stop == nullptr || command_run_stop->requested())
            return false;
        command_run_stop->request_resumable();
        if (command_run_printed)
            print_line("멈추는 중입니다 — 읽던 주소를 마치고 멈춥니다. 바로 끝내려면 Ctrl+C를 한 번 더 누르세요.");
        return true;
    } catch (...) {
        // Locking and printing can throw, and an exception leaving a noexcept function would end
        // the process.
        return false;
    }
}

// Prints the local connection, the server's view, the last local run and the schedule, in that
// order. An ApiError from the server or an unavailable PowerShell becomes a line of text, and the
// parts after it are still printed.
int cmd_status()
{
    print_one_line(std::string(APP_NAME) + " v" + std::string(release_info::VERSION) + " · 기록 폴더 " +
                   platform::path_to_utf8(settings().home));
    auto device = read_device();
    // Stays empty without a readable record, and the last run then gets its plain heading.
    std::string paired_at;
    if (auto record = device.record) {
        paired_at = text_member(*record, "pairedAt");
        print_one_line("연결: " + text_member(*record, "label") + " → " + text_member(*record, "server") + " (연결 " +
                       paired_at + ")");
        try {
            Json presence = hello(STATUS_HELLO_TIMEOUT);
            // The fallback is a Json null rather than a string, so a null or oddly typed
            // "collector" simply compares unequal to "pc" instead of throwing on conversion.
            std::string who = presence.value("collector", Json(nullptr)) == "pc" ? "크롤링 PC" : "서버";
            if (who == "서버" && presence.contains("pending") && is_set(presence["pending"]))
                who += " (첫 PC 수집이 끝나면 PC로 넘어감)";
            print_one_line("수집 주체: " + who);
            auto last = presence.find("lastRun");
            if (last != presence.end() && last->is_object()) {
                std::string at = text_member(*last, "atText");
                if (at.empty())
                    at = text_member(*last, "at");
                // Only a JSON true is a success; a missing or null "ok" is shown as trouble.
                bool ok = last->contains("ok") && (*last)["ok"] == true;
                print_one_line("서버가 본 마지막 PC 수집: " + at + " · " + (ok ? "성공" : "문제") + " · " +
                               first_chars(text_member(*last, "note"), NOTE_LIMIT));
            }
        } catch (const ApiError& error) {
            print_one_line("서버 확인: " + message_of(error));
        }
    } else if (device.state == DeviceFile::State::damaged) {
        print_one_line("연결: 연결 정보가 손상됨 — " + platform::path_to_utf8(settings().device_path) + " (" +
                       device.problem + "). --pair 로 다시 연결하면 손상된 파일은 옆에 남겨 둡니다");
    } else {
        print_one_line("연결: 안 됨 — 사이트에서 연결 코드를 만들어 --pair 로 연결하세요");
    }
    // Anything but an object, the null fallback included, leaves the line about the last run out.
    Json last_run = read_json(settings().last_path, nullptr, LAST_RUN_FILE_CAP);
    if (last_run.is_object()) {
        std::string when = text_member(last_run, "when");
        print_one_line(std::string(ran_before_pairing(when, paired_at) ? "이 PC의 마지막 수집(이전 연결 때): "
                                                                       : "이 PC의 마지막 수집: ") +
                       when + " · " + run_status_word(text_member(last_run, "status")) + " · " +
                       text_member(last_run, "message"));
    }
    Json task;
    try {
        task = task_info();
    } catch (const PowerShellUnavailable& error) {
        // Takes the same shape as a task with an "error" member, so one branch below prints both.
        task = Json{{"error", error.what()}};
    }
    if (task.contains("error")) {
        print_one_line("예약: 읽지 못함 — " + text_member(task, "error"));
    } else if (!task.value("exists", false)) {
        print_one_line("예약: 없음");
    } else {
        auto dash = [](std::string text) { return text.empty() ? std::string("-") : text; };
        std::string line = "예약: " + task_state_text(text_member(task, "state")) + " · 다음 " +
                           dash(text_member(task, "next")) + " · 지난 " + dash(text_member(task, "last")) + " (결과 " +
                           task_result_text(text_member(task, "result")) + ")";
        // A missing "mine" also counts as a schedule of another installation, so the warning errs
        // on the side of being shown.
        if (!task.value("mine", false))
            line += " · ⚠ 다른 설치가 건 예약";
        print_one_line(line);
    }
    return 0;
}

int command_main(const std::vector<std::string>& args)
{
    std::string command = args.empty() ? "" : args.front();
    if (command == "--pair")
        return cmd_pair(args);
    // Every other command takes nothing after its word.
    static constexpr std::string_view BARE[] = {"--probe",  "--run",    "--scheduled", "--register", "--unregister",
                                                "--unpair", "--status", "-h",          "--help"};
    // Refuses extra words before any command starts: "--run now" has two arguments and ends here
    // without collecting. An unknown command is not in the list and falls through to the refusal
    // at the end.
    if (std::find(std::begin(BARE), std::end(BARE), command) != std::end(BARE) && args.size() > 1)
        return refuse_arguments("모르는 옵션: " + shown_argument(args[1]));
    if (command == "--probe")
        return probe();
    if (command == "--run")
        return run_with_progress(true);
    if (command == "--scheduled")
        return run_with_progress(false);
    if (command == "--register")
        return cmd_register();
    if (command == "--unregister") {
        auto message = unregister_task();
        print_one_line(message);
        // The uninstaller tells by the exit code that the task may still be there.
        return unregister_left_task(message) ? 1 : 0;
    }
    if (command == "--unpair")
        return cmd_unpair();
    if (command == "--status")
        return cmd_status();
    if (command == "-h" || command == "--help") {
        print_usage();
        return 0;
    }
    if (!command.empty())
        return refuse_arguments("모르는 옵션: " + shown_argument(command));
    // Reached with no argument or an empty first one. The same text as for "--help", but with exit
    // code 1 because no command was asked for.
    print_usage();
    return 1;
}

} // namespace cli
