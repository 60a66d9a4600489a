#include "pc/machine/event_loop.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "pc/dos/idle.h"
#include "pc/hardware/cpu.h"
#include "pc/hardware/display.h"
#include "pc/hardware/line.h"
#include "pc/machine/keyboard_buffer.h"
#include "pc/machine/machine_clock.h"
#include "pc/machine/sysop_screen.h"
#include "pc/machine/termination_request.h"

namespace pc {

namespace {

// The host's event wait: one poll(2), or a sleep when nothing is watched. A signal ends it early;
// the machine's wait then looks at what the signal asked for, so nothing restarts it here.
class HostWait : public EventWait {
public:
    void wait(std::vector<pollfd>& fds, int milliseconds) override
    {
        m_polled = false;
        if (fds.empty()) {
            if (milliseconds < 0) return;
            struct timespec ts {
                milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L
            };
            nanosleep(&ts, nullptr);
            return;
        }
        m_polled = ::poll(fds.data(), fds.size(), milliseconds) >= 0;
    }
    bool polled() const override { return m_polled; }

private:
    bool m_polled = false;
};

} // namespace

EventLoop::EventLoop(Parts parts, std::shared_ptr<EventWait> event_wait, bool time_slice_release)
    : m_cpu(parts.cpu), m_screen(parts.screen), m_keyboard(parts.keyboard), m_clock(parts.clock),
      m_termination(parts.termination), m_event_wait(std::move(event_wait)), m_host_wait(std::make_shared<HostWait>()),
      m_time_slice_release(time_slice_release)
{
    if (!m_event_wait) m_event_wait = m_host_wait;
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EventLoop::~EventLoop()
{
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

bool EventLoop::source_input_waiting() const
{
    for (const InputSource& s : m_sources)
        if (s.input_waiting && s.input_waiting()) return true;
    return false;
}

void EventLoop::watch_sources(std::vector<pollfd>& fds) const
{
    for (const InputSource& s : m_sources) {
        // A source that reads nothing until its peer reads must not make the wait return at once.
        if (s.held_for_output && s.held_for_output()) {
            if (s.out_fd >= 0) fds.push_back({s.out_fd, POLLOUT, 0});
        } else if (s.fd >= 0) {
            fds.push_back({s.fd, POLLIN, 0});
        }
    }
}

void EventLoop::run_wait_hooks() const
{
    for (const auto& hook : m_wait_hooks) hook();
}

int EventLoop::limit_by_deadlines(int milliseconds, const Display* display) const
{
    if (display)
        if (const int due = display->ms_to_deadline(); due >= 0 && (milliseconds < 0 || due < milliseconds))
            milliseconds = due;
    for (const auto& deadline : m_wait_deadlines)
        if (const int due = deadline(); due >= 0 && (milliseconds < 0 || due < milliseconds)) milliseconds = due;
    return milliseconds;
}

void EventLoop::wake_main_line()
{
    const std::uint64_t one = 1;
    if (m_wake_fd >= 0) (void)!::write(m_wake_fd, &one, sizeof one);
}

void EventLoop::take_wake()
{
    std::uint64_t count = 0;
    if (m_wake_fd >= 0) (void)!::read(m_wake_fd, &count, sizeof count);
}

void EventLoop::sync_display()
{
    run_wait_hooks();
    m_screen.show_frame();
}

bool EventLoop::local_key_waiting()
{
    // Like DOS's break check at a keyboard status call: a program busy with a caller who never
    // stops typing still ends when asked.
    check_termination();
    m_keyboard.take_from(m_screen.current());
    return !m_keyboard.empty();
}

bool EventLoop::input_waiting()
{
    const bool waiting = local_key_waiting();
    return waiting || source_input_waiting();
}

void EventLoop::check_termination() { m_termination.check(); }

void EventLoop::release_time_slice(int due_seconds)
{
    check_termination();
    // Giving up the slice is where a raised device interrupt gets its turn.
    m_cpu.take_pending_interrupt();
    if (!m_time_slice_release || input_waiting()) {
        // An idle pass is where held-back output leaves, whether or not the pass waits.
        run_wait_hooks();
        return;
    }
    int milliseconds = m_clock.ms_to_next_second();
    if (!m_screen.watched()) milliseconds += (std::clamp(due_seconds, 1, unwatched_wake_limit_s) - 1) * 1000;
    wait_for_event(milliseconds);
}

void EventLoop::suspend_display()
{
    Display* display = m_screen.display();
    if (!display) return;
    display->suspend();
    // Its deadline ends the wait when the display's own wait has run out.
    while (display->suspending() && !m_termination.requested()) wait_beside_program({}, -1);
}

void EventLoop::prepare_shell_display()
{
    Display* display = m_screen.display();
    if (!display) return;
    display->prepare_shell();
    while (display->suspending() && !m_termination.requested()) wait_beside_program({}, -1);
}

void EventLoop::wait_for_descriptor(int fd, short events)
{
    pollfd watched{fd, events, 0};
    wait(-1, WakeOn::interrupts, std::span<pollfd>(&watched, 1), nullptr);
}

void EventLoop::wait_for_descriptor(int fd, short events, int milliseconds)
{
    pollfd watched{fd, events, 0};
    wait(milliseconds, WakeOn::input, std::span<pollfd>(&watched, 1), nullptr);
}

void EventLoop::wait_for_event(int milliseconds, WakeOn wake_on) { wait(milliseconds, wake_on, {}, nullptr); }

int EventLoop::wait_beside_program(std::span<pollfd> watched, int milliseconds)
{
    return wait(milliseconds, WakeOn::interrupts, watched, m_host_wait.get(), WaitRole::beside_program);
}

void EventLoop::halt_processor()
{
    // What HLT waits for is an interrupt, so nothing a script plays as the caller's next step.
    wait(timer_tick_ms, WakeOn::interrupts, {}, m_host_wait.get());
}

int EventLoop::wait(int milliseconds, WakeOn wake_on, std::span<pollfd> watched, EventWait* event_wait, WaitRole role)
{
    const bool program = role == WaitRole::program;
    if (program) {
        // A termination request (the BBS or the system ending the door) ends the run at a wait.
        check_termination();
        // What a device has raised is taken before the wait, as a halted CPU would take it at once.
        if (m_cpu.take_pending_interrupt()) return 0;
        sync_display();
    }
    milliseconds = limit_by_deadlines(milliseconds, m_screen.current());
    std::vector<pollfd> fds;
    const int wake_fd = m_wake_fd;
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    const std::size_t first_watched = fds.size();
    fds.insert(fds.end(), watched.begin(), watched.end());
    m_screen.watch_keyboard(fds);
    if (wake_on == WakeOn::input) watch_sources(fds);
    EventWait& how = event_wait ? *event_wait : *m_event_wait;
    // The program's sleep on the host's poll reads the lines it can itself: a key wakes the main
    // line alone.
    const bool watched_sleep = program && &how == m_host_wait.get() && m_sleep_watch.sleeps;
    if (watched_sleep) m_sleep_watch.sleeps(fds, milliseconds);
    how.wait(fds, milliseconds);
    int ready = 0;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        watched[i].revents = fds[first_watched + i].revents;
        if (watched[i].revents != 0) ++ready;
    }
    note_descriptor_sleep(fds.data(), fds.size(), how.polled());
    // Read only once it rang: a script's step polls nothing, and a later wait sees the ring.
    if (wake_fd >= 0 && (fds.front().revents & POLLIN)) take_wake();
    if (watched_sleep) m_sleep_watch.woke(fds, how.polled());
    if (program) check_termination();
    m_keyboard.take_from(m_screen.current());
    // A device that woke the wait has its interrupt taken now.
    if (program) m_cpu.take_pending_interrupt();
    return ready;
}

} // namespace pc
