#include "host/lines/telnet_core.h"

#include <cstddef>
#include <cstring>
#include <new>

#include <libtelnet.h>

namespace host {

namespace {

// What we agree to: echo, suppress-go-ahead and binary on our side; suppress-go-ahead and binary
// on the caller's. Every other option is refused.
const telnet_telopt_t options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// The same, and the caller's terminal type.
const telnet_telopt_t options_with_terminal_type[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

// A terminal type longer than this is cut.
constexpr std::size_t terminal_type_limit = 64;

} // namespace

TelnetCore::TelnetCore(bool ask_terminal_type, bool negotiate) : m_ask_terminal_type(ask_terminal_type && negotiate)
{
    m_telnet = telnet_init(m_ask_terminal_type ? options_with_terminal_type : options, &TelnetCore::on_event, 0, this);
    if (!m_telnet) throw std::bad_alloc();
    if (!negotiate) return;
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    if (ask_terminal_type) telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_TTYPE);
}

TelnetCore::~TelnetCore() { telnet_free(m_telnet); }

void TelnetCore::receive(const std::uint8_t* bytes, std::size_t size, std::string& typed)
{
    if (m_ended || size == 0) return;
    m_typed = &typed;
    if (m_ask_terminal_type && !m_terminal_type) notice_refusal(bytes, size);
    telnet_recv(m_telnet, reinterpret_cast<const char*>(bytes), size);
    m_typed = nullptr;
}

void TelnetCore::send(const std::uint8_t* data, std::size_t size)
{
    if (m_ended || size == 0) return;
    telnet_send(m_telnet, reinterpret_cast<const char*>(data), size);
}

std::string TelnetCore::take_output()
{
    std::string out;
    out.swap(m_output);
    return out;
}

void TelnetCore::on_event(telnet_t*, telnet_event_t* event, void* self)
{
    static_cast<TelnetCore*>(self)->handle(*event);
}

void TelnetCore::handle(telnet_event_t& event)
{
    switch (event.type) {
    case TELNET_EV_DATA:
        if (!m_ended && m_typed) take_data(event.data.buffer, event.data.size);
        break;
    case TELNET_EV_SEND:
        if (!m_ended) m_output.append(event.data.buffer, event.data.size);
        break;
    case TELNET_EV_WARNING:
        // libtelnet 0.21 gives up a subnegotiation its buffer cannot hold (too long, or out of
        // memory) with only a warning from _buffer_byte, and then passes the rest of it on as
        // data; the error code is not filled in, so the function is what tells. No byte of a
        // subnegotiation may reach the door as typed input: the call ends here.
        if (event.error.func && std::strcmp(event.error.func, "_buffer_byte") == 0) m_ended = true;
        break;
    case TELNET_EV_WILL:
        if (m_ask_terminal_type && event.neg.telopt == TELNET_TELOPT_TTYPE && !m_terminal_type)
            telnet_ttype_send(m_telnet);
        break;
    case TELNET_EV_TTYPE:
        if (m_ask_terminal_type && event.ttype.cmd == TELNET_TTYPE_IS && !m_terminal_type)
            m_terminal_type = std::string(event.ttype.name ? event.ttype.name : "").substr(0, terminal_type_limit);
        break;
    case TELNET_EV_ERROR: m_ended = true; break;
    case TELNET_EV_COMPRESS:
        // We never offer COMPRESS2, and a caller has no business compressing its input to us;
        // libtelnet would start inflating whatever follows.
        if (event.compress.state) m_ended = true;
        break;
    default: break;
    }
}

void TelnetCore::notice_refusal(const std::uint8_t* bytes, std::size_t size)
{
    // libtelnet 0.21 reports no event for a WONT that answers our DO, so the refusal is read here.
    for (std::size_t i = 0; i < size && !m_terminal_type; ++i) {
        const std::uint8_t b = bytes[i];
        if (m_refusal_seen == 2) {
            if (b == TELNET_TELOPT_TTYPE) m_terminal_type = "";
            m_refusal_seen = 0;
        } else if (m_refusal_seen == 1) {
            m_refusal_seen = b == TELNET_WONT ? 2 : 0;
        } else if (b == TELNET_IAC) {
            m_refusal_seen = 1;
        }
    }
}

void TelnetCore::take_data(const char* data, std::size_t size) { m_typed->append(data, size); }

} // namespace host
