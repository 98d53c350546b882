#include <windows.h>

#include "platform/platform.hpp"

namespace platform {

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;
using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

CivilTime civil_from(const SYSTEMTIME& parts)
{
    CivilTime result;
    result.year = parts.wYear;
    result.month = parts.wMonth;
    result.day = parts.wDay;
    result.hour = parts.wHour;
    result.minute = parts.wMinute;
    result.second = parts.wSecond;
    result.millisecond = parts.wMilliseconds;
    return result;
}

} // namespace

CivilTime local_civil_time(std::chrono::system_clock::time_point when)
{
    std::int64_t count = std::chrono::floor<ticks>(when.time_since_epoch()).count() + ticks_1601_to_1970;
    if (count < 0)
        count = 0; // before 1601 the system has no calendar
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<ULONGLONG>(count);
    FILETIME file_time{value.LowPart, value.HighPart};
    SYSTEMTIME utc{};
    if (!::FileTimeToSystemTime(&file_time, &utc))
        return CivilTime{};
    SYSTEMTIME local{};
    // Without time-zone facts the UTC parts are the best answer left.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return civil_from(utc);
    return civil_from(local);
}

} // namespace platform
