#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <openssl/rand.h>

#include "collector/collector.hpp"

namespace collector {

namespace {

class SystemClock final : public Clock
{
public:
    std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::steady_clock::duration span) override { std::this_thread::sleep_for(span); }
    std::chrono::system_clock::time_point utc_now() override { return std::chrono::system_clock::now(); }
    platform::CivilTime local_now() override { return platform::local_civil_time(std::chrono::system_clock::now()); }
};

class SystemRandom final : public Random
{
public:
    double uniform(double low, double high) override
    {
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(low, high)(engine_);
    }

    void secure_bytes(std::span<std::uint8_t> out) override
    {
        if (out.empty())
            return;
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
            throw Error("secure random source failed");
    }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_{std::random_device{}()};
};

SystemClock system_clock;
SystemRandom system_random;
std::atomic<Clock*> current_clock{&system_clock};
std::atomic<Random*> current_random{&system_random};

} // namespace

Clock& clock()
{
    return *current_clock.load();
}

Random& random()
{
    return *current_random.load();
}

void set_clock_for_tests(Clock* replacement)
{
    current_clock.store(replacement ? replacement : &system_clock);
}

void set_random_for_tests(Random* replacement)
{
    current_random.store(replacement ? replacement : &system_random);
}

} // namespace collector
