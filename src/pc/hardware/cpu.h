#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace pc {

// The processor's interrupt flag. Hardware interrupts run one at a time and only while the main
// line has interrupts enabled; the main line's CLI waits for a handler that is running to return.
// A device with an interrupt source registered raises its interrupt, and the main line takes it
// itself at its next HLT, time-slice release or idle wait; a device may also run a handler on its
// own thread (interrupt()), which waits for the main line to enable and runs before it can
// disable again.
class Cpu {
public:
    void disable();
    void enable();
    bool enabled() const;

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

    // A device whose raised interrupt the main line takes itself at HLT and its waits, without
    // waiting for the device's thread: `pending` says one is raised, `serve` runs its
    // handler.
    void set_interrupt_source(std::function<bool()> pending, std::function<void()> serve);
    void clear_interrupt_source();
    // On the main line: runs a raised interrupt here if interrupts are enabled; false when none ran.
    bool take_pending_interrupt();

private:
    bool can_interrupt() const { return m_main_enabled.load(std::memory_order_relaxed) && !m_in_handler; }
    // Runs `handler` as the interrupt on this thread once m_in_handler is set, and ends it.
    template <class Handler>
    void run_handler(Handler&& handler);
    void end_interrupt();

    // Lock order: m_source_lock first (held across a handler the main line takes), then the
    // device's own lock (SerialHardware's, taken by the handler's register accesses); m_lock
    // last, with nothing taken under it.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<bool> m_main_enabled{true}; // written only by the main line, under m_lock
    bool m_in_handler = false;              // under m_lock
    int m_waiting = 0;                      // interrupts waiting to run, under m_lock
    static thread_local bool t_in_interrupt;
    std::mutex m_source_lock; // guards the two functions below
    std::function<bool()> m_pending;
    std::function<void()> m_serve;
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
    run_handler(handler);
    return true;
}

template <class Handler>
void Cpu::run_handler(Handler&& handler)
{
    struct EndGuard {
        Cpu* cpu;
        ~EndGuard() { cpu->end_interrupt(); }
    } guard{this};
    t_in_interrupt = true;
    handler();
}

} // namespace pc
