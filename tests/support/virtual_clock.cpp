/*
 * Keeps simulated time as one elapsed duration from which the monotonic, UTC and local readings
 * are derived, so they move together. A sleep adds to it and returns at once; advance adds to it
 * without recording a sleep. VirtualTime installs its clock and random source process-wide, so two
 * of them must not overlap: the first to end resets both to nullptr.
 */
#include "support/virtual_clock.hpp"

#include "collector/clock.hpp"
#include "platform/platform.hpp"

namespace test_support {

VirtualClock::VirtualClock(std::chrono::system_clock::time_point start, std::chrono::minutes utc_offset)
    : start_(start), utc_offset_(utc_offset)
{
}

std::chrono::steady_clock::time_point VirtualClock::monotonic_now()
{
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
}

void VirtualClock::sleep(std::chrono::steady_clock::duration span)
{
    // Copied under the lock but called after its release: a hook that reads or advances this clock
    // would otherwise deadlock on the non-recursive mutex.
    std::function<void(std::chrono::steady_clock::duration)> hook;
    std::chrono::steady_clock::duration now{};
    {
        std::lock_guard lock(mutex_);
        // A zero or negative span moves nothing, yet it is still recorded and still calls the
        // hook.
        if (span > std::chrono::steady_clock::duration::zero())
            elapsed_ += span;
        sleeps_.push_back(span);
        hook = on_sleep_;
        now = elapsed_;
    }
    if (hook)
        hook(now);
}

void VirtualClock::on_sleep(std::function<void(std::chrono::steady_clock::duration)> hook)
{
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
}

std::chrono::system_clock::time_point VirtualClock::utc_now()
{
    std::lock_guard lock(mutex_);
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

platform::CivilTime VirtualClock::local_now()
{
    using namespace std::chrono;
    // utc_now takes the lock itself, so it must not be held here.
    auto local = utc_now() + utc_offset_;
    auto day = floor<days>(local);
    year_month_day date{day};
    hh_mm_ss time{floor<milliseconds>(local - day)};
    platform::CivilTime civil;
    civil.year = static_cast<int>(date.year());
    civil.month = static_cast<int>(static_cast<unsigned>(date.month()));
    civil.day = static_cast<int>(static_cast<unsigned>(date.day()));
    civil.hour = static_cast<int>(time.hours().count());
    civil.minute = static_cast<int>(time.minutes().count());
    civil.second = static_cast<int>(time.seconds().count());
    civil.millisecond = static_cast<int>(time.subseconds().count());
    return civil;
}

void VirtualClock::advance(std::chrono::steady_clock::duration span)
{
    std::lock_guard lock(mutex_);
    elapsed_ += span;
}

std::vector<std::chrono::steady_clock::duration> VirtualClock::sleeps() const
{
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::chrono::steady_clock::duration VirtualClock::elapsed() const
{
    std::lock_guard lock(mutex_);
    return elapsed_;
}

ScriptedRandom::ScriptedRandom(std::vector<double> uniforms) : uniforms_(uniforms.begin(), uniforms.end()) {}

double ScriptedRandom::uniform(double low, double high)
{
    std::lock_guard lock(mutex_);
    // Past the script's end uniform(2, 4) gives 3. Scripted values are returned unscaled and are
    // not checked against the range.
    if (uniforms_.empty())
        return (low + high) / 2;
    double next = uniforms_.front();
    uniforms_.pop_front();
    return next;
}

void ScriptedRandom::secure_bytes(std::span<std::uint8_t> out)
{
    std::lock_guard lock(mutex_);
    // The counter carries on between calls and wraps from 255 to 0.
    for (auto& byte : out)
        byte = next_byte_++;
}

VirtualTime::VirtualTime()
{
    collector::set_clock_for_tests(&clock);
    collector::set_random_for_tests(&random);
}

VirtualTime::~VirtualTime()
{
    // Runs before the members are destroyed, so the collector lets go of them first.
    collector::set_clock_for_tests(nullptr);
    collector::set_random_for_tests(nullptr);
}

} // namespace test_support
