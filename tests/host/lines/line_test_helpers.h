#pragma once

// Helpers for tests that drive real lines: the peer's end of a descriptor, waits for conditions,
// and the notices open_line prints on standard error.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/lines/open_line.h"
#include "wait_until.h"

namespace line_test {

using namespace std::chrono_literals;

using testing_pc::wait_until;

// Reads from `fd` until `count` bytes came, the stream ended or `limit` passed.
inline std::string read_bytes(int fd, std::size_t count, std::chrono::milliseconds limit = 20s)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// True when `fd` reports the end of the stream (or an error) within `limit`, discarding data.
inline bool reaches_end(int fd, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

inline void write_bytes(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads from the line until `count` bytes came or `limit` passed.
inline std::string read_line_bytes(host::Line& line, std::size_t count, std::chrono::milliseconds limit = 20s)
{
    std::string got;
    wait_until(
        [&] {
            std::uint8_t buffer[512];
            const std::size_t n = line.read(buffer, std::min(sizeof buffer, count - got.size()));
            got.append(reinterpret_cast<const char*>(buffer), n);
            return got.size() >= count;
        },
        limit);
    return got;
}

inline void write_line_bytes(host::Line& line, const std::string& bytes)
{
    line.write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Sends standard error to a pipe for the lifetime of the object, so that a test can read the
// notice a waiting open_line prints.
class StderrPipe {
public:
    StderrPipe()
    {
        int ends[2];
        if (pipe(ends) != 0) return;
        m_read = ends[0];
        m_saved = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
        close(ends[1]);
    }
    ~StderrPipe()
    {
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        }
        if (m_read >= 0) close(m_read);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // The next line written, without its newline; empty when none came within `limit`.
    std::string next_line(std::chrono::milliseconds limit = 20s)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_read, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char c;
            if (::read(m_read, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

private:
    int m_read = -1;
    int m_saved = -1;
};

// Runs open_line on a thread of its own, for the kinds that wait for their caller. A thread still
// waiting when the object goes is left behind rather than hanging the test.
class OpenInBackground {
public:
    struct Result {
        std::shared_ptr<host::Line> line;
        std::string error;
    };

    OpenInBackground(std::string value, std::string name)
    {
        auto promise = std::make_shared<std::promise<Result>>();
        m_result = promise->get_future();
        m_thread = std::thread([promise, value = std::move(value), name = std::move(name)] {
            Result r;
            r.line = host::open_line(value, r.error, name);
            promise->set_value(std::move(r));
        });
    }
    ~OpenInBackground()
    {
        if (finished()) m_thread.join();
        else m_thread.detach();
    }
    OpenInBackground(const OpenInBackground&) = delete;
    OpenInBackground& operator=(const OpenInBackground&) = delete;

    bool finished() const { return !m_result.valid() || m_result.wait_for(0s) == std::future_status::ready; }
    // What open_line gave, or nothing when it has not returned within `limit`.
    std::optional<Result> wait(std::chrono::milliseconds limit = 20s)
    {
        if (!m_result.valid() || m_result.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return m_result.get();
    }

private:
    std::future<Result> m_result;
    std::thread m_thread;
};

} // namespace line_test
