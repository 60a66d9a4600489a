#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/dos/runtime.h"
#include "pc/hardware/display.h"
#include "pc/hardware/line.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/event_wait.h"

namespace pc {

// A source of input the event wait watches besides the local keyboard (a caller's line).
struct InputSource {
    int fd = -1;                         // readable when input may have arrived, or -1
    std::function<bool()> input_waiting; // true when input is already buffered
    // True while the source takes no input until `out_fd` has room (its peer owes it a read).
    std::function<bool()> held_for_output;
    int out_fd = -1;
};

// What the host has plugged into the PC and what the PC asks of the host: the sysop's screen and
// keyboard, the lines on COM1 to COM4, the clock, the way to give up the processor, and what
// the machine's waits watch and run.
class HostConnections {
public:
    // Takes the display, its opener, the lines, the event wait and the time-slice choice.
    explicit HostConnections(MachineConnections& connections);
    ~HostConnections();
    HostConnections(const HostConnections&) = delete;
    HostConnections& operator=(const HostConnections&) = delete;

    // What is plugged into COM1 to COM4 (index 0 to 3).
    Line* line(std::size_t index) const { return m_lines[index].get(); }
    bool line_paced(std::size_t index) const { return m_paced[index]; }
    std::shared_ptr<Line> shared_line(std::size_t index) const { return m_lines[index]; }
    const std::string& line_label(std::size_t index) const { return m_line_labels[index]; }
    // Notes what the serial side took on COM`index + 1`; `label` names it in the call log.
    void set_line(std::size_t index, std::shared_ptr<Line> line, bool paced, std::string label);
    // True the first time it is asked for a port with nothing plugged in.
    bool first_note_of_unattached(std::size_t index);

    // The sysop's screen, opened by the host's opener the first time it is asked for.
    Display* display()
    {
        settle_display();
        return m_display.get();
    }
    // Runs the host's display opener the first time the screen is needed.
    void settle_display();
    // A frame for a screen not opened yet, which shows it first.
    void keep_frame(Frame frame) { m_kept_frame = std::move(frame); }
    // False until the screen has been asked for (headless or not).
    bool display_opened() const { return !m_display_opener; }
    // True when the PC has a local keyboard that someone is at: a screen of the sysop's.
    bool local_keyboard_present()
    {
        const Display* d = display();
        return d && d->has_keyboard();
    }
    // True when someone can see the screen: a screen of the sysop's, or an attached console.
    bool screen_watched()
    {
        const Display* d = display();
        return d && d->shows_screen();
    }
    // The frame the display shows, and showing a new one.
    const Frame& last_frame() const { return m_last_frame; }
    void present(Frame frame);
    // Unplugs the sysop's screen: the terminal is the host's again.
    void close_display()
    {
        m_display_opener = nullptr;
        m_display.reset();
    }
    void beep();

    // The local keyboard's buffer, and taking what the sysop's terminal has typed into it.
    std::deque<std::uint8_t>& keyboard() { return m_keyboard; }
    // How many bytes of local keys wait at most; more are dropped.
    static constexpr std::size_t keyboard_room = 1024;
    void poll_keyboard();
    void add_input_source(InputSource source) { m_sources.push_back(std::move(source)); }
    // True when a source other than the keyboard has input buffered.
    bool source_input_waiting() const;
    // Adds what every wait watches: the display's keyboard (the console's socket among it).
    void watch_keyboard(std::vector<pollfd>& fds) const;
    // Adds what a wait for input watches besides: every source.
    void watch_sources(std::vector<pollfd>& fds) const;

    // Devices that hold output back (the FOSSIL driver's transmit buffer) push it out at every wait.
    void add_wait_hook(std::function<void()> hook) { m_wait_hooks.push_back(std::move(hook)); }
    void run_wait_hooks() const;
    // A device whose held-back output is due at a time of its own (a paced line) gives the
    // milliseconds until then, or -1: no wait sleeps past it.
    void add_wait_deadline(std::function<int()> deadline) { m_wait_deadlines.push_back(std::move(deadline)); }
    // `milliseconds` (-1: no limit) cut to the nearest deadline, the display's own among them.
    int limit_by_deadlines(int milliseconds) const;

    // How the machine gives up the processor: the given event wait, else the host's poll, which
    // `host_wait` always is.
    EventWait& event_wait() { return *m_event_wait; }
    EventWait& host_wait() { return *m_host_wait; }
    // False when idle passes spin instead of waiting (a benchmark's reference).
    bool time_slice_release() const { return m_time_slice_release; }
    // The descriptor that wakes a wait from another thread, or -1; waking it; clearing it.
    int wake_fd() const { return m_wake_fd; }
    void wake_main_line();
    void take_wake();

    // Clock: the host's time of day, or a settable one that delay advances (test PCs).
    void use_manual_clock(std::uint32_t milliseconds_since_midnight);
    void set_clock(std::uint32_t milliseconds_since_midnight) { m_manual_ms = milliseconds_since_midnight; }
    void advance_clock(std::uint32_t milliseconds) { m_manual_ms += milliseconds; }
    bool manual_clock() const { return m_manual_clock; }
    // The elapsed-time clock, in microseconds: the settable clock when there is one, else a
    // steady one. Every timed wait and device deadline is measured on it.
    std::int64_t clock_us() const;
    // The time of day: the settable clock, else the system's real-time clock.
    TimeOfDay time_of_day() const;
    // Milliseconds until time_of_day() shows its next whole second (at least 1): measured on the
    // same clock, so that a wait of that long wakes with the new second showing.
    int ms_to_next_second() const;

private:
    std::unique_ptr<Display> m_display;
    DisplayOpener m_display_opener; // run once, by settle_display()
    std::optional<Frame> m_kept_frame;
    Frame m_last_frame;
    std::deque<std::uint8_t> m_keyboard;
    std::vector<InputSource> m_sources;
    std::shared_ptr<EventWait> m_event_wait; // the host's own unless a test PC gives a script
    std::shared_ptr<EventWait> m_host_wait;
    bool m_time_slice_release = true;
    std::vector<std::function<void()>> m_wait_hooks;
    std::vector<std::function<int()>> m_wait_deadlines;
    int m_wake_fd = -1;
    bool m_manual_clock = false;
    std::uint32_t m_manual_ms = 0;
    // The last second time_of_day() converted to local time, with its seconds since midnight.
    mutable std::atomic<std::int64_t> m_local_second{-1};
    std::array<std::shared_ptr<Line>, 4> m_lines;
    std::array<bool, 4> m_paced{};
    std::array<std::string, 4> m_line_labels;
    std::array<bool, 4> m_unattached_noted{};
};

} // namespace pc
