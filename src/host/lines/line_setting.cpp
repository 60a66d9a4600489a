/*
 * Turns the text of a line setting, such as "listen:2323,raw", into a LineSetting, or into an
 * error message and no value. The text is cut at its commas: the first part gives the kind and its
 * address, the rest are options laid over that kind's defaults. The kind has to be settled before
 * the options are read, because some options are refused for some kinds. Only the text is judged:
 * no device, socket or host name is tried here.
 */
#include "host/lines/line_setting.h"

#include <charconv>
#include <climits>
#include <vector>

namespace host {

namespace {

const char* const forms = "none, listen:[HOST:]PORT, connect:HOST:PORT, connect:PATH, stdio, fd:N, serial:PATH or pty";

// Takes decimal digits alone: a sign, a space or an empty text fails, and `out` is then left as it
// was.
template <typename Number>
bool parse_number(std::string_view text, Number max, Number& out)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The widest type holds the value until it has been compared with `max`, so port 65536 is
    // refused and does not wrap to 0. A number too long even for this type comes back as an error
    // from from_chars.
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > static_cast<unsigned long long>(max))
        return false;
    out = static_cast<Number>(value);
    return true;
}

// Always gives at least one part, so the caller may take front() even of an empty text. Empty
// parts are kept: "pty," gives "pty" and "", and the empty one is later refused as an option. The
// parts are views into `value` and must not outlive it.
std::vector<std::string_view> split_options(std::string_view value)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        parts.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// The host may be left out, which leaves out.host empty, and port 0 is accepted, unlike in a
// connect address.
bool parse_listen_address(std::string_view address, LineSetting& out)
{
    std::string_view host;
    std::string_view port = address;
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        // The size test comes before the index, so "[::1]" with nothing after the bracket is
        // refused without reading past the end. For "[::1]:23" the bracket closes at 4, the host
        // is the 3 characters from 1 and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        if (host.empty()) return false;
    } else if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    out.host = std::string(host);
    return parse_number<std::uint16_t>(port, 65535, out.port);
}

// HOST:PORT, IPv6 as [ADDR]:PORT; the host and a port from 1 up are both needed.
bool parse_connect_address(std::string_view address, LineSetting& out)
{
    std::string_view host;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // An IPv6 address needs its brackets, or its last group would read as the port.
        if (host.find(':') != std::string_view::npos) return false;
    }
    out.host = std::string(host);
    // The port is compared with 0 only after parse_number has filled it in.
    return !host.empty() && parse_number<std::uint16_t>(port, 65535, out.port) && out.port != 0;
}

} // namespace

bool handed_over_by_board(LineKind kind)
{
    switch (kind) {
    case LineKind::stdio:
    case LineKind::fd:
    case LineKind::connect: return true;
    case LineKind::none:
    case LineKind::listen:
    case LineKind::serial:
    case LineKind::pty: return false;
    }
    // Reached only by a value that is none of the enumerators; with no default label, a compiler
    // can warn when a new kind is not listed.
    return false;
}

// `error` is written only on failure.
std::optional<LineSetting> parse_line_setting(std::string_view value, std::string& error)
{
    const std::vector<std::string_view> parts = split_options(value);
    const std::string_view main = parts.front();
    // The first colon ends the kind, so the address keeps its own: "listen:[::1]:23" gives
    // "listen" and "[::1]:23".
    const std::size_t colon = main.find(':');
    const std::string_view kind = main.substr(0, colon);
    const bool has_argument = colon != std::string_view::npos;
    const std::string_view argument = has_argument ? main.substr(colon + 1) : std::string_view{};
    const std::string quoted = "\"" + std::string(value) + "\"";

    LineSetting out;
    if (kind == "none" || kind == "stdio" || kind == "pty") {
        if (has_argument) {
            error = "\"" + std::string(kind) + "\" takes no address, in " + quoted;
            return std::nullopt;
        }
        out.kind = kind == "none" ? LineKind::none : kind == "stdio" ? LineKind::stdio : LineKind::pty;
    } else if (kind == "listen") {
        out.kind = LineKind::listen;
        out.telnet = true;
        // A caller who dials in is asked what the terminal is unless the sysop says ",cp437".
        out.charset = Charset::utf8_if_terminal_says;
        if (!parse_listen_address(argument, out)) {
            error = "bad address in " + quoted + ": give listen:[HOST:]PORT with a port from 0 to 65535";
            return std::nullopt;
        }
    } else if (kind == "connect") {
        out.kind = LineKind::connect;
        // A slash anywhere makes it a path, tested first so that a path may hold colons. A socket
        // in the current directory needs "./name", as a bare name is read as an address and
        // refused.
        if (argument.find('/') != std::string_view::npos) {
            out.path = std::string(argument);
        } else if (!parse_connect_address(argument, out)) {
            error = "bad address in " + quoted +
                    ": give connect:HOST:PORT with a port from 1 to 65535, or connect:PATH of a Unix socket";
            return std::nullopt;
        }
    } else if (kind == "fd") {
        out.kind = LineKind::fd;
        if (!parse_number<int>(argument, INT_MAX, out.fd)) {
            error = "bad descriptor in " + quoted + ": give fd:N";
            return std::nullopt;
        }
    } else if (kind == "serial") {
        out.kind = LineKind::serial;
        out.path = std::string(argument);
        if (out.path.empty()) {
            error = "no device in " + quoted + ": give serial:PATH";
            return std::nullopt;
        }
    } else {
        error = "unknown line " + quoted + ": give " + forms;
        return std::nullopt;
    }

    // Options apply from left to right and the last one wins: "listen:2323,utf8,cp437" ends as
    // cp437.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view option = parts[i];
        if (option == "pace") {
            out.pace = true;
        } else if (option == "del") {
            out.del = true;
        } else if (option == "utf8") {
            out.charset = Charset::utf8;
        } else if (option == "utf8=auto") {
            out.charset = Charset::utf8_if_terminal_says;
        } else if (option == "cp437") {
            out.charset = Charset::cp437;
        } else if (option == "raw" && out.kind == LineKind::listen) {
            // Only a listening line starts out as telnet, so only there does "raw" have something
            // to turn off.
            out.telnet = false;
        } else if (option == "telnet" &&
                   (out.kind == LineKind::fd || out.kind == LineKind::stdio || out.kind == LineKind::connect)) {
            out.telnet = true;
        } else {
            error = "option \"" + std::string(option) + "\" does not apply to " + quoted;
            return std::nullopt;
        }
    }
    return out;
}

} // namespace host
