/*
 * Keeps a door's console socket: it prepares and checks the directory, clears sockets left by
 * processes that have gone, and serves peers that connect to the door's own socket. A single epoll
 * set holds the listener, the peers and the local keyboard, and read_keys polls it without
 * blocking. New peers wait in m_pending until a query is answered or an attach moves them into
 * m_console. Output is queued in the peer by send and written by flush, and a peer whose serve or
 * flush fails is dropped. Around a shell the order is prepare_shell, suspend, then resume, with
 * the console's answers arriving through read_keys in between.
 */
#include "host/console/console_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "pc/settings_table.h"

namespace host {

namespace {

// Peers that have connected but neither attached nor been answered; with four waiting, a fifth
// connection pushes out the first in the list.
constexpr std::size_t max_pending = 4;
// A console that lets this much pile up has stopped reading: it is dropped.
constexpr std::size_t max_output = std::size_t{1} << 20;
// Fills in a Unix socket address, or returns false when the path does not fit with its closing
// zero. On Linux sun_path has 108 bytes, so a path of 107 characters is taken and one of 108 is
// refused rather than cut short, which would name another file.
bool fill_address(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a console of this process's user may attach: the same user, or root.
bool trusted_peer(int fd)
{
    // The kernel recorded these credentials when the peer connected, so the peer cannot choose
    // them in a message. When they cannot be read, the peer counts as a stranger.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

// True when the console is of this process's own user: only such a console's terminal is taken for
// a shell (another user's, root's included, would be this user's to keep).
bool own_users_peer(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

} // namespace

// Takes the first source that gives a value, and a variable that is set but empty counts as unset.
// The environment comes in as a map, so the result depends only on that map and the effective user
// id.
std::string console_run_directory(const std::map<std::string, std::string>& env)
{
    const std::string run_setting(pc::setting_name(pc::Setting::run));
    if (const auto it = env.find(run_setting); it != env.end() && !it->second.empty()) return it->second;
    if (const auto it = env.find("XDG_RUNTIME_DIR"); it != env.end() && !it->second.empty())
        return it->second + "/ecla";
    if (::geteuid() == 0) return "/run/ecla";
    return "/tmp/ecla-" + std::to_string(::geteuid());
}

// Looks the user up with the reentrant call, whose strings live in the local buffer, so the name
// is copied into the result before the buffer goes. A lookup can succeed and still find nobody,
// which is why found is tested as well. Failure of either kind gives text such as "uid 1000".
std::string user_text(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

bool prepare_run_directory(const std::string& directory, std::string& error)
{
    // Root's shared directory holds the directories of the doors services run as other users.
    const mode_t mode = ::geteuid() == 0 && directory == "/run/ecla" ? 0755 : 0700;
    // A directory that exists already is no error here; whether it can be used is decided by the
    // checks on its descriptor below.
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
        error = "cannot create " + directory + ": " + std::strerror(errno);
        return false;
    }
    // Looked at and mended through one descriptor of the directory itself, never by its name again.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    // O_NOFOLLOW makes the open fail on a link in the last part of the path, so a link ends up
    // here with fd at -1.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        error = directory + " is not a directory (a link is not taken)";
        return false;
    }
    // Whoever owns the directory could replace a door's socket with one of their own: a directory
    // another user made first under this user's name is never used.
    bool ready = true;
    // Ownership is tested before the mode, so the mode is changed only on a directory that belongs
    // to this user.
    if (info.st_uid != ::geteuid()) {
        error = directory + " belongs to " + user_text(info.st_uid) + ", not to " + user_text(::geteuid());
        ready = false;
    } else if ((info.st_mode & 022) != 0 && ::fchmod(fd, info.st_mode & 0755) != 0) {
        error = "cannot take others' write access to " + directory + ": " + std::strerror(errno);
        ready = false;
    }
    ::close(fd);
    return ready;
}

// Only looks and changes nothing, unlike prepare_run_directory. The tests run from the kind of
// file to its owner to its mode, so the reason given is the first one that applies.
std::optional<uid_t> trusted_directory_owner(const std::string& directory, std::optional<uid_t> owner, std::string& why)
{
    why.clear();
    struct stat info {};
    // lstat looks at the name itself, so a link is reported as a link and not as the directory it
    // leads to. A missing directory leaves the reason empty, which lets the caller tell absence
    // from refusal.
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) why = "cannot look at " + directory + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) {
        why = directory + " is a link (made by " + user_text(info.st_uid) + ")";
        return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = directory + " is not a directory (made by " + user_text(info.st_uid) + ")";
        return std::nullopt;
    }
    if (owner && info.st_uid != *owner) {
        why = directory + " belongs to " + user_text(info.st_uid) + ", not to " + user_text(*owner);
        return std::nullopt;
    }
    if ((info.st_mode & 022) != 0) {
        why = directory + " (" + user_text(info.st_uid) + "'s) may be written to by others";
        return std::nullopt;
    }
    return info.st_uid;
}

// Accepts only decimal digits before the suffix: "4321.sock" gives 4321, while ".sock", "-5.sock"
// and "0.sock" give nothing.
std::optional<pid_t> socket_pid(const std::string& file_name)
{
    const std::string suffix = ".sock";
    if (file_name.size() <= suffix.size() || file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix))
        return std::nullopt;
    const std::string digits = file_name.substr(0, file_name.size() - suffix.size());
    // At most nine digits, so the largest number is 999999999, which std::stol and a 32-bit
    // process id can both hold; a longer name is refused before the conversion could throw.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long pid = std::stol(digits);
    // Zero must not get through: kill with process id 0 addresses the caller's whole process
    // group, not one process.
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

namespace {

// True only when the process is known to be gone. Signal 0 sends nothing and merely tests the id;
// an error other than ESRCH, such as EPERM for another user's process, means that it exists. When
// the state cannot be read, the process counts as alive, so its socket stays.
bool gone_process(pid_t pid)
{
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A killed door its parent has not reaped yet still has its process id.
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The process name stands in parentheses and may itself hold spaces and parentheses, so the
    // search is for the last one. In "4321 (a) b) Z 1" the state is the letter after the last
    // parenthesis and a space; Z marks a process that has ended and waits to be reaped.
    const char* end = read ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' && end[2] == 'Z';
}

} // namespace

// Tries a connection and removes the name only when it is refused. Other failures, such as missing
// permission, prove nothing about the listener and leave the file alone.
bool remove_if_stale(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    sockaddr_un address{};
    if (!fill_address(path, address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A door's socket only ever has this name while the door listens on it.
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    // The error was compared before the close above, which could have changed errno. True also
    // needs the unlink to succeed.
    return refused && ::unlink(path.c_str()) == 0;
}

// Takes off ".new" and leaves the rest to socket_pid, so "4321.sock.new" gives 4321 and "4321.new"
// gives nothing.
std::optional<pid_t> unready_socket_pid(const std::string& file_name)
{
    const std::string suffix = ".new";
    if (file_name.size() <= suffix.size() || file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix))
        return std::nullopt;
    return socket_pid(file_name.substr(0, file_name.size() - suffix.size()));
}

namespace {

// A "<pid>.sock.new" is a door's socket between its bind and its rename: one of a door that has
// gone (killed in between) is removed, a live one's never.
void remove_unready_socket_of_gone_door(const std::string& directory, const std::string& name)
{
    // The process id decides here, not a trial connection: a socket that is bound but does not
    // listen yet refuses connections too, so a live door in the middle of open would look gone.
    const auto pid = unready_socket_pid(name);
    if (!pid || !gone_process(*pid)) return;
    const std::string path = directory + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid())
        ::unlink(path.c_str());
}

} // namespace

// Goes through the directory once and offers each name to both checks. Their suffixes differ, so a
// name can match only one of them, and other files are passed over.
void remove_stale_sockets(const std::string& directory)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const auto pid = socket_pid(name);
        // Only the sockets of doors that have gone are tried: a live door is not woken for it.
        if (pid && gone_process(*pid)) remove_if_stale(directory + "/" + name);
        remove_unready_socket_of_gone_door(directory, name);
    }
    ::closedir(dir);
}

// Builds the object first and fills it step by step, so that on a failure its destructor closes
// whatever was opened. m_path also tells the destructor which name to remove; the failure paths
// clear it so that a name this object did not create is left alone.
std::unique_ptr<ConsoleSocket> ConsoleSocket::open(const std::string& directory, Summary summary, std::string& error)
{
    std::unique_ptr<ConsoleSocket> console(new ConsoleSocket);
    console->m_summary = std::move(summary);
    console->m_path = directory + "/" + std::to_string(::getpid()) + ".sock";
    sockaddr_un address{};
    if (!fill_address(console->m_path, address)) {
        error = console->m_path + ": the path is too long for a socket";
        console->m_path.clear();
        return nullptr;
    }
    console->m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    console->m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (console->m_listener < 0 || console->m_epoll < 0) {
        error = std::string("cannot open a socket: ") + std::strerror(errno);
        console->m_path.clear();
        return nullptr;
    }
    // Bound under a name of its own and given its real one once it listens, so that a refused
    // connection on a door's socket always means that door is gone.
    const std::string unready = console->m_path + ".new";
    sockaddr_un unready_address{};
    // The temporary name is four characters longer than the final one, so it can fail to fit
    // although the final path did.
    if (!fill_address(unready, unready_address)) {
        error = unready + ": the path is too long for a socket";
        console->m_path.clear();
        return nullptr;
    }
    ::unlink(unready.c_str()); // left by a process of the same id that was killed
    if (::bind(console->m_listener, reinterpret_cast<const sockaddr*>(&unready_address), sizeof unready_address) != 0) {
        error = "cannot listen on " + console->m_path + ": " + std::strerror(errno);
        console->m_path.clear();
        return nullptr;
    }
    // The mode is set before the socket listens, so no connection is accepted under a wider one.
    // The rename comes last and replaces a file that still has the final name, such as one left by
    // an earlier process with the same id.
    if (::chmod(unready.c_str(), 0600) != 0 || ::listen(console->m_listener, 8) != 0 ||
        ::rename(unready.c_str(), console->m_path.c_str()) != 0) {
        // The message is put together before the unlink below, which could overwrite errno.
        error = "cannot listen on " + console->m_path + ": " + std::strerror(errno);
        ::unlink(unready.c_str());
        console->m_path.clear();
        return nullptr;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // Each epoll entry carries its descriptor, and read_keys uses that number to tell the
    // listener, the console and the pending peers apart.
    event.data.fd = console->m_listener;
    ::epoll_ctl(console->m_epoll, EPOLL_CTL_ADD, console->m_listener, &event);
    return console;
}

void ConsoleSocket::set_local(std::unique_ptr<pc::Display> local)
{
    m_local = std::move(local);
    sync_local_fd();
}

// The peers go first, because drop still needs m_epoll to be open; it also erases the peer from
// m_pending, which is what ends the loop. The socket's name is removed before the listener is
// closed, so the name does not outlast the listening.
ConsoleSocket::~ConsoleSocket()
{
    drop_console();
    while (!m_pending.empty()) drop(*m_pending.front());
    if (!m_path.empty()) ::unlink(m_path.c_str());
    if (m_listener >= 0) ::close(m_listener);
    if (m_epoll >= 0) ::close(m_epoll);
    m_local.reset();
}

// Brings the epoll set in line with the local display's present input descriptor, with -1 for
// none. It is called after the steps that may change that descriptor: a new local display, a
// suspend, a resume and a read of the keys.
void ConsoleSocket::sync_local_fd()
{
    const int fd = m_local ? m_local->input_fd() : -1;
    if (fd == m_local_fd) return;
    if (m_local_fd >= 0) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_local_fd, nullptr);
    m_local_fd = fd;
    if (fd < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    // Recording -1 after a failed registration makes the next call see a difference and try again.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) m_local_fd = -1;
}

// Asks for EPOLLOUT only while output is waiting. A socket with room is ready for writing all the
// time, so asking without need would end each wait at once.
void ConsoleSocket::watch(Peer& peer)
{
    const bool want_output = !peer.output.empty();
    epoll_event event{};
    event.events = EPOLLIN | (want_output ? EPOLLOUT : 0u);
    event.data.fd = peer.fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, peer.fd, &event);
    peer.watching_output = want_output;
}

// Closes the peer's descriptors and destroys the Peer itself, whether it is the console or a
// pending one. The reference passed in is dead afterwards, so callers must not touch the peer
// again.
void ConsoleSocket::drop(Peer& peer)
{
    if (peer.fd >= 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, peer.fd, nullptr);
        ::close(peer.fd);
    }
    if (peer.terminal >= 0) ::close(peer.terminal);
    peer.fd = peer.terminal = -1;
    if (m_console.get() == &peer) {
        m_console.reset();
        return;
    }
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->get() == &peer) {
            m_pending.erase(it);
            return;
        }
}

void ConsoleSocket::drop_console()
{
    if (m_console) drop(*m_console);
}

// Only appends the encoded message to the peer's queue. Nothing leaves until flush is called, so
// several messages can go out in one write.
void ConsoleSocket::send(Peer& peer, ConsoleMessage type, std::string_view payload)
{
    peer.output += encode_message(type, payload);
}

// Sends nothing until a first frame has been presented. Changes can be encoded only against a
// screen of the same shape, so a new console or a new screen size gets the whole frame.
void ConsoleSocket::send_screen(Peer& peer)
{
    if (m_frame.cells.empty()) return;
    const bool same_shape = !peer.shown.cells.empty() && peer.shown.rows == m_frame.rows &&
                            peer.shown.columns == m_frame.columns && peer.shown.cells.size() == m_frame.cells.size();
    std::string changes;
    if (same_shape) changes = encode_changes(peer.shown, m_frame);
    // Changes are worth sending only while they take fewer bytes than the frame has cells: with
    // 2000 cells, 1999 bytes of changes are sent as such, and 2000 bytes bring the whole frame
    // instead.
    if (same_shape && changes.size() < m_frame.cells.size()) send(peer, ConsoleMessage::changes, changes);
    else send(peer, ConsoleMessage::frame, encode_frame(m_frame));
    // Noted when the frame is queued, not when it arrives. The stream keeps its order, so the next
    // changes reach the console after this frame.
    peer.shown = m_frame;
}

bool ConsoleSocket::flush(Peer& peer)
{
    while (!peer.output.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
        // would end the process by default. A write may take only part of the queue, and the loop
        // goes on with the rest.
        const ssize_t n = ::send(peer.fd, peer.output.data(), peer.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            peer.output.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    // Checked after writing, so only what the peer did not take counts: a queue above 1048576
    // bytes fails the flush, and the caller lets the peer go.
    if (peer.output.size() > max_output) return false;
    if (peer.watching_output != !peer.output.empty()) watch(peer);
    return true;
}

// Accepts until the non-blocking listener has no more to give. A Peer does not close its
// descriptor when destroyed, so the paths that give up before it joins m_pending close it
// themselves.
void ConsoleSocket::accept_peers(std::string& keys)
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto peer = std::make_unique<Peer>();
        peer->fd = fd;
        if (!trusted_peer(fd)) {
            send(*peer, ConsoleMessage::refused, "only the door's own user or root may attach");
            (void)flush(*peer);
            ::close(fd);
            continue;
        }
        // A crowd of connections that say nothing: the oldest makes room.
        if (m_pending.size() >= max_pending) drop(*m_pending.front());
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        // The peer has to be in m_pending before it is served, because an attach looks for it
        // there to make it the console.
        m_pending.push_back(std::move(peer));
        // What it sent with its connection is served now, not at the next wait.
        serve_pending(*m_pending.back(), keys);
    }
}

// Serves a peer that was pending on entry. An attach moves only the pointer that owns it, so the
// reference still holds afterwards and can be compared with m_console; the reply and the screen
// queued by the attach are then flushed here.
void ConsoleSocket::serve_pending(Peer& peer, std::string& keys)
{
    if (!serve(peer, false, keys)) {
        // An attached console that broke its stream goes, and so does an answered asker.
        drop(peer);
    } else if (m_console.get() == &peer && !flush(peer)) {
        drop_console();
    }
}

// Without a summary function the call's fields keep their defaults, while the running time and the
// console's process id, 0 for none, are still filled in.
std::string ConsoleSocket::facts_payload() const
{
    DoorFacts facts;
    if (m_summary) {
        const CallSummary summary = m_summary();
        facts.node = summary.node;
        facts.caller = summary.caller;
        facts.port = summary.port;
        facts.minutes_left = summary.minutes_left;
        facts.state = summary.state;
    }
    facts.seconds_in_door =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count();
    facts.console_pid = m_console ? static_cast<int>(m_console->pid) : 0;
    return encode_facts(facts);
}

// Acts on one record; false tells the caller to drop the peer, which covers a finished query as
// well as a message that does not fit the peer's state. Keys, for example, are taken only from the
// attached console, and a query or an attach only from a peer that is not attached.
bool ConsoleSocket::take_message(Peer& peer, const ConsoleRecord& record, bool attached, std::string& keys)
{
    switch (record.type) {
    case ConsoleMessage::keys:
        if (!attached) return false;
        keys += record.payload;
        return true;
    case ConsoleMessage::suspended:
        // An answer that comes after resume is accepted but changes nothing, since m_suspended is
        // false by then.
        if (m_suspended) m_suspend_answered = true;
        return attached;
    case ConsoleMessage::lent:     // the terminal, if any, came with it
    case ConsoleMessage::not_lent: // why not is the console's to show the sysop
        if (!attached) return false;
        m_lend_asked = false;
        return true;
    case ConsoleMessage::query:
        if (attached) return false;
        // Written out at once, because the false returned below has the peer closed and its queue
        // thrown away.
        send(peer, ConsoleMessage::facts, facts_payload());
        (void)flush(peer);
        return false; // answered: the asker hangs up
    case ConsoleMessage::attach: {
        if (attached) return false;
        if (m_console) {
            send(peer, ConsoleMessage::refused,
                 "a console is attached already (process " + std::to_string(m_console->pid) + ")");
            (void)flush(peer);
            return false;
        }
        std::uint32_t pid = 0;
        // The process id comes as four bytes, lowest first: 39 30 00 00 in hexadecimal is 0x3039,
        // or 12345. The mask below clears the top bit, so the id cannot turn negative.
        for (std::size_t i = 0; i < 4; ++i)
            pid |= std::uint32_t{static_cast<std::uint8_t>(record.payload[i])} << (8 * i);
        peer.pid = static_cast<pid_t>(pid & 0x7FFFFFFF);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
            if (it->get() == &peer) {
                // Ownership moves while the Peer stays at its address, so references held by the
                // callers remain good. The emptied slot is then erased.
                m_console = std::move(*it);
                m_pending.erase(it);
                break;
            }
        send(*m_console, ConsoleMessage::accepted);
        send_screen(*m_console);
        return true;
    }
    default: return false;
    }
}

// Makes at most 16 reads of up to 1024 bytes, or 16384 bytes in a call, so one busy peer cannot
// hold the door. What is left keeps the descriptor ready in epoll and is read on a later call.
bool ConsoleSocket::serve(Peer& peer, bool attached, std::string& keys)
{
    for (int reads = 0; reads < 16; ++reads) {
        char buffer[1024];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec io{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(peer.fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // Descriptors passed along: only the terminal the attached console lends when asked is kept.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The number of descriptors follows from the length without its header: with a header
            // of 16 bytes, a length of 24 holds two descriptors of 4 bytes.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // Looked at before the records of the same read, because the "lent" record ends
                // lending(), after which the terminal would be closed instead of kept. A second
                // terminal is closed too, since one is held already.
                if (attached && lending() && peer.terminal < 0 && ::isatty(fd) && own_users_peer(peer.fd))
                    peer.terminal = fd;
                else ::close(fd);
            }
        }
        if (n <= 0) return false;
        std::vector<ConsoleRecord> records;
        if (!peer.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), records)) return false;
        for (const ConsoleRecord& record : records) {
            // Records are handled in order, so keys from records before a failing one have already
            // been added.
            if (!take_message(peer, record, attached, keys)) return false;
            // An attach moves the peer: what follows is read as the console's.
            if (!attached && m_console.get() == &peer) attached = true;
        }
    }
    return true;
}

// Reads the local keyboard first and then what epoll reports, and notes which side typed last;
// when both typed, the console counts. prepare_shell uses that to choose the shell's terminal.
void ConsoleSocket::read_keys(std::string& keys)
{
    const std::size_t before = keys.size();
    if (m_local) m_local->read_keys(keys);
    if (keys.size() > before) m_last_key_from_console = false;
    // With no local display and no peers, the socket is looked at only if its descriptor was
    // handed out for a wait since the last look. The exchange clears that mark, so further reads
    // cost no system call until the next wait.
    if (!m_local && !m_console && m_pending.empty() && !std::exchange(m_waited, false)) return;
    const std::size_t local_end = keys.size();
    epoll_event events[8];
    // A timeout of 0 only collects what is ready; the waiting itself is done by whoever took the
    // descriptor from input_fd.
    const int ready = ::epoll_wait(m_epoll, events, 8, 0);
    for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_listener) {
            accept_peers(keys);
        } else if (m_console && fd == m_console->fd) {
            // The flush also serves the case where the console became writable again and has a
            // queue left over.
            if (!serve(*m_console, true, keys) || !flush(*m_console)) drop_console();
        } else {
            // The local keyboard's descriptor matches no peer and falls through, its keys having
            // been read above. The loop must stop after serving a match, because serve_pending may
            // have erased an entry from the list being walked.
            for (const auto& pending : m_pending) {
                if (pending->fd != fd) continue;
                serve_pending(*pending, keys);
                break;
            }
        }
    }
    if (keys.size() > local_end) m_last_key_from_console = true;
    sync_local_fd();
}

void ConsoleSocket::serve_waiting()
{
    std::string dropped;
    // Set by hand because no wait has asked for the descriptor here; otherwise read_keys could
    // return before looking at the socket.
    m_waited = true;
    read_keys(dropped);
}

void ConsoleSocket::present(const pc::Frame& frame)
{
    if (m_local) m_local->present(frame);
    // Kept even when no console can be sent it now: a console that attaches later, or one that
    // resumes after a shell, gets this frame.
    m_frame = frame;
    if (!m_console || m_suspended) return;
    send_screen(*m_console);
    if (!flush(*m_console)) drop_console();
}

void ConsoleSocket::beep()
{
    if (m_local) m_local->beep();
    if (!m_console) return;
    send(*m_console, ConsoleMessage::beep);
    if (!flush(*m_console)) drop_console();
}

// The descriptor stays the Peer's own and is closed by resume or drop, so the caller must not
// close it. A shell meant for the console does not fall back to the local screen when no terminal
// was lent.
std::optional<int> ConsoleSocket::shell_terminal() const
{
    if (m_shell_on_console) {
        if (m_console && m_console->terminal >= 0) return m_console->terminal;
        return std::nullopt;
    }
    if (m_local) return m_local->shell_terminal();
    return std::nullopt;
}

void ConsoleSocket::prepare_shell()
{
    // The console gets the shell when it typed the last key, or when there is no local screen to
    // run it on. This choice steers suspend, shell_terminal and resume, so it has to be made
    // before them.
    m_shell_on_console = m_console && (m_last_key_from_console || !m_local);
    if (!m_shell_on_console) return;
    // A terminal is lent for one shell.
    if (m_console->terminal >= 0) ::close(m_console->terminal);
    // serve keeps a terminal only while this is -1, so the slot must be free before the console's
    // answer is read.
    m_console->terminal = -1;
    m_lend_asked = true;
    send(*m_console, ConsoleMessage::lend);
    if (!flush(*m_console)) drop_console();
    // The answer (a terminal, or why none) is read by read_keys at the machine's waits, until the
    // console has answered or suspend_answer_wait ran out.
    m_lend_deadline = std::chrono::steady_clock::now() + suspend_answer_wait;
}

bool ConsoleSocket::lending() const
{
    return m_console && m_lend_asked && std::chrono::steady_clock::now() < m_lend_deadline;
}

// Suspends only the side the shell will run on; the other screen goes on. Calling it again while
// the console is suspended neither sends a second request nor extends the deadline.
void ConsoleSocket::suspend()
{
    if (m_local && !m_shell_on_console) m_local->suspend();
    sync_local_fd();
    if (!m_shell_on_console || !m_console || m_suspended) return;
    m_suspended = true;
    m_suspend_answered = false;
    send(*m_console, ConsoleMessage::suspend);
    if (!flush(*m_console)) drop_console();
    // The shell starts once the console has let go of its terminal (or has not answered in time);
    // the answer is read, and keys typed before it are kept, by read_keys at the machine's waits.
    m_suspend_deadline = std::chrono::steady_clock::now() + suspend_answer_wait;
}

// The request for a terminal and the request to let go of it are answered separately, and the wait
// lasts while either is open and within its time. Losing the console ends both.
bool ConsoleSocket::suspending() const
{
    if (lending()) return true;
    return m_console && m_suspended && !m_suspend_answered && std::chrono::steady_clock::now() < m_suspend_deadline;
}

// Gives the earlier of the local display's deadline and the console's, or -1 for none. With 500 ms
// locally and 1200 ms left for the console the result is 500; with -1 locally it is 1200.
int ConsoleSocket::ms_to_deadline() const
{
    int due = m_local ? m_local->ms_to_deadline() : -1;
    if (suspending()) {
        const auto until = lending() ? m_lend_deadline : m_suspend_deadline;
        // Rounded up, so that 0.4 ms left gives 1 and not 0, which would make the caller wake
        // again and again before the deadline. A deadline already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        if (due < 0 || ms < due) due = ms;
    }
    return due;
}

// Undoes suspend on the side that was suspended. The choice made by prepare_shell is read before
// it is cleared, since the console's part below depends on it.
void ConsoleSocket::resume()
{
    if (m_local && !m_shell_on_console) m_local->resume();
    sync_local_fd();
    const bool was_console = std::exchange(m_shell_on_console, false);
    if (m_console && m_console->terminal >= 0) {
        ::close(m_console->terminal);
        m_console->terminal = -1;
    }
    if (!was_console || !m_suspended) return;
    // Cleared even when the console left during the shell; otherwise present would hold back
    // frames from the next console that attaches.
    m_suspended = false;
    if (!m_console) return;
    // The console is told to take its screen back before the frame that belongs on it, which may
    // have changed while present sent it nothing.
    send(*m_console, ConsoleMessage::resume);
    send_screen(*m_console);
    if (!flush(*m_console)) drop_console();
}

void ConsoleSocket::program_ended()
{
    if (m_local) m_local->program_ended();
}

} // namespace host
