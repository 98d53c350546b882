// zelvane-sandbox-server: the sandbox alert server as a program, for the demo and end-to-end tests.
// Prints its address and pairing code, then one line per event, and runs until SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "sandbox_server/sandbox_server.hpp"

namespace {

// Turns a command line into one running sandbox server. The arguments are first parsed into a
// CommandLine that records what was given, then laid over an optional scenario file to make the
// Options the server is built from. After printing its address and code, the main thread only
// waits for a flag that the signal handler sets. Leaving the try block destroys the server, which
// stops its threads before the process exits. The flag is a volatile sig_atomic_t because a
// handler may interrupt the loop at any instruction.
volatile std::sig_atomic_t stop_requested = 0;

// Does nothing but store the flag: printing, locking or stopping the server here would not be
// async-signal-safe.
extern "C" void on_stop_signal(int)
{
    stop_requested = 1;
}

constexpr std::string_view USAGE = R"(사용법: zelvane-sandbox-server [옵션]

  --host 주소          기다릴 루프백 주소: 127.0.0.0/8, ::1, localhost (기본 127.0.0.1)
  --port 번호          포트 (기본 8787, 0이면 아무 빈 포트)
  --tls-cert 파일      https로 받을 때의 인증서(PEM, 체인 포함 가능)
  --tls-key 파일       그 인증서의 개인 키(PEM)
  --scenario 파일      설정과 정해 둔 응답을 담은 JSON 시나리오 (tools/sandbox_server/README.md)
  --code 숫자8자리     첫 연결 코드 (기본: 무작위)
  --reusable-code      연결 코드를 한 번 쓰고 바꾸지 않고 계속 받음
  --rounds N           수집 회차 수 (기본 2)
  --tasks N            회차마다 주소 수 (기본 3)
  --blogs a,b,...      작업 주소에 쓸 블로그 아이디 (기본 zelvane_promo,norvell_events,haneul_deals)
  --collector 값       연결과 hello에 알릴 수집 주체: pc 또는 server (기본 pc)
  --pending            새로 연결한 PC의 첫 수집을 기다리는 상태로 알림
  --lenient-headers    Content-Type, X-Collector-Version 없는 요청도 받음
  --quiet              사건마다 한 줄씩 찍지 않음
  -h, --help           이 도움말

옵션은 시나리오 파일의 설정보다 우선합니다. SIGINT(Ctrl+C)나 SIGTERM으로 멈춥니다.)";

// Not derived from std::exception, so the general handlers in main would not catch it; parse()
// must run inside the try block that names this type.
struct UsageError
{
    std::string text;
};

// Host, port and TLS paths go straight into `options`, since a scenario may not change them. The
// rest stay optional, so that settle() can tell "not given" from a value equal to the default and
// leave the scenario's setting alone.
struct CommandLine
{
    sandbox_server::Options options;
    std::optional<std::string> scenario;
    std::optional<std::string> code;
    std::optional<int> rounds;
    std::optional<int> tasks;
    std::optional<std::string> collector;
    std::optional<std::vector<std::string>> blogs;
    bool reusable_code = false;
    bool pending = false;
    bool lenient_headers = false;
    bool quiet = false;
    bool help = false;
};

int whole_number(const std::string& option, const std::string& text, int low, int high)
{
    // Nine digits at most keep the value within int, so std::stoi cannot overflow: 999999999 still
    // fits. Signs and spaces are refused because they are not digits.
    bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    int value = digits ? std::stoi(text) : -1;
    if (!digits || value < low || value > high)
        throw UsageError{option + "에는 " + std::to_string(low) + "에서 " + std::to_string(high) +
                         " 사이의 수를 주세요: " + text};
    return value;
}

CommandLine parse(const std::vector<std::string>& args)
{
    CommandLine line;
    line.options.port = 8787;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Takes the argument after the option and moves `i` onto it, so the loop does not read it
        // again as an option. It must be called once per option. The next word is taken whatever
        // it looks like: "--port --quiet" ends in the number error.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError{option + " 뒤에 값이 없습니다."};
            return args[++i];
        };
        if (option == "-h" || option == "--help") {
            line.help = true;
        } else if (option == "--host") {
            line.options.host = value();
            if (!sandbox_server::is_loopback_host(line.options.host))
                throw UsageError{"루프백 주소(127.0.0.0/8, ::1, localhost)만 쓸 수 있습니다: " + line.options.host};
        } else if (option == "--port") {
            line.options.port = whole_number(option, value(), 0, 65535);
        } else if (option == "--tls-cert") {
            line.options.tls_cert = platform::path_from_utf8(value());
        } else if (option == "--tls-key") {
            line.options.tls_key = platform::path_from_utf8(value());
        } else if (option == "--scenario") {
            line.scenario = value();
        } else if (option == "--code") {
            std::string code = value();
            // Accepts the grouped form that main prints: "1234-5678" becomes "12345678" before the
            // length check.
            std::erase(code, '-');
            if (code.size() != 8 || code.find_first_not_of("0123456789") != std::string::npos)
                throw UsageError{"--code에는 숫자 8자리를 주세요."};
            line.code = code;
        } else if (option == "--rounds") {
            line.rounds = whole_number(option, value(), 1, 10000);
        } else if (option == "--tasks") {
            line.tasks = whole_number(option, value(), 0, 10000);
        } else if (option == "--blogs") {
            std::vector<std::string> blogs;
            // The added comma ends the last name like the others, so the loop needs no special
            // case. "a,,b" becomes "a,,b,", which yields "a" and "b"; the empty piece between the
            // commas is skipped.
            std::string list = value() + ",";
            for (std::size_t from = 0, comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1)
                if (comma > from)
                    blogs.push_back(list.substr(from, comma - from));
            if (blogs.empty())
                throw UsageError{"--blogs에 블로그 아이디를 쉼표로 나눠 주세요."};
            line.blogs = std::move(blogs);
        } else if (option == "--collector") {
            line.collector = value();
            if (*line.collector != "pc" && *line.collector != "server")
                throw UsageError{"--collector는 pc나 server입니다."};
        } else if (option == "--reusable-code") {
            line.reusable_code = true;
        } else if (option == "--pending") {
            line.pending = true;
        } else if (option == "--lenient-headers") {
            line.lenient_headers = true;
        } else if (option == "--quiet") {
            line.quiet = true;
        } else {
            throw UsageError{"모르는 옵션입니다: " + option};
        }
    }
    // Checked after the loop because the two options may come in either order.
    if (line.options.tls_cert.empty() != line.options.tls_key.empty())
        throw UsageError{"--tls-cert와 --tls-key는 함께 주어야 합니다."};
    return line;
}

// The scenario first, then what the command line says on top of it.
sandbox_server::Options settle(CommandLine& line)
{
    // Starts from the parsed options, so without a scenario the defaults and the listening address
    // are already in place.
    sandbox_server::Options options = line.options;
    if (line.scenario) {
        sandbox_server::load_scenario(platform::path_from_utf8(*line.scenario), options);
        // The scenario has no say over where the server listens.
        options.host = line.options.host;
        options.port = line.options.port;
        options.tls_cert = line.options.tls_cert;
        options.tls_key = line.options.tls_key;
    }
    if (line.code)
        options.code = *line.code;
    // Giving a round count also drops the per-round list a scenario may have set, so the list
    // cannot disagree with the new count.
    if (line.rounds) {
        options.rounds = *line.rounds;
        options.round_tasks.clear();
    }
    if (line.tasks)
        options.tasks_per_round = *line.tasks;
    if (line.collector)
        options.collector = *line.collector;
    if (line.blogs)
        options.blogs = *line.blogs;
    // The switches work one way: leaving one out keeps the scenario's value, and no option turns a
    // scenario's setting back off.
    if (line.reusable_code)
        options.reusable_code = true;
    if (line.pending)
        options.pending = true;
    if (line.lenient_headers)
        options.require_headers = false;
    if (!line.quiet)
        options.on_event = [](const std::string& event) { collector::print_line(event); };
    return options;
}

std::string grouped(const std::string& code)
{
    // Needs at least four characters, or substr(4) throws; the eight digits of a pairing code give
    // "1234-5678".
    return code.substr(0, 4) + "-" + code.substr(4);
}

} // namespace

int main(int argc, char** argv)
{
    platform::setup_output(std::nullopt);
    CommandLine line;
    try {
        line = parse(platform::arguments(argc, argv));
    } catch (const UsageError& error) {
        platform::write_stderr(error.text + "\n\n" + std::string(USAGE) + "\n");
        return 2;
    }
    // Answered before the server is built, so asking for help opens no port and reads no scenario.
    if (line.help) {
        collector::print_line(USAGE);
        return 0;
    }

    // Installed before the server starts: a signal that arrives during startup is remembered, and
    // the loop below then ends at once.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    try {
        // settle() runs inside the try block because loading the scenario can raise ScenarioError.
        sandbox_server::SandboxServer server(settle(line));
        collector::print_line("Zelvane 샌드박스 알림 서버");
        collector::print_line("주소: " + server.origin());
        collector::print_line("연결 코드: " + grouped(server.pairing_code()));
        // Polling, because the handler cannot safely notify a condition variable; a stop is
        // noticed after about 50 ms at most.
        while (!stop_requested)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        collector::print_line("멈춥니다.");
        // Handlers are tried in order, so the specific ones must precede std::exception. Exit code
        // 2 means bad input, 1 a failed start.
        return 0;
    } catch (const sandbox_server::ScenarioError& error) {
        platform::write_stderr(std::string(error.what()) + "\n");
        return 2;
    } catch (const std::invalid_argument& error) {
        platform::write_stderr(std::string(error.what()) + "\n");
        return 2;
    } catch (const std::exception& error) {
        platform::write_stderr("시작하지 못했습니다: " + std::string(error.what()) + "\n");
        return 1;
    }
}
