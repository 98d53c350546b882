#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <iostream>

#include <gtest/gtest.h>

#include "collector/collector.hpp"
#include "operator_state/operator_state.hpp"
#include "sandbox_server/sandbox_server.hpp"
#include "support/child_roles.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/temp_home.hpp"
#include "support/virtual_clock.hpp"

namespace {

using collector::Json;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// One run of a few hundred pages, killed with SIGKILL again and again and resumed each time. The
// child runs the collection of the installed build in-process on a virtual clock, so that the
// pauses between pages cost no real time and a kill can land on any page.
constexpr int LOOP_ROUNDS = 2;
constexpr int LOOP_PAGES_PER_ROUND = 150;
constexpr int LOOP_ATTEMPTS = 400;
constexpr auto LOOP_PAGE_DELAY = milliseconds(2);
constexpr auto LOOP_RUN_LIMIT = std::chrono::seconds(120);

std::string loop_page_path(int round, int page)
{
    return "/r" + std::to_string(round) + "p" + std::to_string(page) + ".xml";
}

std::string loop_page_text(const std::string& path)
{
    std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(path)));
    std::string text = "<rss>" + path;
    for (int i = 0; i < 400; ++i)
        collector::append_utf8(text, static_cast<char32_t>(0xAC00 + random() % 11172));
    return text + "</rss>";
}

// The child: one run as the installed build makes it, with the program's own checkpoint.
int journal_run_child(const std::vector<std::string>&)
{
    test_support::VirtualTime time;
    auto settings = collector::settings();
    settings.installed_build = true;
    collector::replace_settings_for_tests(settings);
    collector::attach_run_context([](const Json& record) {
        collector::RunContext context;
        context.checkpoint = std::make_unique<operator_state::Checkpoint>(record);
        return context;
    });
    // One mark per step, for the parent to kill at: S the start, R a round, F a page read.
    auto marks = [](std::string_view kind, const std::string&) {
        if (kind == "start" || kind == "round" || kind == "fetch")
            platform::write_stdout(kind == "start" ? "S" : kind == "round" ? "R" : "F");
    };
    Json result = collector::run_collect(marks);
    platform::write_stdout("\nstatus " + result.value("status", std::string()) + "\n");
    return result["status"] == "ok" ? 0 : 3;
}
ZELVANE_CHILD_ROLE("journal-run", journal_run_child);

TEST(CheckpointCrashLoop, AKilledRunResumedEachTimeUploadsEveryPageOnceAndReadsAgainOnlyThePagesInFlight)
{
    test_support::TempHome home;
    test_support::TempDir keys;
    test_support::PageServer pages;
    sandbox_server::Options options;
    for (int round = 1; round <= LOOP_ROUNDS; ++round) {
        Json tasks = Json::array();
        for (int page = 0; page < LOOP_PAGES_PER_ROUND; ++page) {
            auto path = loop_page_path(round, page);
            tasks.push_back({{"url", "https://rss.blog.naver.com" + path}});
            pages.get(path, [path](const httplib::Request&, httplib::Response& response) {
                std::this_thread::sleep_for(LOOP_PAGE_DELAY);
                response.set_content(loop_page_text(path), "application/rss+xml");
            });
        }
        options.round_tasks.push_back(tasks);
    }
    sandbox_server::SandboxServer server(options);
    auto changes = pages.environment();
    changes.emplace_back("XDG_CONFIG_HOME", platform::path_to_utf8(keys.path()));
    changes.emplace_back("ZELVANE_PROMO_HOME", platform::path_to_utf8(home.path()));
    // The installed run reads the daily task through the PowerShell stand-in; none is registered.
    changes.emplace_back("PATH", platform::path_to_utf8(test_support::standin_folder()) +
                                     std::string(platform::path_list_separator()) + platform::env("PATH").value_or(""));
    changes.emplace_back("ZELVANE_TASK_STORE", platform::path_to_utf8(keys.path() / "tasks.json"));
    test_support::ScopedEnvironment env(changes);
    auto device = server.pair_device();
    collector::save_device(server.origin(), {{"id", device.id}, {"label", device.label}}, device.token);

    std::uint64_t seed = std::random_device{}();
    std::cout << "[ crash    ] seed " << seed << "\n";
    std::mt19937_64 random(seed);
    // A moment of a run: a time after its start, or a number of pages read (or the next round)
    // and then a delay of up to a few milliseconds, so that kills land on every step of a page:
    // its request, its packing, its journal line, and the uploads and saves between rounds.
    auto marks_of = [](const platform::Child& child, char mark) {
        auto out = child.output_so_far();
        return static_cast<int>(std::count(out.begin(), out.end(), mark));
    };
    int kills = 0;
    bool completed = false;
    for (int attempt = 0; attempt < LOOP_ATTEMPTS && !completed; ++attempt) {
        auto child = test_support::start_self("journal-run");
        int kind = std::uniform_int_distribution<int>(0, 9)(random);
        int pages_read = std::uniform_int_distribution<int>(1, 30)(random);
        auto delay = microseconds(std::uniform_int_distribution<long long>(0, 10000)(random));
        auto give_up = steady_clock::now() + LOOP_RUN_LIMIT;
        std::optional<platform::ChildResult> result;
        auto reached = [&] {
            if (kind == 0)
                return true;
            if (kind == 1)
                return marks_of(child, 'R') > 0;
            return marks_of(child, 'F') >= pages_read;
        };
        while (!(result = child.wait_for(milliseconds(0))) && !reached() && steady_clock::now() < give_up)
            std::this_thread::sleep_for(microseconds(200));
        if (!result) {
            auto kill_at = steady_clock::now() + (kind == 0 ? delay * 3 : delay);
            while (!(result = child.wait_for(milliseconds(0))) && steady_clock::now() < kill_at) {
            }
        }
        if (!result) {
            child.kill();
            result = child.wait_for(LOOP_RUN_LIMIT);
        }
        ASSERT_TRUE(result) << "a run did not end";
        if (result->killed) {
            ++kills;
            continue;
        }
        ASSERT_EQ(result->exit_code, 0) << "seed " << seed << ": " << result->out << result->err;
        completed = true;
    }
    ASSERT_TRUE(completed) << "seed " << seed << ": the run never ended in " << LOOP_ATTEMPTS << " attempts";

    // What the server took: one run, done, each round's upload accepted once with every page read.
    auto runs = server.runs();
    ASSERT_EQ(runs.size(), 1u) << "seed " << seed << ": a lost checkpoint starts anew";
    EXPECT_EQ(runs[0].outcome, "done");
    std::map<std::string, int> uploaded;
    for (const auto& round : runs[0].rounds)
        for (const auto& result : round.results) {
            ++uploaded[result.url];
            EXPECT_EQ(result.status, 200) << result.url << " " << result.error;
            auto path = result.url.substr(result.url.find(".com") + 4);
            EXPECT_EQ(result.text, loop_page_text(path)) << result.url;
        }
    EXPECT_EQ(uploaded.size(), static_cast<std::size_t>(LOOP_ROUNDS * LOOP_PAGES_PER_ROUND));
    for (const auto& [url, times] : uploaded)
        EXPECT_EQ(times, 1) << url;

    // Each kill costs at most the page it cut short: every page read since the last save was
    // already in the journal.
    std::map<std::string, int> reads;
    for (const auto& request : pages.requests())
        ++reads[request.target];
    int again = 0;
    for (const auto& [path, times] : reads)
        again += times - 1;
    EXPECT_EQ(reads.size(), static_cast<std::size_t>(LOOP_ROUNDS * LOOP_PAGES_PER_ROUND));
    EXPECT_LE(again, kills) << "seed " << seed;
    EXPECT_FALSE(std::filesystem::exists(home.settings().state_dir / std::string(operator_state::JOURNAL_FILE)));
    std::cout << "[ crash    ] " << kills << " kills, " << again << " pages read again\n";
    EXPECT_GE(kills, 10) << "too few kills to count";
}

} // namespace
