#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pc/machine/event_wait.h"

namespace pc {

class Cpu;
class Display;
class KeyboardBuffer;
class MachineClock;
class SysopScreen;
class TerminationRequest;

// What a wait of the machine returns on besides its deadline: input (a line or the keyboard),
// or only the events that cannot wait (a device interrupt, a termination request).
enum class WakeOn { input, interrupts };

// A source of input the event wait watches besides the local keyboard (a caller's line).
struct InputSource {
    int fd = -1;                         // readable when input may have arrived, or -1
    std::function<bool()> input_waiting; // true when input is already buffered
    // True while the source takes no input until `out_fd` has room (its peer owes it a read).
    std::function<bool()> held_for_output;
    int out_fd = -1;
};

// The machine's one wait, and what it watches, runs and sleeps on: the input sources, the devices'
// wait hooks and deadlines, the sysop's keyboard and console, how the processor is given up (the
// host's poll or a test PC's script), and the descriptor that wakes the main line from another
// thread. Every wait of the main line is one of these.
class EventLoop {
public:
    // The machine's parts a wait serves: the CPU's interrupts, the sysop's screen (its keyboard and
    // console, its deadline, the frame shown at a wait), the keyboard buffer the keys go to, the
    // clock a time-slice release is timed on, and the termination request.
    struct Parts {
        Cpu& cpu;
        SysopScreen& screen;
        KeyboardBuffer& keyboard;
        const MachineClock& clock;
        TerminationRequest& termination;
    };
    // `event_wait`: how to give up the processor (empty: the host's poll); `time_slice_release`:
    // false when idle passes spin instead of waiting.
    EventLoop(Parts parts, std::shared_ptr<EventWait> event_wait, bool time_slice_release);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void add_input_source(InputSource source) { m_sources.push_back(std::move(source)); }
    // Devices that hold output back (the FOSSIL driver's transmit buffer) push it out at every wait.
    void add_wait_hook(std::function<void()> hook) { m_wait_hooks.push_back(std::move(hook)); }
    void run_wait_hooks() const;
    // A device whose held-back output is due at a time of its own (a paced line) gives the
    // milliseconds until then, or -1: no wait sleeps past it.
    void add_wait_deadline(std::function<int()> deadline) { m_wait_deadlines.push_back(std::move(deadline)); }
    // What reads descriptors of its own while the program sleeps on the host's poll (the serial
    // side's lines the main line reads itself): told before the sleep, with the descriptors to
    // add to and how long it may last, and after it, with what the poll found (`polled`: the
    // descriptors' revents are filled in).
    struct SleepWatch {
        std::function<void(std::vector<pollfd>& fds, int milliseconds)> sleeps;
        std::function<void(const std::vector<pollfd>& fds, bool polled)> woke;
    };
    void set_sleep_watch(SleepWatch watch) { m_sleep_watch = std::move(watch); }
    // Wakes a wait from another thread (a device that has just raised or run an interrupt, a
    // termination request). Safe from a signal handler.
    void wake_main_line();

    // Called wherever the program is about to wait: runs the wait hooks, then shows video memory
    // on the sysop's terminal.
    void sync_display();
    // Input: the local keyboard (a termination request ends the program here), then the sources.
    bool local_key_waiting();
    bool input_waiting();

    // The machine's one wait: gives the host up to `milliseconds` (-1: no limit), returning early
    // on what `wake_on` names. A termination request ends the program here; a raised device
    // interrupt is taken before and after. Every wait serves the sysop's keyboard and console
    // (what they send is taken into the keyboard buffer) and sleeps no longer than the nearest
    // deadline of a device or the display.
    void wait_for_event(int milliseconds, WakeOn wake_on = WakeOn::input);
    // Waits until `fd` is ready for `events`, a device interrupt or a termination request.
    void wait_for_descriptor(int fd, short events);
    // Waits up to `milliseconds` until `fd` is ready for `events`, or for what a wait for input
    // returns on (the local keyboard, the console, a device interrupt, a termination request).
    void wait_for_descriptor(int fd, short events, int milliseconds);
    // A wait beside the program (a shell it runs, a handshake of its screen, a line's write that
    // waits for room): serves the sysop's keyboard and console and returns when one of `watched`
    // is ready, after `milliseconds` (-1: no limit) or the nearest deadline, or when the machine
    // is woken (a termination request rings it), leaving the request to its caller. It runs
    // nothing of the program's (no interrupt, no wait hook) and always waits on the host's poll.
    // Gives the number of `watched` ready.
    int wait_beside_program(std::span<pollfd> watched, int milliseconds);
    // HLT: waits for the next interrupt (or the timer's next tick), taking it on the main line.
    void halt_processor();
    // An idle pass of a polling program: returns at once when input waits, else waits for input,
    // an interrupt, or what is due next: the clock's next whole second while someone can see the
    // screen (what a status line shows next), else the start of the clock's `due_seconds`-th
    // next second (1: the next; what the program has due when nobody watches), at most
    // unwatched_wake_limit_s (idle.h) away.
    void release_time_slice(int due_seconds = 1);
    // Before a shell: the display chooses the shell's terminal (an attached console may be asked to
    // lend one), its answer awaited in the machine's wait.
    void prepare_shell_display();
    // Tells the sysop's screen to give its terminal up (for a shell) and serves it, within the
    // machine's wait, until it has (or a termination request comes).
    void suspend_display();

private:
    // What a wait is for: the program's (it ends the program on a termination request and takes
    // interrupts and runs the wait hooks), or beside it (it does none of these).
    enum class WaitRole { program, beside_program };
    // `event_wait`: how to give up the processor, when not the machine's own. Gives the number of
    // `watched` that are ready.
    int wait(int milliseconds, WakeOn wake_on, std::span<pollfd> watched, EventWait* event_wait,
             WaitRole role = WaitRole::program);
    // The PC's timer interrupt comes this often (18.2 times a second); HLT waits no longer.
    static constexpr int timer_tick_ms = 55;

    void check_termination();
    // True when a source other than the keyboard has input buffered.
    bool source_input_waiting() const;
    // Adds what a wait for input watches besides the keyboard: every source.
    void watch_sources(std::vector<pollfd>& fds) const;
    // `milliseconds` (-1: no limit) cut to the nearest deadline, `display`'s own among them.
    int limit_by_deadlines(int milliseconds, const Display* display) const;
    // Clears the wake descriptor once it has rung.
    void take_wake();

    Cpu& m_cpu;
    SysopScreen& m_screen;
    KeyboardBuffer& m_keyboard;
    const MachineClock& m_clock;
    TerminationRequest& m_termination;
    std::vector<InputSource> m_sources;
    std::shared_ptr<EventWait> m_event_wait; // the host's own unless a test PC gives a script
    std::shared_ptr<EventWait> m_host_wait;
    bool m_time_slice_release = true;
    std::vector<std::function<void()>> m_wait_hooks;
    std::vector<std::function<int()>> m_wait_deadlines;
    SleepWatch m_sleep_watch;
    int m_wake_fd = -1;
};

} // namespace pc
