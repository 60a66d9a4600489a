#include "pc/machine/call_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "pc/dos/runtime_signals.h"
#include "pc/machine/machine.h"
#include "pc/node_files/own_links.h"
#include "pc/node_files/shared_files.h"
#include "pc/program_name.h"
#include "pc/settings_table.h"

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

// The kind of line an ECLA_COMn value names, without its address, with its protocol.
std::string setting_kind(const std::string& setting)
{
    std::string kind = setting.substr(0, setting.find_first_of(":,"));
    for (const char* option : {",telnet", ",raw"})
        if (setting.find(option) != std::string::npos) kind += option;
    return kind;
}

// The kind of line a call came in on: a handle the program took over names itself.
std::string line_kind(const Machine& m, int port)
{
    if (port < 1 || port > static_cast<int>(m.settings().com.size())) return "local";
    if (const std::string& label = m.lines().label(static_cast<std::size_t>(port - 1)); !label.empty()) return label;
    std::string kind = setting_kind(m.settings().com[static_cast<std::size_t>(port - 1)]);
    if (const Line* line = m.lines().line(static_cast<std::size_t>(port - 1)))
        if (const std::string note = line->terminal_note(); !note.empty()) kind += " terminal=" + note;
    return kind;
}

// What comes before a run's duration in its line: the node only when the run came as far as
// knowing it.
std::string log_head(const CallLogClock& started, int node, std::string_view caller, const std::string& line,
                     std::string_view how)
{
    return iso_time(started.wall) + (node != 0 ? " node=" + std::to_string(node) : std::string()) +
           " caller=" + quoted_field(caller) + " line=" + line + " end=" + quoted_field(how);
}

// The line of one run.
std::string log_line(const CallLogClock& started, std::chrono::steady_clock::time_point ended, int node,
                     std::string_view caller, const std::string& line, std::string_view how,
                     const std::string& said_field = {})
{
    const double seconds = std::chrono::duration<double>(ended - started.steady).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fs", seconds);
    return log_head(started, node, caller, line, how) + " duration=" + duration + said_field + "\n";
}

// Opens the log at `path` for appending: -1 with errno, and the refusal in words in `refusal` when
// it is not the sysop's. The log is reached through the links of this user and root only, a file
// reached without one is taken only when its owner is one its directory trusts (a file another user
// planted in its place is not), and the open never waits (a FIFO with nobody reading).
int open_log(const std::string& path, std::string& refusal)
{
    refusal.clear();
    LinkWalk walk;
    const int fd = open_through_own_links(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0644, walk);
    if (fd < 0 && !walk.refused.empty()) refusal = refused_link_text(walk);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (walk.target == std::filesystem::path(path) && !node_file_trusted(walk.target.parent_path(), st))) {
        refusal = std::string(S_ISFIFO(st.st_mode) ? "is a FIFO of " : "is a file of ") + owner_text(st) + ", not used";
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Appends `line` to the log at `path` in one write; the failure in words, or empty.
std::string append_line(const std::string& path, const std::string& line)
{
    std::string refusal;
    const int fd = open_log(path, refusal);
    if (fd < 0 && !refusal.empty()) return "ECLA_LOG: " + path + ": " + refusal;
    ssize_t written = -1;
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        do written = ::write(fd, line.data(), line.size());
        while (written < 0 && errno == EINTR);
        if (written < 0) error = errno;
        ::close(fd);
    }
    if (written == static_cast<ssize_t>(line.size())) return {};
    return "ECLA_LOG: " + path + ": " + (error != 0 ? std::strerror(error) : "short write");
}

std::string outcome(const Machine& m)
{
    if (!m.dos().program().call_outcome.empty()) return m.dos().program().call_outcome;
    if (m.dos().program().runtime_error != 0)
        return "run-time error " + std::to_string(m.dos().program().runtime_error);
    if (m.termination().requested()) return "terminated";
    return "ended";
}

// What the program wrote to standard error, as one last field (without the program's name):
// the log keeps it where standard error is nobody's to read, or the caller's own line.
std::string said_field(std::string_view text) { return text.empty() ? std::string{} : " said=" + quoted_field(text); }

std::string said_text(const Machine& m)
{
    const std::string prefix = program_line(m.dos().program().program_name, "");
    std::string text;
    for (const auto* lines : {&m.dos().program().standard_error_written, &m.dos().program().standard_error})
        for (std::string_view line : *lines) {
            if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
            if (!text.empty()) text += "; ";
            text += line;
        }
    return text;
}

std::string said(const Machine& m) { return said_field(said_text(m)); }

// The run whose line a processor fault would write, while one runs with a log.
std::optional<CallLogClock> g_fault_run;

} // namespace

std::string call_log_line(const Machine& m, const CallLogClock& started, std::chrono::steady_clock::time_point ended)
{
    const CallFacts& facts = m.dos().program().call_facts;
    return log_line(started, ended, facts.node, facts.caller, line_kind(m, facts.port), outcome(m), said(m));
}

void append_call_log(Machine& m, const CallLogClock& started)
{
    const std::string& path = m.settings().log;
    if (path.empty()) return;
    const std::string error = append_line(path, call_log_line(m, started, std::chrono::steady_clock::now()));
    if (!error.empty()) m.dos().write_standard_error(program_line(m.dos().program().program_name, error));
}

void set_fault_report_to_standard_error(bool allowed) { set_fault_standard_error(allowed); }

void prepare_fault_log(Machine& m, const CallLogClock& started)
{
    const std::string& path = m.settings().log;
    if (path.empty()) return;
    std::string refusal;
    const int fd = open_log(path, refusal);
    if (fd < 0) return; // said by the line at the run's end, when the log is tried again
    g_fault_run = started;
    set_fault_log(fd);
    refresh_fault_log(m);
}

void refresh_fault_log(const Machine& m)
{
    if (!g_fault_run) return;
    const CallFacts& facts = m.dos().program().call_facts;
    const std::string said = said_text(m);
    std::array<FaultLogLine, fault_errors.size()> lines;
    for (std::size_t kind = 0; kind < fault_errors.size(); ++kind) {
        const FaultError& error = fault_errors[kind];
        const std::string fault(error.text);
        lines[kind] = {log_head(*g_fault_run, facts.node, facts.caller, line_kind(m, facts.port),
                                "run-time error " + std::to_string(error.code)),
                       said_field(said.empty() ? fault : said + "; " + fault) + "\n"};
    }
    set_fault_log_lines(lines, g_fault_run->steady);
}

void close_fault_log()
{
    g_fault_run.reset();
    set_fault_log(-1);
}

std::string append_unstarted_call_log(const std::map<std::string, std::string>& environment,
                                      const CallLogClock& started, std::string_view how, std::string_view said)
{
    const auto log = environment.find(std::string(setting_name(Setting::log)));
    if (log == environment.end() || log->second.empty()) return {};
    const auto com1 = environment.find(setting_name(Setting::com, 1));
    const std::string line = com1 == environment.end() || com1->second.empty() || com1->second == "none"
                                 ? "local"
                                 : setting_kind(com1->second);
    return append_line(log->second,
                       log_line(started, std::chrono::steady_clock::now(), 0, "", line, how, said_field(said)));
}

} // namespace pc
