#include "host/console/console_commands.h"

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

#include "host/console/attach_client.h"
#include "host/console/console_protocol.h"
#include "host/console/console_socket.h"
#include "host/console/last_words_show.h"
#include "host/cp437.h"
#include "pc/program_name.h"
#include "pc/settings_table.h"

namespace host {

namespace {

// How long the doors may take to answer, all of them together: each answers at its next wait for
// input, and one that does not costs its own row only.
constexpr int answer_ms = 2000;

// A directory of console sockets a console trusts, and the user whose doors' sockets are in it.
struct RunDirectory {
    std::string path;
    uid_t owner = 0;
};

struct RunningDoor {
    pid_t pid = 0;
    std::string path;
    uid_t owner = 0;
    std::optional<DoorFacts> facts; // empty: the door did not answer
    std::string refusal;            // why it would not answer, when it said
};

// A line of the program on standard error: "ecla: text".
void say(const std::string& text) { std::fprintf(stderr, "%s\n", pc::program_line(text).c_str()); }

void say_skipped(const std::string& why) { say("skipped " + why); }

std::vector<std::string> directory_names(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Adds `path` when it is a directory `owner` (anyone, when nothing) keeps for console sockets;
// one line says why one that is there is not taken.
void add_trusted(std::vector<RunDirectory>& found, const std::string& path, std::optional<uid_t> owner)
{
    for (const RunDirectory& known : found)
        if (known.path == path) return;
    std::string why;
    if (const std::optional<uid_t> uid = trusted_directory_owner(path, owner, why)) found.push_back({path, *uid});
    else if (!why.empty()) say_skipped(why);
}

// Where the consoles of this user look: the user's own run directory; for root also every
// directory in it (one per user a service runs doors as) and, with no ECLA_RUN, the shared
// /run/ecla and every user's own run directory.
std::vector<RunDirectory> run_directories(const std::map<std::string, std::string>& env)
{
    std::vector<RunDirectory> found;
    const std::string own = console_run_directory(env);
    add_trusted(found, own, ::geteuid());
    if (::geteuid() != 0) return found;
    std::vector<std::string> shared{own};
    const std::string run_setting(pc::setting_name(pc::Setting::run));
    const auto setting = env.find(run_setting);
    const bool searching = setting == env.end() || setting->second.empty();
    if (searching) {
        add_trusted(found, "/run/ecla", 0);
        shared.push_back("/run/ecla");
    }
    // Another user's directory counts only inside one of root's that nobody else may write to.
    for (const std::string& parent : shared) {
        std::string why;
        if (!trusted_directory_owner(parent, 0, why)) continue;
        for (const std::string& name : directory_names(parent)) {
            const std::string path = parent + "/" + name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode) && !socket_pid(name))
                add_trusted(found, path, std::nullopt);
        }
    }
    if (!searching) return found;
    for (const std::string& name : directory_names("/run/user"))
        if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
            add_trusted(found, "/run/user/" + name + "/ecla", static_cast<uid_t>(std::stoul(name)));
    for (const std::string& name : directory_names("/tmp"))
        if (name.rfind("ecla-", 0) == 0 && name.size() > 5 && name.size() < 15 &&
            name.find_first_not_of("0123456789", 5) == std::string::npos)
            add_trusted(found, "/tmp/" + name, static_cast<uid_t>(std::stoul(name.substr(5))));
    return found;
}

// A connection to the door's socket that never waits: -1 when the door is gone (the socket with
// it, or nobody listens: a stale socket is removed) or is not the directory owner's (said).
int connect_now(const RunningDoor& door, std::string& refusal, bool& gone)
{
    gone = false;
    struct stat info {};
    if (::lstat(door.path.c_str(), &info) != 0) {
        gone = true;
        return -1;
    }
    if (!S_ISSOCK(info.st_mode)) {
        say_skipped(door.path + ": no socket (made by " + user_text(info.st_uid) + ")");
        gone = true;
        return -1;
    }
    // Another user's socket is not even connected to.
    if (info.st_uid != door.owner) {
        say_skipped(door.path + ": made by " + user_text(info.st_uid) + ", not by the directory's owner " +
                    user_text(door.owner));
        gone = true;
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (door.path.size() >= sizeof address.sun_path) {
        refusal = "the path is too long for a socket";
        return -1;
    }
    std::memcpy(address.sun_path, door.path.c_str(), door.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        refusal = std::string("cannot open a socket: ") + std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED) {
            // Whatever became of its process id, a door's socket nobody listens on is stale.
            if (door.owner == ::geteuid()) remove_if_stale(door.path);
            gone = true;
        } else if (error != EAGAIN) {
            refusal = std::string("cannot connect: ") + std::strerror(error);
        }
        return -1; // EAGAIN: a door too busy to take even its connection does not answer
    }
    const std::optional<uid_t> peer = peer_uid(fd);
    if (!peer || *peer != door.owner) {
        say_skipped(door.path + ": served by " + (peer ? user_text(*peer) : std::string("an unknown user")) +
                    ", not by the directory's owner " + user_text(door.owner));
        ::close(fd);
        gone = true;
        return -1;
    }
    return fd;
}

std::vector<RunningDoor> find_doors(const std::vector<RunDirectory>& directories)
{
    std::vector<RunningDoor> doors;
    for (const RunDirectory& directory : directories) {
        // Stale sockets go only from this user's own directories: another user's directory is
        // that user's to tidy, and root removes nothing in it.
        if (directory.owner == ::geteuid()) remove_stale_sockets(directory.path);
        for (const std::string& name : directory_names(directory.path))
            if (const auto pid = socket_pid(name))
                doors.push_back({*pid, directory.path + "/" + name, directory.owner, std::nullopt, {}});
    }
    std::sort(doors.begin(), doors.end(), [](const RunningDoor& a, const RunningDoor& b) { return a.pid < b.pid; });
    // Every door is asked at once and read as it answers, within one deadline for all.
    struct Asking {
        std::size_t door;
        int fd;
        ConsoleReader reader{ConsoleReader::Side::console};
    };
    std::vector<Asking> asking;
    std::vector<bool> gone(doors.size(), false);
    const std::string query = encode_message(ConsoleMessage::query);
    for (std::size_t i = 0; i < doors.size(); ++i) {
        bool ended = false;
        const int fd = connect_now(doors[i], doors[i].refusal, ended);
        gone[i] = ended;
        if (fd < 0) continue;
        if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
            ::close(fd);
            gone[i] = true; // gone since it was connected
            continue;
        }
        asking.push_back({i, fd});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms);
    while (!asking.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        std::vector<pollfd> fds;
        for (const Asking& a : asking) fds.push_back({a.fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        std::vector<bool> done(asking.size(), false);
        for (std::size_t k = 0; k < asking.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            RunningDoor& door = doors[asking[k].door];
            char buffer[1024];
            const ssize_t n = ::recv(asking[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            std::vector<ConsoleRecord> records;
            if (n > 0 && asking[k].reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), records) &&
                records.empty())
                continue;
            done[k] = true;
            if (records.empty()) {
                // Hung up (or reset) with no answer: the door ended since it was listed. A door
                // that broke the protocol stays listed as not answering.
                gone[asking[k].door] = n <= 0;
                continue;
            }
            const ConsoleRecord& answer = records.front();
            if (answer.type == ConsoleMessage::facts) door.facts = decode_facts(answer.payload);
            else if (answer.type == ConsoleMessage::refused) door.refusal = answer.payload;
        }
        for (std::size_t k = asking.size(); k-- > 0;)
            if (done[k]) {
                ::close(asking[k].fd);
                asking.erase(asking.begin() + static_cast<std::ptrdiff_t>(k));
            }
    }
    for (const Asking& a : asking) ::close(a.fd);
    std::vector<RunningDoor> listed;
    for (std::size_t i = 0; i < doors.size(); ++i)
        if (!gone[i]) listed.push_back(std::move(doors[i]));
    return listed;
}

std::string port_text(int port) { return port == 0 ? "local" : "COM" + std::to_string(port); }

std::string duration_text(std::int64_t seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

int list_nodes(const std::map<std::string, std::string>& env)
{
    const std::vector<RunningDoor> doors = find_doors(run_directories(env));
    if (doors.empty()) {
        std::printf("No door is running (%s).\n", console_run_directory(env).c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::printf("%-5s %-8s %-26s %-6s %-5s %-8s %s\n", "NODE", "PID", "CALLER", "LINE", "LEFT", "IN DOOR", "CONSOLE");
    for (const RunningDoor& door : doors) {
        if (!door.facts) {
            std::printf("%-5s %-8d %s\n", "?", static_cast<int>(door.pid),
                        door.refusal.empty() ? "(not answering)"
                                             : ("(" + cp437_text_to_utf8(door.refusal) + ")").c_str());
            continue;
        }
        const DoorFacts& f = *door.facts;
        const std::string node = f.node > 0 ? std::to_string(f.node) : "-";
        // Before its call, what the door is doing stands where its caller will.
        const std::string caller = !f.caller.empty()  ? cp437_text_to_utf8(f.caller)
                                   : !f.state.empty() ? cp437_text_to_utf8(f.state)
                                                      : "-";
        const std::string left = f.minutes_left ? std::to_string(*f.minutes_left) : "-";
        const std::string console = f.console_pid ? "attached (" + std::to_string(f.console_pid) + ")" : "-";
        std::printf("%-5s %-8d %-26s %-6s %-5s %-8s %s\n", node.c_str(), static_cast<int>(door.pid), caller.c_str(),
                    port_text(f.port).c_str(), left.c_str(), duration_text(f.seconds_in_door).c_str(), console.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int attach(const std::map<std::string, std::string>& env, const std::string& which)
{
    if (which.empty() || which.size() > 9 || which.find_first_not_of("0123456789") != std::string::npos) {
        say("--attach takes a node number or a door's process id, not \"" + which + "\"");
        return 2;
    }
    const long number = std::stol(which);
    const std::vector<RunDirectory> directories = run_directories(env);
    // A door's own socket, named by its process id, needs no question first.
    for (const RunDirectory& directory : directories) {
        const std::string by_pid = directory.path + "/" + std::to_string(number) + ".sock";
        struct stat info {};
        if (::lstat(by_pid.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return run_attached_console(by_pid, directory.owner);
    }
    std::vector<RunningDoor> doors = find_doors(directories);
    std::vector<const RunningDoor*> on_node;
    for (const RunningDoor& door : doors)
        if (door.facts && door.facts->node == number) on_node.push_back(&door);
    if (on_node.size() > 1) {
        say(std::to_string(on_node.size()) + " doors run as node " + std::to_string(number) +
            "; attach one by its process id:");
        for (const RunningDoor* door : on_node)
            say("  " + std::to_string(static_cast<int>(door->pid)) + "  " + cp437_text_to_utf8(door->facts->caller));
        return 1;
    }
    if (on_node.empty()) {
        say("no door runs as node or process " + which + " (see ecla --nodes)");
        return 1;
    }
    return run_attached_console(on_node.front()->path, on_node.front()->owner);
}

} // namespace

std::optional<int> run_console_command(const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& env)
{
    if (arguments.empty()) return std::nullopt;
    const std::string& command = arguments.front();
    if (command == "--nodes") {
        if (arguments.size() != 1) {
            say("--nodes takes no argument");
            return 2;
        }
        return list_nodes(env);
    }
    if (command == "--attach") {
        if (arguments.size() != 2) {
            say("usage: ecla --attach NODE|PID");
            return 2;
        }
        return attach(env, arguments[1]);
    }
    if (command == "--show") {
        bool bulletins = false;
        std::string directory = ".";
        bool directory_given = false;
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--bulletins" && !bulletins) {
                bulletins = true;
            } else if (!directory_given && arguments[i].rfind("--", 0) != 0) {
                directory = arguments[i];
                directory_given = true;
            } else {
                say("usage: ecla --show [--bulletins] [DIR]");
                return 2;
            }
        }
        return show_last_words(directory, bulletins, ::isatty(STDOUT_FILENO) == 1);
    }
    // The door's own parameters never start with "--": one that does is a mistyped option.
    if (command == "--help" || command == "--version") {
        say(command + " takes no argument");
        return 2;
    }
    if (command.rfind("--", 0) == 0 && command.size() > 2) {
        say("unknown option \"" + command + "\": the options are --nodes, --attach, --show, --help and --version");
        return 2;
    }
    return std::nullopt;
}

} // namespace host
