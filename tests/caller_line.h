/*
 * Plays the far end of a serial line in memory. A test queues input with type() and looks at the
 * output with sent() or take_sent(), while the door's side drains the queue through read() and
 * adds to the record through write(). Each method holds the one mutex from start to end, and it is
 * not recursive, so no method may call another.
 */
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "host/lines/line.h"

namespace testing_pc {

// The caller's end of a COM port in an in-process test: bytes the caller "types" and a record of
// everything the door sent. Thread-safe, since the UART side may run on the interrupt thread.
class CallerLine : public host::Line {
public:
    void type(std::string_view bytes)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (char c : bytes) m_input.push_back(static_cast<std::uint8_t>(c));
    }
    // Bytes typed earlier stay readable after this.
    void hang_up()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_carrier = false;
    }
    std::string sent()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_output;
    }
    // Hands over the record and empties it under one lock, so no byte is lost or returned twice.
    std::string take_sent()
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::string out;
        out.swap(m_output);
        return out;
    }
    std::uint32_t speed()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_speed;
    }

    // Never blocks: an empty queue gives 0.
    std::size_t read(std::uint8_t* buffer, std::size_t max) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::size_t n = 0;
        while (n < max && !m_input.empty()) {
            buffer[n++] = m_input.front();
            m_input.pop_front();
        }
        return n;
    }
    bool input_waiting() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return !m_input.empty();
    }
    void write(const std::uint8_t* data, std::size_t size) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Output after the hang-up is dropped silently.
        if (m_carrier) m_output.append(reinterpret_cast<const char*>(data), size);
    }
    bool carrier() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_carrier;
    }
    void set_speed(std::uint32_t bps) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_speed = bps;
    }

private:
    std::mutex m_lock;
    std::deque<std::uint8_t> m_input;
    std::string m_output;
    bool m_carrier = true;
    std::uint32_t m_speed = 0;
};

} // namespace testing_pc
