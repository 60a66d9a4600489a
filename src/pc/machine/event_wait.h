#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

namespace pc {

// How the machine gives up the processor: on the host, poll(2) on the descriptors of its lines,
// its keyboard and its devices' wake-up with a timeout. A test PC puts a script step in its place.
class EventWait {
public:
    virtual ~EventWait() = default;
    // Returns when one of `fds` is ready or `milliseconds` (-1: no limit) have passed.
    virtual void wait(std::vector<pollfd>& fds, int milliseconds) = 0;
    // The same with a finer timeout, for a deadline closer than a millisecond (a caller's byte
    // due on the wire); a wait that cannot sleep that finely sleeps whole milliseconds.
    virtual void wait_precisely(std::vector<pollfd>& fds, std::chrono::microseconds timeout)
    {
        wait(fds, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
    }
};

} // namespace pc
