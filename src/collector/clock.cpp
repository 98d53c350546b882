/*
 * Provides the process-wide clock and random source, and makes time stamps and identifiers.
 * Callers reach both through clock() and random(), which read an atomic pointer to either the
 * system's object or one installed by a test. random_uuid_hex draws through random(), so an
 * installed source makes its result predictable.
 */
#include "collector/clock.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include <openssl/rand.h>

#include "collector/failure.hpp"
#include "platform/platform.hpp"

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

// Keeps two separate sources: a seeded engine for uniform, whose numbers are predictable in
// principle, and OpenSSL for secure_bytes.
class SystemRandom final : public Random
{
public:
    double uniform(double low, double high) override
    {
        // Each draw changes the engine's state, so threads must take turns.
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(low, high)(engine_);
    }

    void secure_bytes(std::span<std::uint8_t> out) override
    {
        if (out.empty())
            return;
        // RAND_bytes gives 1 on success. Anything else raises, so the caller never goes on with an
        // unfilled buffer.
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
            throw Error("secure random source failed");
    }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_{std::random_device{}()};
};

SystemClock system_clock;
SystemRandom system_random;
// The pointers do not own their objects, so a replacement must live until it is taken out again.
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

std::string utc_iso(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, which keeps the time of day from going
    // negative: one millisecond before the epoch becomes 23:59:59.999 of 1969-12-31.
    auto moment = floor<milliseconds>(when);
    auto day = floor<days>(moment);
    year_month_day date{day};
    hh_mm_ss time{moment - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string random_uuid_hex()
{
    std::uint8_t bytes[16];
    random().secure_bytes(bytes);
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF and the 17th
    // digit is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += HEX[byte >> 4];
        text += HEX[byte & 0x0F];
    }
    return text;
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
