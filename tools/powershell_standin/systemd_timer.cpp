/*
 * Turns a stored task into two systemd user units, a oneshot service and a daily timer, and drives
 * them through `systemctl --user`. install_timer composes both texts, escaping values for the
 * place they land in, writes the files and then reloads, enables and restarts, in that order. If
 * writing or systemctl fails, remove_timer clears the units away and the exception goes on to the
 * caller. The service also calls this same executable before and after the task's program, so that
 * the run gets recorded in the store. The base name that install_timer gives back is what
 * remove_timer needs later.
 */
#include <cstdio>
#include <fstream>

#include "collector/text.hpp"
#include "platform/platform.hpp"
#include "powershell_standin/standin.hpp"

namespace standin {

namespace {

struct Outcome
{
    int exit_code = -1;
    std::string text;
};

// nullopt means that systemctl is not on the path or that OsError was raised. A run that ended
// badly still gives an Outcome, so callers have to look at its exit code or text themselves.
std::optional<Outcome> systemctl(const std::vector<std::string>& args)
{
    auto program = platform::find_on_path("systemctl");
    if (!program)
        return std::nullopt;
    std::vector<std::string> all{"--user"};
    all.insert(all.end(), args.begin(), args.end());
    try {
        auto result = platform::Child::start(*program, all).wait();
        return Outcome{result.exit_code, collector::strip_white_space(result.out + result.err)};
    } catch (const platform::OsError&) {
        return std::nullopt;
    }
}

// Turns both kinds of failure, not started and a non-zero exit code, into CommandFailed, which is
// what sends install_timer into its clean-up.
void must(const std::vector<std::string>& args)
{
    auto outcome = systemctl(args);
    if (!outcome || outcome->exit_code != 0) {
        std::string line;
        for (const auto& arg : args)
            line += " " + arg;
        throw CommandFailed("Register-ScheduledTask : systemctl --user" + line +
                            " failed: " + (outcome ? outcome->text : std::string("not started")));
    }
}

std::filesystem::path unit_folder()
{
    // An empty value counts as unset; taken literally it would give the relative path
    // systemd/user.
    if (auto config = platform::env("XDG_CONFIG_HOME"); config && !config->empty())
        return platform::path_from_utf8(*config) / "systemd" / "user";
    return platform::user_home() / ".config" / "systemd" / "user";
}

// A unit name for the task: task names ignore case, and a name with characters a unit name cannot
// hold keeps a hash of itself so two such names never meet.
std::string unit_name(std::string_view task)
{
    std::string slug;
    bool changed = false;
    std::uint32_t hash = 2166136261u;
    for (char c : task) {
        char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        // The hash runs over the lowered bytes before any replacement. "a b" and "a.b" share the
        // slug "a_b" but get different tails, while "A b" and "a B" give the same unit name.
        hash = (hash ^ static_cast<unsigned char>(lower)) * 16777619u;
        bool plain = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-' || lower == '_';
        slug += plain ? lower : '_';
        changed = changed || !plain;
    }
    // An empty name gets the tail as well, so the unit name never ends at the bare prefix.
    if (changed || slug.empty()) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "-%08x", hash);
        slug += tail;
    }
    return "zelvane-task-" + slug;
}

// A value where systemd expands specifiers ("%") and refuses line breaks.
std::string unit_text(std::string_view value)
{
    // A line break would end the directive, and the rest of the value would be read as a unit line
    // of its own.
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw CommandFailed("Register-ScheduledTask : a line break cannot stand in a systemd unit");
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// One word of an Exec*= line or a quoted Environment= entry: double-quoted with C escapes, "$"
// kept from variable expansion.
std::string unit_word(std::string_view value)
{
    std::string out = "\"";
    // unit_text doubles "%" first, then quotes, backslashes and "$" are handled here: a"b$5%
    // becomes "a\"b$$5%%" with the outer quotes included.
    for (char c : unit_text(value)) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out + "\"";
}

void write_unit(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Data can sit in the buffer until the flush, so the test comes after it; a file that could
    // not be opened fails here too.
    if (!out.flush())
        throw CommandFailed("Register-ScheduledTask : cannot write " + platform::path_to_utf8(path));
}

} // namespace

bool systemd_available()
{
    // The exit code is not used, because is-system-running exits non-zero for a manager that is up
    // but "degraded". The text must match a state exactly, so extra output on standard error gives
    // false.
    auto outcome = systemctl({"is-system-running"});
    if (!outcome)
        return false;
    // "offline" is the answer when no user manager runs; these are the states of one that does.
    for (std::string_view state : {"initializing", "starting", "running", "degraded", "maintenance"})
        if (outcome->text == state)
            return true;
    return false;
}

std::string install_timer(const Json& task, const std::filesystem::path& store)
{
    // The task must hold name, execute, argument, description, workingDirectory and trigger.at;
    // they are read without a check that they are there.
    std::string name = task["name"].get<std::string>();
    std::string unit = unit_name(name);
    std::string self = platform::path_to_utf8(platform::executable_path());
    // The service runs in the task's working folder, where a relative store path would point to
    // another file.
    std::string store_text = platform::path_to_utf8(std::filesystem::absolute(store));

    // The argument text is split by Windows rules and each word quoted again for systemd, so the
    // grouping survives: "a b" c stays two words, a b and c.
    std::string exec = unit_word(task["execute"].get<std::string>());
    for (const auto& word : split_windows_arguments(task["argument"].get<std::string>()))
        exec += " " + unit_word(word);

    // Both unit texts are complete before the first file is written, so a value with a line break
    // raises with nothing to undo. ExecStopPost also runs when the program failed, which lets
    // failed runs get their end recorded.
    std::string service = "# Written by the PowerShell stand-in for the scheduled task '" + unit_text(name) +
                          "'.\n"
                          "[Unit]\n"
                          "Description=" +
                          unit_text(task["description"].get<std::string>()) +
                          "\n\n"
                          "[Service]\n"
                          "Type=oneshot\n"
                          "WorkingDirectory=" +
                          unit_text(task["workingDirectory"].get<std::string>()) +
                          "\n"
                          // A failed record must not keep the task from running.
                          "ExecStartPre=-" +
                          unit_word(self) + " --record-start " + unit_word(store_text) + " " + unit_word(name) +
                          "\n"
                          "ExecStart=" +
                          exec +
                          "\n"
                          "ExecStopPost=" +
                          unit_word(self) + " --record-end " + unit_word(store_text) + " " + unit_word(name) +
                          "\n"
                          "TimeoutStartSec=45min\n";
    // A time of "08:30" gives "*-*-* 08:30:00", that is each day. Persistent=true makes systemd
    // catch up on a start missed while the timer was inactive.
    std::string timer = "# Written by the PowerShell stand-in for the scheduled task '" + unit_text(name) +
                        "'.\n"
                        "[Unit]\n"
                        "Description=Daily start of the scheduled task '" +
                        unit_text(name) +
                        "'\n\n"
                        "[Timer]\n"
                        "OnCalendar=*-*-* " +
                        task["trigger"]["at"].get<std::string>() +
                        ":00\n"
                        "RandomizedDelaySec=3min\n"
                        "Persistent=true\n"
                        "Unit=" +
                        unit +
                        ".service\n\n"
                        "[Install]\n"
                        "WantedBy=timers.target\n";

    auto folder = unit_folder();
    try {
        write_unit(folder / (unit + ".service"), service);
        write_unit(folder / (unit + ".timer"), timer);
        // systemd sees new or changed unit files only after a reload, so this has to come before
        // enable and restart.
        must({"daemon-reload"});
        must({"enable", unit + ".timer"});
        // A timer that already ran picks up a changed time only when restarted.
        must({"restart", unit + ".timer"});
    } catch (...) {
        // remove_timer is noexcept, so the exception rethrown below is still the first one. Units
        // from an earlier registration of the same name share these paths and go as well.
        remove_timer(unit);
        throw;
    }
    return unit;
}

void remove_timer(const std::string& unit) noexcept
{
    try {
        // Disabling comes while the unit files still exist, since systemctl works from them, and
        // the reload comes after their removal so that systemd drops them. Results are ignored,
        // which lets this run on units that were only partly installed.
        systemctl({"disable", "--now", unit + ".timer"});
        auto folder = unit_folder();
        std::error_code ignored;
        std::filesystem::remove(folder / (unit + ".timer"), ignored);
        std::filesystem::remove(folder / (unit + ".service"), ignored);
        systemctl({"daemon-reload"});
    } catch (...) {
    }
}

} // namespace standin
