#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct telnet_t;
union telnet_event_t;

namespace host {

// The telnet protocol of one connection, without any I/O: bytes from the peer go in, the caller's
// typed bytes and the bytes to put on the wire come out. Not thread-safe.
class TelnetCore {
public:
    // Queues the opening negotiation: WILL ECHO, WILL/DO SUPPRESS-GO-AHEAD, WILL/DO BINARY, and with
    // `ask_terminal_type` DO TERMINAL-TYPE (a client that agrees is asked for its type). Without
    // `negotiate` (a connection someone else has negotiated already) nothing is queued: the
    // peer's own requests are still answered and its protocol bytes stripped.
    explicit TelnetCore(bool ask_terminal_type = false, bool negotiate = true);
    ~TelnetCore();
    TelnetCore(const TelnetCore&) = delete;
    TelnetCore& operator=(const TelnetCore&) = delete;

    // Takes bytes received from the peer and appends what the caller typed to `typed`, with every
    // protocol sequence removed; Enter comes as the terminal sent it (CR LF, CR NUL or CR), to be
    // folded with every other line kind's in the caller's translation. Appends at most `size`
    // bytes; after the call has ended nothing more.
    void receive(const std::uint8_t* bytes, std::size_t size, std::string& typed);
    // Queues `size` data bytes for the peer, a data FFh doubled.
    void send(const std::uint8_t* data, std::size_t size);

    // Bytes waiting to go on the wire, in order: negotiation answers and queued data.
    const std::string& output() const { return m_output; }
    // Hands the waiting bytes over and forgets them.
    std::string take_output();

    // True once the peer abused the protocol so that the call must end (an over-long
    // subnegotiation, compression switched on from the caller's side, a fatal parser error).
    bool ended() const { return m_ended; }

    // The terminal type the client reported ("" when it refused to), nothing before its answer.
    const std::optional<std::string>& terminal_type() const { return m_terminal_type; }

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void handle(telnet_event_t& event);
    void take_data(const char* data, std::size_t size);
    void notice_refusal(const std::uint8_t* bytes, std::size_t size);

    telnet_t* m_telnet = nullptr;
    std::string m_output;
    std::string* m_typed = nullptr; // where data goes during receive()
    bool m_ended = false;
    bool m_ask_terminal_type = false;
    std::optional<std::string> m_terminal_type;
    int m_refusal_seen = 0; // of IAC WONT TERMINAL-TYPE, how many bytes have come
};

} // namespace host
