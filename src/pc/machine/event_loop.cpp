#include "pc/machine/event_loop.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "pc/hardware/display.h"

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

EventLoop::EventLoop(std::shared_ptr<EventWait> event_wait, bool time_slice_release)
    : m_event_wait(std::move(event_wait)), m_host_wait(std::make_shared<HostWait>()),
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

} // namespace pc
