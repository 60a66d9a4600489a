#include "pc/machine/machine_clock.h"

#include <chrono>
#include <ctime>

namespace pc {

std::int64_t MachineClock::elapsed_us() const
{
    if (m_manual) return std::int64_t{m_manual_ms} * 1000;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MachineClock::use_manual(std::uint32_t milliseconds_since_midnight)
{
    m_manual = true;
    m_manual_ms = milliseconds_since_midnight;
}

namespace {

// The system's time of day in milliseconds since the epoch, read from the clock the kernel keeps
// in step with the wall (through the vDSO: no system call).
std::int64_t real_time_ms()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace

TimeOfDay MachineClock::time_of_day() const
{
    std::uint32_t ms;
    if (m_manual) {
        ms = m_manual_ms % (24u * 3600u * 1000u);
    } else {
        const std::int64_t now = real_time_ms();
        const std::time_t t = static_cast<std::time_t>(now / 1000);
        // A polling program asks many times a second; the local time of day is worked out once
        // a second (a change of the zone's offset shows from the next second on).
        // Kept as one word (the second, shifted, and its seconds of the day) for any thread to read.
        constexpr int day_bits = 17;
        std::int64_t known = m_local_second.load(std::memory_order_relaxed);
        if (known >> day_bits != static_cast<std::int64_t>(t)) {
            std::tm local{};
            localtime_r(&t, &local);
            known =
                static_cast<std::int64_t>(t) << day_bits | (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
            m_local_second.store(known, std::memory_order_relaxed);
        }
        const std::int64_t seconds_of_day = known & ((std::int64_t{1} << day_bits) - 1);
        ms = static_cast<std::uint32_t>(seconds_of_day * 1000 + now % 1000);
    }
    TimeOfDay t;
    t.hour = static_cast<std::uint16_t>(ms / 3600000);
    t.minute = static_cast<std::uint16_t>(ms / 60000 % 60);
    t.second = static_cast<std::uint16_t>(ms / 1000 % 60);
    t.hundredths = static_cast<std::uint16_t>(ms / 10 % 100);
    return t;
}

int MachineClock::ms_to_next_second() const
{
    // Counted from the millisecond under way: a wait, which ends no sooner than asked, ends at or
    // after the next second.
    const std::int64_t ms = m_manual ? std::int64_t{m_manual_ms} : real_time_ms();
    return static_cast<int>(1000 - ms % 1000);
}

} // namespace pc
