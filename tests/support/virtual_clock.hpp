#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "collector/clock.hpp"
#include "platform/platform.hpp"

namespace test_support {

// Time that moves only when someone sleeps: a sleep returns at once and moves every clock reading
// forward by its length. Local time is UTC plus a fixed offset (Korea's, by default).
class VirtualClock final : public collector::Clock
{
public:
    explicit VirtualClock(std::chrono::system_clock::time_point start = std::chrono::sys_days{std::chrono::year{2025} /
                                                                                              3 / 4} +
                                                                        std::chrono::hours(0),
                          std::chrono::minutes utc_offset = std::chrono::hours(9));

    std::chrono::steady_clock::time_point monotonic_now() override;
    void sleep(std::chrono::steady_clock::duration span) override;
    std::chrono::system_clock::time_point utc_now() override;
    platform::CivilTime local_now() override;

    // Moves time forward without a sleep.
    void advance(std::chrono::steady_clock::duration span);
    // Called after every sleep with the time passed since the clock was made (on the sleeper's thread).
    void on_sleep(std::function<void(std::chrono::steady_clock::duration)> hook);
    // Every sleep so far, in order.
    std::vector<std::chrono::steady_clock::duration> sleeps() const;
    // Time passed since the clock was made.
    std::chrono::steady_clock::duration elapsed() const;

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::duration elapsed_{};
    std::chrono::system_clock::time_point start_;
    std::chrono::minutes utc_offset_;
    std::vector<std::chrono::steady_clock::duration> sleeps_;
    std::function<void(std::chrono::steady_clock::duration)> on_sleep_;
};

// Uniform numbers from a script (then the middle of the range), secure bytes from a counter.
class ScriptedRandom final : public collector::Random
{
public:
    explicit ScriptedRandom(std::vector<double> uniforms = {});
    double uniform(double low, double high) override;
    void secure_bytes(std::span<std::uint8_t> out) override;

private:
    std::mutex mutex_;
    std::deque<double> uniforms_;
    std::uint8_t next_byte_ = 0;
};

// Installs a virtual clock and scripted random source for the life of the object.
class VirtualTime
{
public:
    VirtualTime();
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    VirtualClock clock;
    ScriptedRandom random;
};

} // namespace test_support
