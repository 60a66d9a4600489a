/*
 * Models the interrupt flag with one mutex and one condition variable, on which the main line and
 * the device threads wait for each other. Calls made inside a handler leave the flag alone.
 */
#include "pc/cpu.h"

namespace pc {

thread_local bool Cpu::t_in_interrupt = false;

void Cpu::disable()
{
    if (t_in_interrupt || !m_main_enabled.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> lock(m_lock);
    // Waiting interrupts go first: one held up by a disable is served before the next disable
    // succeeds.
    m_changed.wait(lock, [this] { return !m_in_handler && m_waiting == 0; });
    m_main_enabled.store(false, std::memory_order_relaxed);
}

void Cpu::enable()
{
    if (t_in_interrupt || m_main_enabled.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_main_enabled.store(true, std::memory_order_relaxed);
    }
    m_changed.notify_all();
}

bool Cpu::enabled() const { return !t_in_interrupt && m_main_enabled.load(std::memory_order_relaxed); }

void Cpu::end_interrupt()
{
    t_in_interrupt = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_in_handler = false;
        ++m_served;
    }
    m_changed.notify_all();
}

void Cpu::wake_waiters()
{
    {
        // Taking the lock keeps the notification from falling between a waiter's check and its
        // sleep.
        std::lock_guard<std::mutex> lock(m_lock);
    }
    m_changed.notify_all();
}

void Cpu::halt(std::chrono::microseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const std::uint64_t served = m_served;
    m_changed.wait_for(lock, timeout, [&] { return m_served != served; });
}

} // namespace pc
