/*
 * Keeps the tasks as one JSON object in a file and works out the times that belong to them.
 * Neither load_store nor save_store takes the lock, so a caller that changes the store must hold
 * one StoreLock from before the load until after the save. The time helpers build on each other:
 * next_start does not check its text and expects a time that valid_time_of_day has accepted.
 */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "collector/clock.hpp"
#include "collector/json.hpp"
#include "collector/json_file.hpp"
#include "platform/platform.hpp"
#include "powershell_standin/standin.hpp"

namespace standin {

namespace {

// An empty variable counts as not set. store_path and store_is_the_users both go by this test, so
// they agree on whether the store is the user's own.
bool set(const std::optional<std::string>& value)
{
    return value && !value->empty();
}

} // namespace

std::filesystem::path store_path()
{
    if (auto chosen = platform::env("ZELVANE_TASK_STORE"); set(chosen))
        return platform::path_from_utf8(*chosen);
    std::filesystem::path state;
    if (auto xdg = platform::env("XDG_STATE_HOME"); set(xdg)) {
        state = platform::path_from_utf8(*xdg);
    } else {
        try {
            state = platform::user_home() / ".local" / "state";
        } catch (const platform::OsError& error) {
            throw CommandFailed(std::string("Get-ScheduledTask : no place for the task store: ") + error.what());
        }
    }
    return state / "zelvane-powershell-standin" / "tasks.json";
}

bool store_is_the_users()
{
    return !set(platform::env("ZELVANE_TASK_STORE"));
}

StoreLock::StoreLock(const std::filesystem::path& store)
{
    // The lock is a file beside the store: "tasks.json" gives "tasks.json.lock".
    auto path = store;
    path += ".lock";
    // On first use the folder does not exist yet, and the lock file could not be created in it.
    std::filesystem::create_directories(store.parent_path());
    // Holders keep it for one short read-modify-write; ten seconds means a holder is stuck.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        lock_ = platform::ByteLock::try_acquire(path);
        if (lock_.held())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw CommandFailed("the task store is locked by another process: " + platform::path_to_utf8(path));
}

Json load_store(const std::filesystem::path& store)
{
    std::error_code error;
    if (!std::filesystem::exists(store, error))
        return Json{{"tasks", Json::object()}};
    std::ifstream in(store, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A damaged store raises instead of counting as empty; otherwise the next save would replace
    // the user's tasks with almost nothing.
    auto content = in ? collector::parse_json(text.str()) : std::nullopt;
    if (!content || !content->is_object() || !content->contains("tasks") || !(*content)["tasks"].is_object())
        throw CommandFailed("the task store cannot be read: " + platform::path_to_utf8(store));
    return *content;
}

void save_store(const std::filesystem::path& store, const Json& content)
{
    collector::write_json(store, content);
}

std::optional<std::string> find_task(const Json& store, std::string_view name)
{
    // Gives the key as it is stored, not as asked for, because indexing "tasks" is case-sensitive.
    // The "tasks" object must exist, which load_store ensures.
    for (const auto& [key, task] : store["tasks"].items())
        if (equal_ignoring_case(key, name))
            return key;
    return std::nullopt;
}

bool valid_time_of_day(std::string_view at)
{
    // The colon stands at index 1 or 2 with two characters after it: "9:05" fits with size 4 = 1 +
    // 3, while "9:5" with size 3 does not.
    auto colon = at.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || at.size() != colon + 3)
        return false;
    for (char c : at)
        if (c != ':' && (c < '0' || c > '9'))
            return false;
    int hour = std::stoi(std::string(at.substr(0, colon)));
    int minute = std::stoi(std::string(at.substr(colon + 1)));
    return hour < 24 && minute < 60;
}

std::string next_start(std::string_view at, const platform::CivilTime& now)
{
    using namespace std::chrono;
    auto colon = at.find(':');
    int hour = std::stoi(std::string(at.substr(0, colon)));
    int minute = std::stoi(std::string(at.substr(colon + 1)));
    bool later_today = now.hour < hour || (now.hour == hour && now.minute < minute);
    year_month_day today{year(now.year), month(static_cast<unsigned>(now.month)), day(static_cast<unsigned>(now.day))};
    // Adding the day through sys_days carries over month and year ends: on 31 December at 10:00,
    // "9:05" gives 1 January, with the hour padded to "09:05".
    year_month_day next{sys_days(today) + days(later_today ? 0 : 1)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", static_cast<int>(next.year()),
                  static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()), hour, minute);
    return text;
}

std::string stored_time(const platform::CivilTime& time)
{
    return collector::local_stamp(time);
}

platform::CivilTime local_now()
{
    return platform::local_civil_time(std::chrono::system_clock::now());
}

} // namespace standin
