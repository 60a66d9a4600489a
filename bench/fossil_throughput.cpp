// Output throughput to a telnet caller on loopback: 1 MiB through the door's port interface on the
// FOSSIL back end (emulated INT 14h driver, telnet line, TCP socket), until the caller has received
// it all; the reference writes the same bytes straight to a loopback socket.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/open_line.h"
#include "pc/hardware/serial_hardware.h"
#include "pc/machine/machine.h"
#include "serial/port.h"
#include "serial/uart_driver.h"

namespace {

constexpr std::size_t payload_size = 1 << 20;
constexpr std::uint8_t marker = 0x01;

// Data bytes 02h-FBh: no FFh (which telnet doubles) and no marker.
std::vector<std::uint8_t> payload()
{
    std::vector<std::uint8_t> bytes(payload_size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(2 + i % 250);
    return bytes;
}

// A connected TCP pair on 127.0.0.1.
struct LoopbackPair {
    int sender = -1;
    int receiver = -1;

    LoopbackPair()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        receiver = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect on loopback");
        sender = accept(listener, nullptr, nullptr);
        close(listener);
        if (sender < 0) throw std::runtime_error("cannot accept on loopback");
    }
    ~LoopbackPair()
    {
        if (sender >= 0) close(sender);
        if (receiver >= 0) close(receiver);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// The caller's side: reads everything that arrives and counts it.
class Drain {
public:
    explicit Drain(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~Drain()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    std::uint64_t received() const { return m_received.load(std::memory_order_acquire); }
    std::uint8_t last_byte() const { return m_last.load(std::memory_order_acquire); }
    void wait_for_total(std::uint64_t total) const
    {
        while (received() < total) std::this_thread::yield();
    }

private:
    void run()
    {
        std::vector<std::uint8_t> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            m_last.store(buffer[static_cast<std::size_t>(n) - 1], std::memory_order_release);
            m_received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_acq_rel);
        }
    }

    int m_fd;
    std::atomic<std::uint64_t> m_received{0};
    std::atomic<std::uint8_t> m_last{0};
    std::thread m_thread;
};

void send_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// 1 MiB (or `bytes`) through the port interface to a telnet caller on loopback, on the back end
// that `open_port` selects; false from `open_port` skips the benchmark with `why`.
template <class OpenPort>
void port_to_telnet_caller(benchmark::State& state, const std::vector<std::uint8_t>& bytes, bool paced,
                           OpenPort open_port, const char* why)
{
    LoopbackPair pair;
    Drain caller(pair.receiver);
    std::string error;
    // The line owns the descriptor from here on.
    auto line = host::open_line("fd:" + std::to_string(pair.sender) + ",telnet", error);
    if (!line) {
        state.SkipWithError(("fd line: " + error).c_str());
        return;
    }
    pair.sender = -1;

    pc::MachineSettings settings;
    settings.screen = "none";
    pc::MachineConnections connections;
    connections.lines[0] = line;
    connections.paced[0] = paced;
    pc::MachinePtr built = pc::build_machine(settings, std::move(connections));
    pc::Machine& machine = *built;
    pc::MachineScope scope(machine);
    ecla::port_interface_init();
    if (!open_port(machine)) {
        state.SkipWithError(why);
        return;
    }
    // The opening negotiation goes out with the first data; after the marker only payload follows.
    ecla::port_send_byte(marker);
    ecla::port_flush_output();
    while (caller.last_byte() != marker) std::this_thread::yield();
    std::uint64_t expected = caller.received();

    for (auto _ : state) {
        for (const std::uint8_t b : bytes) ecla::port_send_byte(b);
        ecla::port_flush_output();
        expected += bytes.size();
        caller.wait_for_total(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
    // Start, eight data bits and a stop bit per byte.
    state.counters["bits_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * bytes.size() * 10), benchmark::Counter::kIsRate);
    ecla::port_close();
}

// Through the FOSSIL driver: unpaced, or paced at 19200 bit/s 8N1, where the figure to look at is
// the share of the line rate reached.
void fossil_to_telnet_caller(benchmark::State& state)
{
    const bool paced = state.range(0) != 0;
    constexpr std::uint16_t line_rate = 19200;
    std::vector<std::uint8_t> bytes = payload();
    if (paced) bytes.resize(line_rate / 10 * 2); // two seconds on the wire
    port_to_telnet_caller(
        state, bytes, paced,
        [](pc::Machine&) {
            ecla::port_use_fossil();
            ecla::port_select(1);
            ecla::port_set_speed(line_rate);
            return ecla::port_state.port_ready;
        },
        "the FOSSIL driver did not answer on COM1");
}

void socket_to_caller(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes = payload();
    LoopbackPair pair;
    Drain caller(pair.receiver);
    std::uint64_t expected = 0;
    for (auto _ : state) {
        send_all(pair.sender, bytes.data(), bytes.size());
        expected += bytes.size();
        caller.wait_for_total(expected);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

// The same through the door's own UART driver: unpaced (as fast as the emulated wire goes), or
// paced at 115200 bit/s 8N1, where the figure to look at is the share of the line rate reached.
void internal_to_telnet_caller(benchmark::State& state)
{
    const bool paced = state.range(0) != 0;
    constexpr std::int32_t line_rate = 115200;
    std::vector<std::uint8_t> bytes = payload();
    if (paced) bytes.resize(line_rate / 10 * 2); // two seconds on the wire
    port_to_telnet_caller(
        state, bytes, paced,
        [](pc::Machine&) {
            ecla::uart_init();
            ecla::port_use_internal();
            ecla::port_select(1);
            ecla::uart_set_line(1, line_rate, 8, 'N', 1);
            return ecla::port_state.port_ready;
        },
        "the UART driver did not open COM1");
}

} // namespace

BENCHMARK(internal_to_telnet_caller)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(fossil_to_telnet_caller)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(socket_to_caller)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
