#pragma once

#include <functional>
#include <string>

namespace pc {

// The request to end the program (the board's SIGTERM or SIGHUP), kept by whoever runs the
// machine, which wakes the machine when it makes it; the program ends at its next wait.
class TerminationRequest {
public:
    // `requested`: true once the request is made (empty: it never is); `reason`: what the run
    // says of it, without the program's name (empty: nothing).
    TerminationRequest(std::function<bool()> requested, std::function<std::string()> reason)
        : m_requested(std::move(requested)), m_reason(std::move(reason))
    {}

    bool requested() const { return m_requested && m_requested(); }
    std::string reason() const { return m_reason ? m_reason() : std::string(); }
    // Ends the program through its exit chain when it has been asked to end: once, so that the
    // exit chain's own waits and reads run to their end.
    void check();

private:
    std::function<bool()> m_requested;
    std::function<std::string()> m_reason;
    bool m_taken = false; // the program has been halted for the request
};

} // namespace pc
