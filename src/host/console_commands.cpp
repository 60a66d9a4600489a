/*
 * Runs the sysop's own command-line options and gives an exit code, or gives nothing when the
 * arguments belong to the door itself. run_console_command checks the first argument and passes
 * the work to list_nodes, attach or show_last_words. The first two share find_doors, which turns
 * the sockets in the run directory into a list of doors with whatever facts each one reports.
 * attach asks for that list only when no socket is named after the number it was given. In the
 * commands handled here, 2 means a mistake in the command line and 1 a failure while carrying it
 * out.
 */
#include "host/console_commands.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/attach_client.h"
#include "host/console_protocol.h"
#include "host/console_socket.h"
#include "host/cp437.h"
#include "host/last_words_show.h"

namespace host {

namespace {

// How long a door may take to answer: it answers at its next wait for input.
constexpr int answer_ms = 2000;

// One socket found in the run directory. When `facts` and `refusal` are both empty the door gave
// no usable answer, and list_nodes prints "(not answering)".
struct RunningDoor {
    pid_t pid = 0;
    // Emptied by find_doors to mark a door whose stale socket was removed; such an entry never
    // leaves that function.
    std::string path;
    std::optional<DoorFacts> facts; // empty: the door did not answer
    std::string refusal;            // why it would not answer, when it said
};

// Reads the whole directory and closes it before connecting to anything. The doors are then asked
// one after another, so the waits add up: three silent doors can cost about 3 x 2000 ms.
std::vector<RunningDoor> find_doors(const std::string& directory, std::string& error)
{
    std::vector<RunningDoor> doors;
    remove_stale_sockets(directory);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        // A run directory that does not exist leaves `error` empty: list_nodes then reports that
        // no door is running and exits with 0, not 1.
        if (errno != ENOENT) error = "cannot read " + directory + ": " + std::strerror(errno);
        return doors;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Entries whose name gives no process id, such as "." and "..", are passed over.
        const auto pid = socket_pid(entry->d_name);
        if (pid) doors.push_back({*pid, directory + "/" + entry->d_name, std::nullopt, {}});
    }
    ::closedir(dir);
    std::sort(doors.begin(), doors.end(), [](const RunningDoor& a, const RunningDoor& b) { return a.pid < b.pid; });
    for (RunningDoor& door : doors) {
        std::string reason;
        const int fd = connect_console(door.path, reason);
        if (fd < 0) {
            // Whatever became of its process id, a door's socket nobody listens on is stale.
            if (remove_if_stale(door.path)) door.path.clear();
            // Kept for a door that cannot be reached but whose socket stays, so that the list can
            // say why.
            door.refusal = reason;
            continue;
        }
        // The result of the send is ignored because a door that has gone shows up as a missing
        // answer below. MSG_NOSIGNAL matters: without it, a peer that closed early would end this
        // program with SIGPIPE.
        const std::string query = encode_message(ConsoleMessage::query);
        (void)!::send(fd, query.data(), query.size(), MSG_NOSIGNAL);
        std::optional<ConsoleRecord> answer = read_answer(fd, answer_ms);
        ::close(fd);
        // A record of any other type, or none in time, leaves both fields empty.
        if (answer && answer->type == ConsoleMessage::facts) door.facts = decode_facts(answer->payload);
        else if (answer && answer->type == ConsoleMessage::refused) door.refusal = answer->payload;
    }
    // Done after the loop, since erasing inside it would invalidate the iteration over `doors`.
    std::erase_if(doors, [](const RunningDoor& door) { return door.path.empty(); });
    return doors;
}

std::string port_text(int port) { return port == 0 ? "local" : "COM" + std::to_string(port); }

// Minutes and seconds, with no hours: 3725 seconds gives "62:05".
std::string duration_text(std::int64_t seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

int list_nodes(const std::string& directory)
{
    std::string error;
    const std::vector<RunningDoor> doors = find_doors(directory, error);
    if (!error.empty()) {
        std::fprintf(stderr, "ecla: %s\n", error.c_str());
        return 1;
    }
    if (doors.empty()) {
        std::printf("No door is running (%s).\n", directory.c_str());
        return 0;
    }
    std::printf("%-5s %-8s %-26s %-6s %-5s %-8s %s\n", "NODE", "PID", "CALLER", "LINE", "LEFT", "IN DOOR", "CONSOLE");
    for (const RunningDoor& door : doors) {
        if (!door.facts) {
            // The refusal is the door's text, so it is converted like a caller's name: control
            // codes become "?" and cannot act on the sysop's terminal.
            std::printf("%-5s %-8d %s\n", "?", static_cast<int>(door.pid),
                        door.refusal.empty() ? "(not answering)"
                                             : ("(" + cp437_text_to_utf8(door.refusal) + ")").c_str());
            continue;
        }
        const DoorFacts& f = *door.facts;
        const std::string node = f.node > 0 ? std::to_string(f.node) : "-";
        const std::string caller = f.caller.empty() ? "-" : cp437_text_to_utf8(f.caller);
        const std::string left = f.minutes_left ? std::to_string(*f.minutes_left) : "-";
        const std::string console = f.console_pid ? "attached (" + std::to_string(f.console_pid) + ")" : "-";
        std::printf("%-5s %-8d %-26s %-6s %-5s %-8s %s\n", node.c_str(), static_cast<int>(door.pid), caller.c_str(),
                    port_text(f.port).c_str(), left.c_str(), duration_text(f.seconds_in_door).c_str(), console.c_str());
    }
    // Output is buffered, so a failed write, for example to a full disk, may show only here.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int attach(const std::string& directory, const std::string& which)
{
    // Nine digits at most keep the number within 999999999, which fits even a 32-bit long, so
    // std::stol cannot throw. Allowing digits only also keeps "/" and "." out of the socket path
    // built below.
    if (which.empty() || which.size() > 9 || which.find_first_not_of("0123456789") != std::string::npos) {
        std::fprintf(stderr, "ecla: --attach takes a node number or a door's process id, not \"%s\"\n", which.c_str());
        return 2;
    }
    const long number = std::stol(which);
    // A door's own socket, named by its process id, needs no question first (nor a directory the
    // sysop may list).
    const std::string by_pid = directory + "/" + which + ".sock";
    struct stat info {};
    // A process id wins over a node number: with a socket 12.sock present, "12" attaches to that
    // one even if another door runs as node 12.
    if (::stat(by_pid.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return run_attached_console(by_pid);
    std::string error;
    std::vector<RunningDoor> doors = find_doors(directory, error);
    if (!error.empty()) {
        std::fprintf(stderr, "ecla: %s\n", error.c_str());
        return 1;
    }
    // These point into `doors`, which must not be changed while they are in use. A door that gave
    // no facts has no known node and can be attached only by its process id.
    std::vector<const RunningDoor*> on_node;
    for (const RunningDoor& door : doors)
        if (door.facts && door.facts->node == number) on_node.push_back(&door);
    if (on_node.size() > 1) {
        std::fprintf(stderr, "ecla: %zu doors run as node %ld; attach one by its process id:\n", on_node.size(),
                     number);
        for (const RunningDoor* door : on_node)
            std::fprintf(stderr, "ecla:   %d  %s\n", static_cast<int>(door->pid),
                         cp437_text_to_utf8(door->facts->caller).c_str());
        return 1;
    }
    if (on_node.empty()) {
        std::fprintf(stderr, "ecla: no door runs as node or process %s (see ecla --nodes)\n", which.c_str());
        return 1;
    }
    return run_attached_console(on_node.front()->path);
}

} // namespace

std::optional<int> run_console_command(const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env)
{
    if (arguments.empty()) return std::nullopt;
    const std::string& command = arguments.front();
    if (command == "--nodes") {
        if (arguments.size() != 1) {
            std::fprintf(stderr, "ecla: --nodes takes no argument\n");
            return 2;
        }
        return list_nodes(console_run_directory(env));
    }
    if (command == "--attach") {
        if (arguments.size() != 2) {
            std::fprintf(stderr, "ecla: usage: ecla --attach NODE|PID\n");
            return 2;
        }
        return attach(console_run_directory(env), arguments[1]);
    }
    if (command == "--show") {
        bool bulletins = false;
        std::string directory = ".";
        bool directory_given = false;
        // The two arguments may come in either order, each at most once. A second "--bulletins"
        // fails both tests and ends in the usage message, as does a directory starting with "--"
        // (written as "./--name" it is accepted).
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--bulletins" && !bulletins) {
                bulletins = true;
            } else if (!directory_given && arguments[i].rfind("--", 0) != 0) {
                directory = arguments[i];
                directory_given = true;
            } else {
                std::fprintf(stderr, "ecla: usage: ecla --show [--bulletins] [DIR]\n");
                return 2;
            }
        }
        // Only a terminal gets the colour file; output sent to a file or a pipe gets the plain
        // one.
        return show_last_words(directory, bulletins, ::isatty(STDOUT_FILENO) == 1);
    }
    // The door's own parameters never start with "--": one that does is a mistyped option.
    if (command == "--help" || command == "--version") {
        std::fprintf(stderr, "ecla: %s takes no argument\n", command.c_str());
        return 2;
    }
    // A bare "--" is let through to the door as a parameter.
    if (command.rfind("--", 0) == 0 && command.size() > 2) {
        std::fprintf(stderr,
                     "ecla: unknown option \"%s\": the options are --nodes, --attach, --show, --help and --version\n",
                     command.c_str());
        return 2;
    }
    return std::nullopt;
}

} // namespace host
