#include "collector/activity_log.hpp"

#include <cstdio>

#include "collector/clock.hpp"
#include "collector/failure.hpp"
#include "collector/settings.hpp"
#include "platform/platform.hpp"

namespace collector {

std::string local_stamp(const platform::CivilTime& time)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                  time.minute, time.second);
    return stamp;
}

void logline(std::string_view text) noexcept
{
    try {
        const Settings& paths = settings();
        std::error_code ignored;
        std::filesystem::create_directories(paths.log_dir, ignored);

        // Another process may hold the file for the instant of its own line; rotation then waits
        // for a later line.
        auto size = std::filesystem::file_size(paths.log_path, ignored);
        if (!ignored && size > LOG_CAP) {
            try {
                // Writers that see the large file at once rotate one at a time, each looking at the
                // size again under the lock: a second one would otherwise move the first one's
                // fresh file over the older generation. A writer that finds the lock taken leaves
                // the rotation to its holder.
                auto lock = platform::ByteLock::try_acquire(paths.log_dir / std::string(LOG_ROTATION_LOCK));
                auto now = std::filesystem::file_size(paths.log_path, ignored);
                if (lock.held() && !ignored && now > LOG_CAP)
                    platform::replace_file(paths.log_path, paths.log_dir / "collector.log.1");
            } catch (const std::filesystem::filesystem_error&) {
            }
        }

        std::string line = local_stamp(clock().local_now());
        line += ' ';
        // Texts from outside (server messages, labels, addresses, paths) must not start a line
        // of their own: one event, one line.
        line += one_line(text);
        line += platform::line_break();
        platform::append_to_file(paths.log_path, line);
    } catch (...) {
        // The log never stops its caller.
    }
}

} // namespace collector
