/*
 * Arbitrates between the main line's interrupt flag and one handler slot, m_in_handler, using
 * m_lock and m_changed. Handlers run on a device's thread or, through take_pending_interrupt(), on
 * the main line; either way end_interrupt() frees the slot and wakes the waiters.
 */
#include "pc/hardware/cpu.h"

namespace pc {

thread_local bool Cpu::t_in_interrupt = false;

void Cpu::disable()
{
    if (t_in_interrupt || !m_main_enabled.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> lock(m_lock);
    // Interrupts already waiting must run or give up first, so a main line that keeps toggling the
    // flag cannot starve them.
    m_changed.wait(lock, [this] { return !m_in_handler && m_waiting == 0; });
    m_main_enabled.store(false, std::memory_order_relaxed);
}

void Cpu::enable()
{
    if (t_in_interrupt || m_main_enabled.load(std::memory_order_relaxed)) return;
    bool waiters = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_main_enabled.store(true, std::memory_order_relaxed);
        waiters = m_waiting > 0;
    }
    if (waiters) m_changed.notify_all();
}

void Cpu::set_interrupt_source(std::function<bool()> pending, std::function<void()> serve)
{
    std::lock_guard<std::mutex> lock(m_source_lock);
    m_pending = std::move(pending);
    m_serve = std::move(serve);
}

void Cpu::clear_interrupt_source()
{
    std::lock_guard<std::mutex> lock(m_source_lock);
    m_pending = nullptr;
    m_serve = nullptr;
}

bool Cpu::take_pending_interrupt()
{
    if (!enabled()) return false;
    // Held until the handler returns, so clear_interrupt_source() on another thread cannot destroy
    // m_serve while it runs.
    std::lock_guard<std::mutex> source(m_source_lock);
    if (!m_pending || !m_pending()) return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!can_interrupt()) return false;
        m_in_handler = true;
    }
    run_handler(m_serve);
    return true;
}

bool Cpu::enabled() const { return !t_in_interrupt && m_main_enabled.load(std::memory_order_relaxed); }

void Cpu::end_interrupt()
{
    t_in_interrupt = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_in_handler = false;
    }
    m_changed.notify_all();
}

void Cpu::wake_waiters()
{
    {
        // Without this empty lock, the notify could fall between a waiter's check and its sleep,
        // and be lost.
        std::lock_guard<std::mutex> lock(m_lock);
    }
    m_changed.notify_all();
}

} // namespace pc
