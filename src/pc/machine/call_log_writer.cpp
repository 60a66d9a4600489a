#include "pc/machine/call_log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pc/machine/machine.h"

namespace pc {

namespace {

// ISO 8601 local time with its offset from UTC: 2026-01-05T14:03:22+01:00.
std::string iso_time(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string out(text, n);
    if (out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

// The caller's name as one field: control codes and bytes above 7Eh as \xNN, a quote escaped.
std::string quoted_field(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The kind of line a call came in on: the ECLA_COMn value without its address, with its protocol.
std::string line_kind(const Machine& m, int port)
{
    if (port < 1 || port > static_cast<int>(m.settings().com.size())) return "local";
    if (const std::string& label = m.line_label(static_cast<std::size_t>(port - 1)); !label.empty()) return label;
    const std::string& setting = m.settings().com[static_cast<std::size_t>(port - 1)];
    std::string kind = setting.substr(0, setting.find_first_of(":,"));
    for (const char* option : {",telnet", ",raw"})
        if (setting.find(option) != std::string::npos) kind += option;
    return kind;
}

std::string outcome(const Machine& m)
{
    if (!m.program().call_outcome.empty()) return m.program().call_outcome;
    if (m.program().runtime_error != 0) return "run-time error " + std::to_string(m.program().runtime_error);
    if (m.termination_requested()) return "terminated";
    return "ended";
}

// What the program wrote to standard error, as one last field (without the program's name):
// the log keeps it where standard error is nobody's to read, or the caller's own line.
std::string said(const Machine& m)
{
    const std::string prefix = m.program().program_name + ": ";
    std::string text;
    for (std::string_view line : m.program().standard_error) {
        if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? std::string{} : " said=" + quoted_field(text);
}

} // namespace

std::string call_log_line(const Machine& m, const CallLogClock& started, std::chrono::steady_clock::time_point ended)
{
    const double seconds = std::chrono::duration<double>(ended - started.steady).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fs", seconds);
    return iso_time(started.wall) + " node=" + std::to_string(m.program().call_facts.node) +
           " caller=" + quoted_field(m.program().call_facts.caller) +
           " line=" + line_kind(m, m.program().call_facts.port) + " end=" + quoted_field(outcome(m)) +
           " duration=" + duration + said(m) + "\n";
}

void append_call_log(Machine& m, const CallLogClock& started)
{
    const std::string& path = m.settings().log;
    if (path.empty()) return;
    const std::string line = call_log_line(m, started, std::chrono::steady_clock::now());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ssize_t written = -1;
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        do written = ::write(fd, line.data(), line.size());
        while (written < 0 && errno == EINTR);
        if (written < 0) error = errno;
        ::close(fd);
    }
    if (written != static_cast<ssize_t>(line.size()))
        m.program().standard_error.push_back(m.program().program_name + ": ECLA_LOG: " + path + ": " +
                                             (error != 0 ? std::strerror(error) : "short write"));
}

} // namespace pc
