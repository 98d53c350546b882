#include <ctime>
#include <mutex>

#include "platform/platform.hpp"

namespace platform {

CivilTime local_civil_time(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    auto since_epoch = when.time_since_epoch();
    auto whole_seconds = floor<seconds>(since_epoch);
    std::time_t seconds_value = static_cast<std::time_t>(whole_seconds.count());
    std::tm parts{};
    {
        // glibc's tzset frees and copies its zone name on every call while TZ is unset; its own
        // lock makes that safe, but one of ours lets the thread sanitizer see it too.
        static std::mutex zone_mutex;
        std::lock_guard lock(zone_mutex);
        ::tzset();
        ::localtime_r(&seconds_value, &parts);
    }
    CivilTime result;
    result.year = parts.tm_year + 1900;
    result.month = parts.tm_mon + 1;
    result.day = parts.tm_mday;
    result.hour = parts.tm_hour;
    result.minute = parts.tm_min;
    result.second = parts.tm_sec;
    result.millisecond = static_cast<int>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());
    return result;
}

} // namespace platform
