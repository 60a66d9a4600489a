#pragma once

#include <atomic>
#include <cstdint>

#include "pc/dos/runtime.h"

namespace pc {

// The machine's clock: the host's time of day and a steady elapsed time, or one settable clock
// that delay advances (test PCs).
class MachineClock {
public:
    // From now on both readings are the settable clock, starting at `milliseconds_since_midnight`.
    void use_manual(std::uint32_t milliseconds_since_midnight);
    void set(std::uint32_t milliseconds_since_midnight) { m_manual_ms = milliseconds_since_midnight; }
    void advance(std::uint32_t milliseconds) { m_manual_ms += milliseconds; }
    bool manual() const { return m_manual; }
    // The elapsed-time clock, in microseconds: the settable clock when there is one, else a
    // steady one. Every timed wait and device deadline is measured on it.
    std::int64_t elapsed_us() const;
    // The time of day: the settable clock, else the system's real-time clock.
    TimeOfDay time_of_day() const;
    // Milliseconds until time_of_day() shows its next whole second (at least 1): measured on the
    // same clock, so that a wait of that long wakes with the new second showing.
    int ms_to_next_second() const;

private:
    bool m_manual = false;
    std::uint32_t m_manual_ms = 0;
    // The last second time_of_day() converted to local time, with its seconds since midnight.
    mutable std::atomic<std::int64_t> m_local_second{-1};
};

} // namespace pc
