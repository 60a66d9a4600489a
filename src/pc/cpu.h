#pragma once

#include <atomic>
#include <mutex>

namespace pc {

// The processor's interrupt flag. Hardware interrupts run on the machine's own thread, and only
// while the main line has interrupts enabled: CLI takes the lock the interrupt path needs.
class Cpu {
public:
    void disable();
    void enable();
    bool enabled() const;

    // Runs `handler` as a hardware interrupt: waits while the main line has interrupts disabled,
    // and the handler itself runs with them disabled.
    template <class Handler>
    void interrupt(Handler&& handler)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        t_in_interrupt = true;
        handler();
        t_in_interrupt = false;
    }

private:
    std::mutex m_lock;
    std::atomic<bool> m_main_enabled{true};
    static thread_local bool t_in_interrupt;
};

} // namespace pc
