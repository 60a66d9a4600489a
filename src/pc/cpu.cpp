#include "pc/cpu.h"

namespace pc {

thread_local bool Cpu::t_in_interrupt = false;

void Cpu::disable()
{
    if (t_in_interrupt || !m_main_enabled.load(std::memory_order_relaxed)) return;
    m_lock.lock();
    m_main_enabled.store(false, std::memory_order_relaxed);
}

void Cpu::enable()
{
    if (t_in_interrupt || m_main_enabled.load(std::memory_order_relaxed)) return;
    m_main_enabled.store(true, std::memory_order_relaxed);
    m_lock.unlock();
}

bool Cpu::enabled() const { return !t_in_interrupt && m_main_enabled.load(std::memory_order_relaxed); }

} // namespace pc
