#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pc {

// The processor's interrupt flag. Hardware interrupts run on a device's own thread, one at a
// time, and only while the main line has interrupts enabled; the main line's CLI waits for a
// handler that is running to return. An interrupt that is waiting when the main line enables
// runs before the main line can disable again, as a pending interrupt is taken right after STI.
class Cpu {
public:
    void disable();
    void enable();
    bool enabled() const;
    // True on the thread that is running an interrupt handler.
    static bool in_interrupt() { return t_in_interrupt; }

    // Runs `handler` as a hardware interrupt, with interrupts disabled while it runs. Waits while
    // the main line has them disabled; gives up and returns false when `cancelled()` becomes true
    // meanwhile (wake_waiters() makes a waiter look again).
    template <class Handler, class Cancelled>
    bool interrupt(Handler&& handler, Cancelled&& cancelled);
    template <class Handler>
    void interrupt(Handler&& handler)
    {
        interrupt(std::forward<Handler>(handler), [] { return false; });
    }
    void wake_waiters();

    // HLT: waits until the next interrupt handler has returned, at most `timeout`.
    void halt(std::chrono::microseconds timeout);

private:
    bool can_interrupt() const { return m_main_enabled.load(std::memory_order_relaxed) && !m_in_handler; }
    void end_interrupt();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<bool> m_main_enabled{true}; // written only by the main line, under m_lock
    bool m_in_handler = false;              // under m_lock
    int m_waiting = 0;                      // interrupts waiting to run, under m_lock
    std::uint64_t m_served = 0;             // handlers that have returned, under m_lock
    static thread_local bool t_in_interrupt;
};

template <class Handler, class Cancelled>
bool Cpu::interrupt(Handler&& handler, Cancelled&& cancelled)
{
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_waiting;
        m_changed.wait(lock, [&] { return can_interrupt() || cancelled(); });
        --m_waiting;
        if (!can_interrupt()) {
            lock.unlock();
            m_changed.notify_all();
            return false;
        }
        m_in_handler = true;
    }
    struct EndGuard {
        Cpu* cpu;
        ~EndGuard() { cpu->end_interrupt(); }
    } guard{this};
    t_in_interrupt = true;
    handler();
    return true;
}

} // namespace pc
