#include "pc/machine/host_connections.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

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

HostConnections::HostConnections(MachineConnections& connections)
    : m_display(std::move(connections.display)),
      m_display_opener(m_display ? nullptr : std::move(connections.open_display)),
      m_event_wait(std::move(connections.event_wait)), m_host_wait(std::make_shared<HostWait>()),
      m_time_slice_release(connections.time_slice_release), m_lines(connections.lines), m_paced(connections.paced)
{
    if (!m_event_wait) m_event_wait = m_host_wait;
    m_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HostConnections::~HostConnections()
{
    if (m_wake_fd >= 0) ::close(m_wake_fd);
}

void HostConnections::set_line(std::size_t index, std::shared_ptr<Line> line, bool paced, std::string label)
{
    m_lines[index] = std::move(line);
    m_paced[index] = paced;
    m_line_labels[index] = std::move(label);
}

bool HostConnections::first_note_of_unattached(std::size_t index)
{
    if (index >= m_unattached_noted.size() || m_unattached_noted[index] || m_lines[index]) return false;
    m_unattached_noted[index] = true;
    return true;
}

void HostConnections::settle_display()
{
    if (!m_display_opener) return;
    const DisplayOpener open = std::move(m_display_opener);
    m_display_opener = nullptr;
    m_display = open();
    if (m_display && m_kept_frame) m_display->present(*m_kept_frame);
    m_kept_frame.reset();
}

void HostConnections::present(Frame frame)
{
    m_last_frame = std::move(frame);
    m_display->present(m_last_frame);
}

void HostConnections::beep()
{
    settle_display();
    if (m_display) m_display->beep();
}

void HostConnections::poll_keyboard()
{
    if (!m_display) return;
    std::string keys;
    m_display->read_keys(keys);
    // Keys beyond what the keyboard holds are dropped, as a full keyboard buffer drops them: a flood
    // from the sysop's side costs its own keys, never the door's memory or its caller's turn.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t length = keys[i] == '\0' && i + 1 < keys.size() ? 2 : 1; // an extended key stays whole
        if (m_keyboard.size() + length <= keyboard_room)
            for (std::size_t j = i; j < i + length; ++j) m_keyboard.push_back(static_cast<std::uint8_t>(keys[j]));
        i += length - 1;
    }
}

bool HostConnections::source_input_waiting() const
{
    for (const InputSource& s : m_sources)
        if (s.input_waiting && s.input_waiting()) return true;
    return false;
}

void HostConnections::watch_keyboard(std::vector<pollfd>& fds) const
{
    if (m_display && m_display->input_fd() >= 0) fds.push_back({m_display->input_fd(), POLLIN, 0});
}

void HostConnections::watch_sources(std::vector<pollfd>& fds) const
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

void HostConnections::run_wait_hooks() const
{
    for (const auto& hook : m_wait_hooks) hook();
}

int HostConnections::limit_by_deadlines(int milliseconds) const
{
    if (m_display)
        if (const int due = m_display->ms_to_deadline(); due >= 0 && (milliseconds < 0 || due < milliseconds))
            milliseconds = due;
    for (const auto& deadline : m_wait_deadlines)
        if (const int due = deadline(); due >= 0 && (milliseconds < 0 || due < milliseconds)) milliseconds = due;
    return milliseconds;
}

void HostConnections::wake_main_line()
{
    const std::uint64_t one = 1;
    if (m_wake_fd >= 0) (void)!::write(m_wake_fd, &one, sizeof one);
}

void HostConnections::take_wake()
{
    std::uint64_t count = 0;
    if (m_wake_fd >= 0) (void)!::read(m_wake_fd, &count, sizeof count);
}

std::int64_t HostConnections::clock_us() const
{
    if (m_manual_clock) return std::int64_t{m_manual_ms} * 1000;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void HostConnections::use_manual_clock(std::uint32_t milliseconds_since_midnight)
{
    m_manual_clock = true;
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

TimeOfDay HostConnections::time_of_day() const
{
    std::uint32_t ms;
    if (m_manual_clock) {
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

int HostConnections::ms_to_next_second() const
{
    // Counted from the millisecond under way: a wait, which ends no sooner than asked, ends at or
    // after the next second.
    const std::int64_t ms = m_manual_clock ? std::int64_t{m_manual_ms} : real_time_ms();
    return static_cast<int>(1000 - ms % 1000);
}

} // namespace pc
