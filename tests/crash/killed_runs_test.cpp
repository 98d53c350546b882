#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collector/device.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "collector/text.hpp"
#include "crash/home_checks.hpp"
#include "operator_state/operator_state.hpp"
#include "platform/platform.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/secret_scan.hpp"
#include "support/temp_home.hpp"

namespace {

using collector::Json;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs of the installed build (checkpoint and report queue in use) against a slow alert server
// are killed with SIGKILL at random moments. Each moment is a point the run reaches, seen in its
// printed progress or at the server, plus a random delay, so that every phase of a run is hit in
// a bounded time even though the run pauses 1 to 3 real seconds between pages.
constexpr int KILLS = 24;
constexpr int ATTEMPTS = 40;                              // kills plus runs that ended before their moment
constexpr auto KILLING_BUDGET = std::chrono::seconds(30); // stop killing early on a slow machine
constexpr auto KILLING_LIMIT = std::chrono::seconds(120); // ...but not before half the kills, within this
constexpr auto RUN_LIMIT = std::chrono::seconds(60);
constexpr auto PAGE_DELAY = milliseconds(120);
constexpr auto CHECKPOINT_LOOK = milliseconds(60);
constexpr std::size_t PAGE_SYLLABLES = 15000; // about 45 kB of Korean text a page

enum class Point {
    launch,     // the process started: start-up, device record, the daily task, the first report
    start,      // "수집 시작" printed: checkpoint saved, the start request in flight
    round,      // a round came: its report, the pause, the first page
    fetch,      // a page was read and saved: the pause, the next page, the upload
    checkpoint, // the first save of the checkpoint, the whole cache with it, while it is written
    report,     // the server took a report: the reply in flight, deleting the file, the status
    end,        // the server answered the end: last-run.json, receipt, report sends, clearing
};

struct PointInfo
{
    const char* name;
    int weight;         // how often it is drawn; only pages read move a run on
    microseconds delay; // the longest random delay after it
};

constexpr std::array<PointInfo, 7> POINTS = {{
    {"launch", 1, milliseconds(300)},
    {"start", 1, milliseconds(600)},
    {"round", 1, milliseconds(500)},
    {"fetch", 3, milliseconds(700)},
    {"checkpoint", 2, microseconds(400)},
    {"report", 1, milliseconds(250)},
    {"end", 3, milliseconds(2500)},
}};

const PointInfo& info(Point point)
{
    return POINTS[static_cast<std::size_t>(point)];
}

struct Moment
{
    Point point;
    microseconds delay;
};

// A moment of a run at one of the points allowed.
Moment draw(std::mt19937_64& random, const std::array<bool, POINTS.size()>& allowed)
{
    std::vector<int> weights;
    for (std::size_t i = 0; i < POINTS.size(); ++i)
        weights.push_back(allowed[i] ? POINTS[i].weight : 0);
    auto point = static_cast<Point>(std::discrete_distribution<int>(weights.begin(), weights.end())(random));
    auto delay = std::uniform_int_distribution<long long>(0, info(point).delay.count())(random);
    return {point, microseconds(delay)};
}

std::uint64_t chosen_seed()
{
    if (auto given = platform::env("ZELVANE_CRASH_SEED"); given && !given->empty())
        return std::stoull(*given);
    return std::random_device{}();
}

// A page of pseudo-random Korean text, the same for the same address.
std::string page_text(const httplib::Request& request)
{
    std::string key = test_support::host_of(request) + request.path;
    for (const auto& [name, value] : request.params)
        key += "&" + name + "=" + value;
    std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(key)));
    std::uniform_int_distribution<int> syllable(0xAC00, 0xD7A3);
    std::string text;
    text.reserve(PAGE_SYLLABLES * 3 + PAGE_SYLLABLES / 8);
    for (std::size_t i = 0; i < PAGE_SYLLABLES; ++i) {
        collector::append_utf8(text, static_cast<char32_t>(syllable(random)));
        if (i % 7 == 6)
            text += ' ';
    }
    return text;
}

class KilledRuns : public ::testing::Test
{
protected:
    test_support::TempHome home; // the test reads the child's home with the program's own readers
    test_support::PageServer pages;
    std::atomic<int> ends_answered{0};
    std::atomic<int> reports_taken{0};
    std::unique_ptr<sandbox_server::SandboxServer> server;
    int rounds = 0;

    void SetUp() override
    {
        // Every page comes late, so that kills also land while a page is being read.
        auto slow_page = [](const httplib::Request& request, httplib::Response& response) {
            std::this_thread::sleep_for(PAGE_DELAY);
            std::string text = page_text(request);
            if (request.path == "/PostView.naver")
                text = "<html><div class=\"se-main-container\">" + text + "</div><div class=\"comment_area\">";
            response.set_content(text, "text/html; charset=UTF-8");
        };
        sandbox_server::Options options;
        sandbox_server::load_scenario(ZELVANE_CRASH_SCENARIO, options);
        for (const auto& blog : options.blogs)
            pages.get("/" + blog + ".xml", slow_page);
        pages.get("/PostTitleListAsync.naver", slow_page);
        pages.get("/PostView.naver", slow_page);
        options.on_event = [this](const std::string& event) {
            if (event.starts_with("수집 끝"))
                ++ends_answered;
            else if (event.starts_with("보고 받음"))
                ++reports_taken;
        };
        rounds = options.rounds;
        server = std::make_unique<sandbox_server::SandboxServer>(options);
    }

    test_support::ProgramOptions program_options() const
    {
        test_support::ProgramOptions options{home.path()};
        options.env = pages.environment();
        options.env.emplace_back("ZELVANE_PROMO_SERVER", server->origin());
        return options;
    }

    platform::Child start(const std::vector<std::string>& args) const
    {
        return test_support::start_program(test_support::installed_program(), args, program_options());
    }

    // The round of the saved checkpoint, 0 without one.
    long long saved_round() const
    {
        auto device = collector::load_device();
        if (!device)
            return 0;
        auto resumed = operator_state::Checkpoint(*device).resume();
        return resumed ? resumed->state.value("round", 0LL) : 0;
    }

    // Whether the run has reached the point: by its printed progress or at the server.
    bool reached(Point point, const platform::Child& child, int ends_before, int reports_before) const
    {
        switch (point) {
        case Point::launch:
            return true;
        case Point::start:
        case Point::checkpoint: // then its temporary file, see run_until
            return child.output_so_far().find("수집 시작 — ") != std::string::npos;
        case Point::round:
            return child.output_so_far().find("회차 — 주소 ") != std::string::npos;
        case Point::fetch:
            return child.output_so_far().find(" → 읽음") != std::string::npos;
        case Point::report:
            return reports_taken.load() > reports_before;
        case Point::end:
            return ends_answered.load() > ends_before || child.output_so_far().find("수집을 마쳤") != std::string::npos;
        }
        return false;
    }

    // Runs "--run" until the moment and kills it there; `killed` tells whether the kill ended it.
    platform::ChildResult run_until(const Moment& moment)
    {
        int ends_before = ends_answered.load();
        int reports_before = reports_taken.load();
        auto child = start({"--run"});
        auto give_up = steady_clock::now() + RUN_LIMIT;
        // Polled every millisecond; without a pause for the checkpoint, whose temporary file
        // lives for well under a millisecond.
        bool spin = moment.point == Point::checkpoint;
        auto poll = [&child, spin]() {
            auto ended = child.wait_for(milliseconds(0));
            if (!ended && !spin)
                std::this_thread::sleep_for(milliseconds(1));
            return ended;
        };
        while (!reached(moment.point, child, ends_before, reports_before) && steady_clock::now() < give_up)
            if (auto ended = poll())
                return *ended;
        if (spin) {
            // The first save follows the start line after the record's text is made: wait for its
            // temporary file, but not beyond the time that making the text takes.
            auto temporary = home.settings().state_dir / (std::string(operator_state::CHECKPOINT_FILE) + "." +
                                                          std::to_string(child.pid()) + ".tmp");
            for (auto until = steady_clock::now() + CHECKPOINT_LOOK; steady_clock::now() < until;) {
                if (std::filesystem::exists(temporary))
                    break;
                if (auto ended = poll())
                    return *ended;
            }
        }
        for (auto kill_at = steady_clock::now() + moment.delay; steady_clock::now() < kill_at;)
            if (auto ended = poll())
                return *ended;
        child.kill();
        return child.wait();
    }
};

TEST_F(KilledRuns, EveryKillLeavesAUsableHomeAndAFinalRunCompletes)
{
    const std::uint64_t seed = chosen_seed();
    std::cout << "[ crash    ] seed " << seed << " (ZELVANE_CRASH_SEED=" << seed << " draws the same moments)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    const std::string code = server->pairing_code();
    auto paired = start({"--pair", code, "--no-run"}).wait();
    ASSERT_EQ(paired.exit_code, 0) << paired.out << paired.err;

    std::map<std::string, int> kills_after;
    std::map<std::string, int> writes_cut;
    int kills = 0;
    int completed = 0;
    auto began = steady_clock::now();
    auto time_left = [&] {
        auto spent = steady_clock::now() - began;
        return spent < KILLING_BUDGET || (kills < KILLS / 2 && spent < KILLING_LIMIT);
    };
    for (int attempt = 0; attempt < ATTEMPTS && kills < KILLS && time_left(); ++attempt) {
        auto before = crash_test::interrupted_writes();
        // The end only once the run is in its last round, since reaching it from the start costs
        // every page's pause; but the last kills (by count or by time) go to the points not hit
        // yet, the end included.
        std::array<bool, POINTS.size()> allowed{};
        allowed.fill(true);
        allowed[static_cast<std::size_t>(Point::end)] = saved_round() == rounds;
        std::array<bool, POINTS.size()> missing{};
        for (std::size_t i = 0; i < POINTS.size(); ++i)
            missing[i] = kills_after[POINTS[i].name] == 0;
        auto not_hit = std::count(missing.begin(), missing.end(), true);
        if (not_hit > 0 && (not_hit >= KILLS - kills || steady_clock::now() - began > KILLING_BUDGET * 2 / 3))
            allowed = missing;
        Moment moment = draw(random, allowed);
        std::string where = std::string(info(moment.point).name) + " + " + std::to_string(moment.delay.count()) + " µs";

        auto result = run_until(moment);
        if (result.killed) {
            ++kills;
            ++kills_after[info(moment.point).name];
        } else {
            ++completed;
            EXPECT_EQ(result.exit_code, 0) << "seed " << seed << ", attempt " << attempt << " (" << where
                                           << "): a run that was not killed must succeed\n"
                                           << result.out << result.err;
        }
        for (const auto& [target, count] : crash_test::interrupted_writes())
            if (count > before[target])
                ++writes_cut[target];

        auto problems = crash_test::home_problems();
        ASSERT_THAT(problems, testing::IsEmpty())
            << "seed " << seed << ", attempt " << attempt << ", killed at " << where << "\n"
            << result.out;
    }
    auto killing = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);

    auto last = start({"--run"});
    auto final_result = last.wait_for(RUN_LIMIT);
    ASSERT_TRUE(final_result) << "the final run did not end";
    EXPECT_EQ(final_result->exit_code, 0) << final_result->out << final_result->err;
    Json last_run = collector::read_json(home.settings().last_path);
    EXPECT_EQ(last_run.value("status", Json()), "ok") << collector::json_text(last_run, collector::JsonForm::compact);
    EXPECT_FALSE(std::filesystem::exists(home.settings().state_dir / std::string(operator_state::CHECKPOINT_FILE)))
        << "a run that completes clears its checkpoint";
    EXPECT_THAT(crash_test::home_problems(), testing::IsEmpty());

    // What the server saw of the resumed runs: no request refused (a resumed body out of step
    // with the run would be), and every run ended as done, none replaced by a fresh start that
    // a lost checkpoint would make.
    for (const auto& request : server->requests())
        EXPECT_NE(request.status / 100, 4)
            << "seed " << seed << ": " << request.path << " refused: " << request.body.substr(0, 300);
    auto runs = server->runs();
    for (const auto& run : runs)
        EXPECT_EQ(run.outcome, "done") << "seed " << seed << ": run " << run.run_id << " (start " << run.start_id
                                       << ")";

    std::cout << "[ crash    ] " << kills << " kills, " << completed << " runs ended on their own, in "
              << killing.count() << " ms; " << runs.size() << " server runs\n[ crash    ] kills after:";
    for (const auto& [point, count] : kills_after)
        if (count > 0)
            std::cout << " " << point << " " << count;
    std::cout << "\n[ crash    ] writes cut short:";
    for (const auto& [target, count] : writes_cut)
        std::cout << " " << target << " " << count;
    // A kill after the receipt was queued but before the checkpoint was cleared makes the resumed
    // run hear the same end again and queue the same receipt once more, under a new reportId.
    std::map<std::string, std::set<std::string>> receipts; // receiptId -> the reportIds that carried it
    for (const auto& report : server->reports())
        if (report.contains("receipt"))
            receipts[collector::json_text(report["receipt"].value("receiptId", Json()), collector::JsonForm::compact)]
                .insert(report.value("reportId", ""));
    std::cout << "\n[ crash    ] receipts reported: " << receipts.size() << ", of them queued more than once: "
              << std::count_if(receipts.begin(), receipts.end(),
                               [](const auto& entry) { return entry.second.size() > 1; })
              << std::endl;
    EXPECT_GE(kills, KILLS / 2) << "too few kills in the time given";

    // Cut writes and resumed runs leave no secret behind either.
    test_support::SecretScan scan(server->devices().at(0).token, code);
    scan.text("output", final_result->out + final_result->err);
    scan.home(home.path());
    scan.requests(server->requests());
    EXPECT_THAT(scan.findings(), testing::IsEmpty());
}

} // namespace
