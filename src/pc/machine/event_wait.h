#pragma once

#include <poll.h>

#include <vector>

namespace pc {

// How the machine gives up the processor: on the host, poll(2) on the descriptors of its lines,
// its keyboard and its devices' wake-up with a timeout. A test PC puts a script step in its place.
class EventWait {
public:
    virtual ~EventWait() = default;
    // Returns when one of `fds` is ready or `milliseconds` (-1: no limit) have passed.
    virtual void wait(std::vector<pollfd>& fds, int milliseconds) = 0;
    // True when the last wait polled `fds` and filled in every one's revents.
    virtual bool polled() const { return false; }
};

} // namespace pc
