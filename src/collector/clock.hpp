#pragma once

// The injectable clock and random source, and the time stamps made from them.
//
// Unless an operation says otherwise it may be called from any thread.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/platform.hpp"

namespace collector {

// Every wait and every "now" of the program goes through the clock, so tests can run time virtually.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
    virtual void sleep(std::chrono::steady_clock::duration span) = 0;
    virtual std::chrono::system_clock::time_point utc_now() = 0;
    virtual platform::CivilTime local_now() = 0;
};

class Random
{
public:
    virtual ~Random() = default;
    // A uniform number in [low, high].
    virtual double uniform(double low, double high) = 0;
    // Bytes from a cryptographically secure source. Raises Error when none is available.
    virtual void secure_bytes(std::span<std::uint8_t> out) = 0;
};

// The process's clock and random source: the system's, unless a test installed others.
Clock& clock();
Random& random();

// Test seam: installs a clock / random source for the rest of the process (nullptr restores the
// system's). Call only while no other thread uses them.
void set_clock_for_tests(Clock* replacement);
void set_random_for_tests(Random* replacement);

// "%Y-%m-%d %H:%M:%S" of a calendar time.
std::string local_stamp(const platform::CivilTime& time);

// UTC as ISO 8601 with milliseconds and "+00:00" (2025-03-04T00:00:05.123+00:00).
std::string utc_iso(std::chrono::system_clock::time_point when);

// A random version-4 UUID from the secure source, as 32 lower-case hexadecimal digits.
std::string random_uuid_hex();

} // namespace collector
