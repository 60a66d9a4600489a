#include <gtest/gtest.h>

#include <ostream>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "caller_line.h"
#include "host/lines/fd_line.h"
#include "pc/dos/interrupts.h"
#include "pc/hardware/serial_hardware.h"
#include "serial/uart_driver.h"
#include "test_pc.h"
#include "wait_until.h"

// The door's UART driver on the two kinds of line the device thread serves differently: one it
// cannot poll (it looks at it every millisecond), and a socket, whose descriptor it sleeps on.
namespace {

using ecla::uart_port;
namespace UartStatus = ecla::UartStatus;
using testing_pc::wait_until;

struct LineKind {
    const char* name;
    bool socket;
    bool hoarding = false; // the socket's line takes all the kernel holds at each look (HoardingLine)
};
std::ostream& operator<<(std::ostream& os, const LineKind& c) { return os << c.name; }

// The caller's end of COM1.
struct CallerEnd {
    std::shared_ptr<pc::Line> line;
    std::function<void(const std::string&)> type;
    std::function<std::string()> sent; // everything the door has sent so far; never waits
};

// A line that takes everything its socket holds whenever it is looked at and keeps it, as a line
// may (FdLine keeps a buffer's worth): what it keeps shows on no descriptor.
class HoardingLine final : public pc::Line {
public:
    explicit HoardingLine(std::shared_ptr<pc::Line> inner) : m_inner(std::move(inner)) {}
    std::size_t read(std::uint8_t* buffer, std::size_t max) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        hoard();
        const std::size_t n = std::min(max, m_held.size());
        std::copy_n(m_held.begin(), n, buffer);
        m_held.erase(0, n);
        return n;
    }
    bool input_waiting() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        hoard();
        return !m_held.empty();
    }
    void write(const std::uint8_t* data, std::size_t size) override { m_inner->write(data, size); }
    bool carrier() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        hoard();
        return m_inner->carrier();
    }
    int poll_fd() const override { return m_inner->poll_fd(); }
    bool carrier_shows_on_poll_fd() const override { return m_inner->carrier_shows_on_poll_fd(); }
    int output_fd() const override { return m_inner->output_fd(); }

private:
    void hoard()
    {
        std::uint8_t chunk[1024];
        for (std::size_t n; (n = m_inner->read(chunk, sizeof chunk)) > 0;) m_held.append(chunk, chunk + n);
    }
    std::shared_ptr<pc::Line> m_inner;
    std::mutex m_lock;
    std::basic_string<std::uint8_t> m_held;
};

CallerEnd caller_end(const LineKind& kind)
{
    if (!kind.socket) {
        auto line = std::make_shared<testing_pc::CallerLine>();
        return {line, [line](const std::string& s) { line->type(s); }, [line] { return line->sent(); }};
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    host::FdLineSetup setup;
    setup.in_fd = setup.out_fd = fds[0];
    struct Peer {
        int fd = -1;
        std::string sent;
        ~Peer() { close(fd); }
    };
    auto peer = std::make_shared<Peer>();
    peer->fd = fds[1];
    std::shared_ptr<pc::Line> line = std::make_shared<host::FdLine>(setup);
    if (kind.hoarding) line = std::make_shared<HoardingLine>(line);
    return {line,
            [peer](const std::string& s) {
                ASSERT_EQ(::write(peer->fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
            },
            [peer] {
                char buffer[256];
                for (ssize_t n; (n = recv(peer->fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                    peer->sent.append(buffer, static_cast<std::size_t>(n));
                return peer->sent;
            }};
}

// Read as the driver reads its ring: with interrupts disabled, so no handler runs meanwhile.
bool ring_has(std::size_t count)
{
    const ecla::UartPort& p = uart_port(1);
    pc::disable();
    const std::size_t held = (p.rx_head + p.rx_size - p.rx_tail) % p.rx_size;
    pc::enable();
    return held >= count;
}

std::string take_ring(std::size_t count)
{
    std::string got;
    for (std::size_t i = 0; i < count; ++i) got.push_back(static_cast<char>(ecla::uart_get(1)));
    return got;
}

// How the main line passes the time: halting (the machine's wait) or spinning without a wait.
void halting() { pc::wait_for_interrupt(); }
void spinning() { std::this_thread::yield(); }

// Wraps a line and notes the thread of every call made to it: writes apart from the rest, and
// how many writes ever ran at once.
class ThreadNotingLine final : public pc::Line {
public:
    explicit ThreadNotingLine(std::shared_ptr<pc::Line> inner) : m_inner(std::move(inner)) {}
    std::set<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads;
    }
    std::set<std::thread::id> writers()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_writers;
    }
    // The threads whose read() gave bytes.
    std::set<std::thread::id> readers()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_readers;
    }
    int most_writes_at_once()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_most_writing;
    }
    int most_reads_at_once()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_most_reading;
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_threads.clear();
        m_writers.clear();
        m_readers.clear();
    }
    void forget_readers()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_readers.clear();
    }
    std::size_t read(std::uint8_t* buffer, std::size_t max) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_threads.insert(std::this_thread::get_id());
            m_most_reading = std::max(m_most_reading, ++m_reading);
        }
        // Long enough for a second reader to show if the UART let one in.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const std::size_t got = m_inner->read(buffer, max);
        std::lock_guard<std::mutex> lock(m_lock);
        --m_reading;
        if (got > 0) m_readers.insert(std::this_thread::get_id());
        return got;
    }
    bool input_waiting() override { return note(), m_inner->input_waiting(); }
    void write(const std::uint8_t* data, std::size_t size) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_writers.insert(std::this_thread::get_id());
            m_most_writing = std::max(m_most_writing, ++m_writing);
        }
        // Long enough for a second writer to show if the UART let one in.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        m_inner->write(data, size);
        std::lock_guard<std::mutex> lock(m_lock);
        --m_writing;
    }
    void flush() override { note(), m_inner->flush(); }
    bool carrier() override { return note(), m_inner->carrier(); }
    void set_speed(std::uint32_t bits_per_second) override { note(), m_inner->set_speed(bits_per_second); }
    void set_dtr(bool on) override { note(), m_inner->set_dtr(on); }
    void set_rts(bool on) override { note(), m_inner->set_rts(on); }
    int poll_fd() const override { return m_inner->poll_fd(); }
    bool carrier_shows_on_poll_fd() const override { return m_inner->carrier_shows_on_poll_fd(); }
    bool input_held() override { return note(), m_inner->input_held(); }
    int output_fd() const override { return m_inner->output_fd(); }

private:
    void note()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_threads.insert(std::this_thread::get_id());
    }
    std::shared_ptr<pc::Line> m_inner;
    std::mutex m_lock;
    std::set<std::thread::id> m_threads, m_writers, m_readers;
    int m_writing = 0, m_most_writing = 0, m_reading = 0, m_most_reading = 0;
};

class UartOnLine : public ::testing::TestWithParam<LineKind> {
protected:
    UartOnLine() { pc.machine.plug_line(0, noting); }
    void run(const std::function<void()>& code)
    {
        EXPECT_EQ(pc.run_code([&] {
            ecla::uart_init();
            ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
            ecla::uart_set_line(1, 38400, 8, 'N', 1);
            code();
            ecla::uart_close(1);
        }),
                  testing_pc::RunEnd::returned());
    }

    CallerEnd caller = caller_end(GetParam());
    std::shared_ptr<ThreadNotingLine> noting = std::make_shared<ThreadNotingLine>(caller.line);
    testing_pc::TestPc pc;
};

// Keys reach the ring and the door's bytes reach the caller whether the main line waits or runs
// on without a wait, in which case the device thread steps in.
TEST_P(UartOnLine, KeysAndOutputMoveWhetherOrNotTheMainLineWaits)
{
    ASSERT_TRUE(caller.line);
    run([&] {
        using Pass = void (*)();
        for (const auto& [how, pass] : {std::pair<const char*, Pass>{"halting", halting}, {"spinning", spinning}}) {
            caller.type("key");
            ASSERT_TRUE(wait_until([] { return ring_has(3); }, pass)) << how;
            EXPECT_EQ(take_ring(3), "key") << how;
            const std::string before = caller.sent();
            for (char c : std::string("echo")) ecla::uart_put(1, static_cast<std::uint8_t>(c));
            ASSERT_TRUE(wait_until([&] { return caller.sent().size() >= before.size() + 4; }, pass)) << how;
            EXPECT_EQ(caller.sent(), before + "echo") << how;
        }
    });
}

// Once the program has used the UART, its line is read by one thread at a time. A socket's is
// the main line's while it sleeps in its waits (a key wakes it alone) and the device thread's when
// the main line runs on without a wait past its grace; a line without a descriptor is the device
// thread's alone, every call to its input side. The UART's bytes reach the line from one writer at
// a time, in order: from the main line as it waits, when the line has a descriptor with room (the
// echo needs no hand-off), and from the device thread otherwise. The main line halts with all the
// grace it may need, so that a slow machine does not hand its work to the device thread.
TEST_P(UartOnLine, TheClaimedLineIsReadAndWrittenByOneThreadAtATime)
{
    ASSERT_TRUE(caller.line);
    const bool socket = GetParam().socket;
    run([&] {
        using Pass = void (*)();
        pc::SerialHardware& serial = *pc::machine().hardware().serial_hardware();
        std::set<std::thread::id> halting_writers, halting_readers, spinning_readers;
        for (const Pass pass : {halting, spinning}) {
            serial.set_main_line_grace(pass == halting ? std::chrono::minutes(1) : std::chrono::milliseconds(1));
            // The main line has taken a socket's read side at a wait before the key comes; it
            // holds it as it spins on, until its grace is over.
            if (pass == halting && socket) {
                ASSERT_TRUE(wait_until([&] { return serial.read_by_main_line(0); }, halting));
            }
            // Plugging the line in looked at it from the main line, before any UART was used.
            if (pass == halting) noting->forget();
            else noting->forget_readers();
            caller.type("key");
            ASSERT_TRUE(wait_until([] { return ring_has(3); }, pass));
            EXPECT_EQ(take_ring(3), "key");
            const std::string before = caller.sent();
            const std::string message = "echo, and a line long enough to be sent in more than one write";
            for (char c : message) ecla::uart_put(1, static_cast<std::uint8_t>(c));
            ASSERT_TRUE(wait_until([&] { return caller.sent().size() >= before.size() + message.size(); }, pass));
            EXPECT_EQ(caller.sent(), before + message);
            if (pass == halting) {
                halting_writers = noting->writers();
                halting_readers = noting->readers();
            } else {
                spinning_readers = noting->readers();
                EXPECT_FALSE(serial.read_by_main_line(0)) << "a main line past its grace holds no read side";
            }
        }
        const std::thread::id main_line = std::this_thread::get_id();
        ASSERT_EQ(spinning_readers.size(), 1u);
        EXPECT_EQ(spinning_readers.count(main_line), 0u) << "the device thread reads for a main line that spins";
        if (socket) {
            EXPECT_EQ(halting_readers, std::set<std::thread::id>{main_line}) << "a halting main line reads the socket";
        } else {
            EXPECT_EQ(halting_readers, spinning_readers) << "the device thread alone reads a line without a descriptor";
            const std::set<std::thread::id> threads = noting->threads();
            EXPECT_EQ(threads.size(), 1u) << "one thread calls the line's input side once the UART is used";
            EXPECT_EQ(threads.count(main_line), 0u) << "and it is not the main line";
        }
        ecla::uart_set_line(1, 9600, 8, 'N', 1);
        ASSERT_TRUE(serial.finish_transmission(std::chrono::seconds(5)));
        EXPECT_EQ(noting->most_reads_at_once(), 1);
        EXPECT_EQ(noting->most_writes_at_once(), 1);
        EXPECT_EQ(halting_writers.count(main_line), socket ? 1u : 0u)
            << "the main line writes to a descriptor with room, and to nothing else";
    });
}

// Keys that come one at a time and a paste that comes at once reach a halting program whole and in
// order, whichever thread reads the line, and never faster than the line rate allows (a FIFO's
// worth after a pause, and the byte whose time has begun). The paste is longer than the ring and
// than what one look at the line takes, so the line holds some of it while the wire is full.
TEST_P(UartOnLine, KeysAndAPasteComeWholeAndAtTheLineRate)
{
    ASSERT_TRUE(caller.line);
    run([&] {
        constexpr std::uint32_t fifo = 64;
        ecla::uart_set_line(1, 115200, 8, 'N', 1);
        const auto byte_time = std::chrono::nanoseconds(86'806); // 10 bits at 115200 bit/s
        pc::SerialHardware& serial = *pc::machine().hardware().serial_hardware();
        serial.set_main_line_grace(std::chrono::minutes(1));
        const auto typed_at = std::chrono::steady_clock::now();
        std::uint32_t most_ahead = 0;
        const auto note_rate = [&] {
            const std::uint32_t arrived = serial.bytes_received(0);
            const auto allowed = static_cast<std::uint32_t>((std::chrono::steady_clock::now() - typed_at) / byte_time);
            if (arrived > allowed) most_ahead = std::max(most_ahead, arrived - allowed);
        };
        // Keys typed as the echo of the one before comes: more of them than a FIFO holds, so the
        // line rate holds some of them back.
        std::string keys;
        for (int i = 0; i < 3 * static_cast<int>(fifo); ++i) {
            const std::string key(1, static_cast<char>('a' + i % 26));
            caller.type(key);
            ASSERT_TRUE(wait_until([] { return ring_has(1); }, halting));
            keys += take_ring(1);
            note_rate();
        }
        std::string expected_keys;
        for (int i = 0; i < 3 * static_cast<int>(fifo); ++i) expected_keys.push_back(static_cast<char>('a' + i % 26));
        EXPECT_EQ(keys, expected_keys);
        std::string paste;
        for (int i = 0; i < 10000; ++i) paste.push_back(static_cast<char>(i * 7 + i / 256));
        caller.type(paste);
        const auto halt_noting_the_rate = [&] {
            halting();
            note_rate();
        };
        std::string got;
        while (got.size() < paste.size()) {
            const std::size_t part = std::min<std::size_t>(256, paste.size() - got.size());
            ASSERT_TRUE(wait_until([&] { return ring_has(part); }, halt_noting_the_rate))
                << got.size() << " bytes of the paste came";
            got += take_ring(part);
            // Now and then the program is busy elsewhere for a while, waiting for nothing: the
            // wire's bytes wait for it, and its handler takes them a FIFO's worth at a time.
            if (got.size() % 1024 != 0) continue;
            const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (std::chrono::steady_clock::now() < busy_until) {}
        }
        EXPECT_TRUE(got == paste);
        EXPECT_LE(most_ahead, fifo + 1) << "bytes ahead of the line rate";
    });
}

// The sysop's shell closes the port and opens it again: what the caller typed meanwhile, the
// byte the receiver took while the port was closed included, is all there afterwards.
TEST_P(UartOnLine, ReopeningKeepsWhatTheCallerTypedWhileThePortWasClosed)
{
    ASSERT_TRUE(caller.line);
    run([&] {
        ecla::uart_close(1);
        caller.type("abc");
        ASSERT_TRUE(
            wait_until([&] { return pc::machine().hardware().serial_hardware()->bytes_received(0) >= 1; }, spinning));
        ASSERT_TRUE(ecla::uart_open(1, 2048, 256));
        ASSERT_TRUE(wait_until([] { return ring_has(3); }, halting));
        EXPECT_EQ(take_ring(3), "abc");
    });
}

INSTANTIATE_TEST_SUITE_P(Lines, UartOnLine,
                         ::testing::Values(LineKind{"unpollable", false}, LineKind{"socket", true},
                                           LineKind{"hoarding_socket", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
