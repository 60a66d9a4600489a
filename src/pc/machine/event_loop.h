#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <vector>

#include "pc/machine/event_wait.h"

namespace pc {

class Display;

// A source of input the event wait watches besides the local keyboard (a caller's line).
struct InputSource {
    int fd = -1;                         // readable when input may have arrived, or -1
    std::function<bool()> input_waiting; // true when input is already buffered
    // True while the source takes no input until `out_fd` has room (its peer owes it a read).
    std::function<bool()> held_for_output;
    int out_fd = -1;
};

// What the machine's one wait watches, runs and sleeps on: the input sources, the devices' wait
// hooks and deadlines, how the processor is given up (the host's poll or a test PC's script),
// and the descriptor that wakes the main line from another thread.
class EventLoop {
public:
    // `event_wait`: how to give up the processor (empty: the host's poll); `time_slice_release`:
    // false when idle passes spin instead of waiting.
    EventLoop(std::shared_ptr<EventWait> event_wait, bool time_slice_release);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void add_input_source(InputSource source) { m_sources.push_back(std::move(source)); }
    // True when a source other than the keyboard has input buffered.
    bool source_input_waiting() const;
    // Adds what a wait for input watches besides the keyboard: every source.
    void watch_sources(std::vector<pollfd>& fds) const;

    // Devices that hold output back (the FOSSIL driver's transmit buffer) push it out at every wait.
    void add_wait_hook(std::function<void()> hook) { m_wait_hooks.push_back(std::move(hook)); }
    void run_wait_hooks() const;
    // A device whose held-back output is due at a time of its own (a paced line) gives the
    // milliseconds until then, or -1: no wait sleeps past it.
    void add_wait_deadline(std::function<int()> deadline) { m_wait_deadlines.push_back(std::move(deadline)); }
    // `milliseconds` (-1: no limit) cut to the nearest deadline, `display`'s own among them.
    int limit_by_deadlines(int milliseconds, const Display* display) const;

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

private:
    std::vector<InputSource> m_sources;
    std::shared_ptr<EventWait> m_event_wait; // the host's own unless a test PC gives a script
    std::shared_ptr<EventWait> m_host_wait;
    bool m_time_slice_release = true;
    std::vector<std::function<void()>> m_wait_hooks;
    std::vector<std::function<int()>> m_wait_deadlines;
    int m_wake_fd = -1;
};

} // namespace pc
