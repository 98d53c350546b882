/*
 * Carries out the recognised scheduled-task scripts on a JSON store of tasks and prints the lines
 * the callers expect from PowerShell. run_script chooses the command by the script's shape and
 * hands it the values taken from the script; record_start and record_end come in by a separate
 * way, around a run of the task, and share record(). The commands take the store's lock before
 * loading and hold it until they return, so a load, change and save is one step for others using
 * that lock. A CommandFailed is thrown before anything is saved.
 */
#include "collector/json.hpp"
#include "platform/platform.hpp"
#include "powershell_standin/standin.hpp"

namespace standin {

namespace {

// Windows keeps this as the last run time of a task that never ran.
constexpr std::string_view NEVER = "1999-11-30 00:00:00";

void print(const std::string& line)
{
    platform::write_stdout(line + "\n");
}

// The program path as the owner and state scripts see it: Trim([char]34) drops every double
// quote at both ends.
std::string execute_of(const Json& task)
{
    std::string execute = task.value("execute", "");
    auto first = execute.find_first_not_of('"');
    // Empty text, or text of nothing but quotes, has no program in it.
    if (first == std::string::npos)
        return {};
    // Quotes inside the path stay. For "/opt/a b" with its quotes, the first other character is at
    // 1 and the last at 8, so 8 characters are kept.
    return execute.substr(first, execute.find_last_not_of('"') - first + 1);
}

// With neither variable set the result is a lone backslash.
std::string principal()
{
    // The script's "$env:USERDOMAIN\$env:USERNAME": an unset variable expands to nothing.
    return platform::env("USERDOMAIN").value_or("") + "\\" + platform::env("USERNAME").value_or("");
}

int register_task(const std::map<std::string, std::string>& values)
{
    const auto& at = values.at("at");
    // Checked before the store is touched, so a bad time leaves an earlier task of the same name
    // and its timer as they were.
    if (!valid_time_of_day(at))
        throw CommandFailed("New-ScheduledTaskTrigger : Cannot process argument transformation on parameter 'At'. "
                            "Cannot convert value \"" +
                            at + "\" to type \"System.DateTime\".");
    // Only the script's six quoted values and the principal vary. The rest repeats what the
    // register script fixes in its text, such as 3 minutes as PT3M and 45 minutes as PT45M, so a
    // change to that template must be made here too.
    Json task{
        {"name", values.at("name")},
        {"execute", values.at("program")},
        {"argument", values.at("argument")},
        {"workingDirectory", values.at("folder")},
        {"trigger", {{"daily", true}, {"at", at}, {"randomDelay", "PT3M"}}},
        {"settings",
         {{"startWhenAvailable", true},
          {"runOnlyIfNetworkAvailable", true},
          {"multipleInstances", "IgnoreNew"},
          {"executionTimeLimit", "PT45M"},
          {"allowStartIfOnBatteries", true},
          {"dontStopIfGoingOnBatteries", true}}},
        {"principal", {{"userId", principal()}, {"logonType", "Interactive"}, {"runLevel", "Limited"}}},
        {"description", values.at("description")},
        {"state", "Ready"},
        {"lastRunTime", NEVER},
        {"lastTaskResult", SCHED_S_TASK_HAS_NOT_RUN},
        {"systemdUnit", nullptr},
    };

    auto store = store_path();
    StoreLock lock(store);
    auto content = load_store(store);
    // -Force: the old definition goes, with its timer.
    if (auto old = find_task(content, values.at("name"))) {
        // This refers into the store's content, so the timer has to be removed before the erase
        // below destroys the record it is read from.
        const auto& unit = content["tasks"][*old]["systemdUnit"];
        if (unit.is_string())
            remove_timer(unit.get<std::string>());
        content["tasks"].erase(*old);
    }
    // The timer is installed before the task is put in the store, so that the saved record carries
    // its unit name. Otherwise systemdUnit stays null, which later commands read as having no
    // timer to remove.
    if (store_is_the_users() && systemd_available())
        task["systemdUnit"] = install_timer(task, store);
    content["tasks"][values.at("name")] = task;
    // Saved before anything is printed, so a caller that sees NEXT= can count on the task being
    // stored.
    save_store(store, content);
    // Without a timer nothing on this machine will start the task: say so, ahead of the line the
    // agent reads its next start from (a real PowerShell never prints it).
    if (!task["systemdUnit"].is_string())
        print("NOSTARTER");
    print("NEXT=" + next_start(at, local_now()));
    return 0;
}

// Tells whether the named task runs the caller's program. The answer is in the printed word, and
// the exit code is 0 for each of the three, a missing task included.
int owner(const std::map<std::string, std::string>& values)
{
    auto store = store_path();
    StoreLock lock(store);
    auto content = load_store(store);
    auto key = find_task(content, values.at("name"));
    if (!key) {
        print("NONE");
        return 0;
    }
    auto execute = execute_of(content["tasks"][*key]);
    print(equal_ignoring_case(execute, values.at("program")) ? "MINE" : "OTHER=" + execute);
    return 0;
}

int state(const std::map<std::string, std::string>& values)
{
    auto store = store_path();
    StoreLock lock(store);
    auto content = load_store(store);
    auto key = find_task(content, values.at("name"));
    if (!key) {
        print("NOTASK");
        return 0;
    }
    // Fields may be absent from a stored task, so the reads below fall back to defaults: Ready, no
    // time, no last run, result 0.
    const auto& task = content["tasks"][*key];
    std::string state = task.value("state", "Ready");
    std::string at = task.contains("trigger") ? task["trigger"].value("at", "") : "";
    // A disabled task has no next run time, nor one with a time the trigger cannot hold.
    std::string next = state != "Disabled" && valid_time_of_day(at) ? next_start(at, local_now()) : "";
    std::string last = task.value("lastRunTime", "");
    // Comparing the first four characters as text works because years have four digits. NEVER
    // begins with 1999 and gives an empty value, as the script's test for a year above 2000 does;
    // 2024-05-01 09:00:02 is cut to its first 16 characters, 2024-05-01 09:00.
    if (last.size() < 16 || last.compare(0, 4, "2000") <= 0)
        last.clear();
    else
        last.resize(16);
    // Written out as JSON text, so a number comes out as its digits, as the script prints it.
    std::string result = task.contains("lastTaskResult")
                             ? collector::json_text(task["lastTaskResult"], collector::JsonForm::compact)
                             : "0";
    // The five lines keep the names and order of the script's own output.
    print("STATE=" + state);
    print("NEXT=" + next);
    print("LAST=" + last);
    print("RESULT=" + result);
    print(std::string("MINE=") + (equal_ignoring_case(execute_of(task), values.at("program")) ? "True" : "False"));
    return 0;
}

int unregister(const std::map<std::string, std::string>& values)
{
    const auto& name = values.at("name");
    auto store = store_path();
    StoreLock lock(store);
    auto content = load_store(store);
    auto key = find_task(content, name);
    if (!key)
        throw CommandFailed("Unregister-ScheduledTask : No MSFT_ScheduledTask objects found with property 'TaskName' "
                            "equal to '" +
                            name +
                            "'.  Verify the value of the property and retry.\n"
                            "    + CategoryInfo          : ObjectNotFound: (" +
                            name + ":String) [Unregister-ScheduledTask], CimJobException");
    // As in register_task, the unit name is read and its timer removed while the record still
    // exists.
    const auto& unit = content["tasks"][*key]["systemdUnit"];
    if (unit.is_string())
        remove_timer(unit.get<std::string>());
    content["tasks"].erase(*key);
    save_store(store, content);
    return 0;
}

// Sets fields of a stored task; a task removed meanwhile is left alone.
int record(const std::filesystem::path& store, std::string_view name, const Json& fields)
{
    StoreLock lock(store);
    auto content = load_store(store);
    auto key = find_task(content, name);
    if (!key)
        throw CommandFailed("no task named '" + std::string(name) + "' in " + platform::path_to_utf8(store));
    // Named fields are replaced or added one by one; the task's other fields keep their values.
    for (const auto& [field, value] : fields.items())
        content["tasks"][*key][field] = value;
    save_store(store, content);
    return 0;
}

} // namespace

int run_script(const Script& script)
{
    switch (script.shape) {
    case Shape::register_task:
        return register_task(script.values);
    case Shape::owner:
        return owner(script.values);
    case Shape::state:
        return state(script.values);
    case Shape::unregister:
        return unregister(script.values);
    }
    // Reached only with a shape that is none of the four.
    return 1;
}

// Marks the task as running. The end of the run replaces that result but leaves the start time, so
// the last run time tells when a run began.
int record_start(const std::filesystem::path& store, std::string_view name)
{
    return record(store, name, {{"lastRunTime", stored_time(local_now())}, {"lastTaskResult", SCHED_S_TASK_RUNNING}});
}

int record_end(const std::filesystem::path& store, std::string_view name)
{
    // systemd hands ExecStopPost= how the main process ended.
    long long result = SCHED_S_TASK_TERMINATED;
    auto code = platform::env("EXIT_CODE");
    auto status = platform::env("EXIT_STATUS");
    // Digits only, and at most nine of them, so stoll can neither fail nor overflow. An exited
    // process with status 3 stores 3; a killed one with status TERM keeps the default.
    if (code == "exited" && status && !status->empty() &&
        status->find_first_not_of("0123456789") == std::string::npos && status->size() < 10)
        result = std::stoll(*status);
    return record(store, name, {{"lastTaskResult", result}});
}

} // namespace standin
