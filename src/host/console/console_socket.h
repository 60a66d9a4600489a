#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/console/console_protocol.h"
#include "pc/hardware/display.h"

namespace host {

// The directory of the doors' console sockets: ECLA_RUN, else $XDG_RUNTIME_DIR/ecla, else /run/ecla
// for root, else /tmp/ecla-<uid> (used only when it is this user's own, see below).
std::string console_run_directory(const std::map<std::string, std::string>& env);
// Creates `directory` when it is missing (owner-only; /run/ecla, root's, open to be entered so that
// the directories of other users' doors can sit in it); false, with the reason, when it is not a
// real directory of this user's that nobody else may write to. Write access for others found on it
// is taken away.
bool prepare_run_directory(const std::string& directory, std::string& error);
// The owner of `directory` when a console may trust the sockets in it: a real directory (not a
// link), owned by `owner` (by anyone when `owner` is nothing), that nobody but its owner may write
// to. Otherwise nothing, and `why` says whose it is or what is wrong (empty when it is missing).
std::optional<uid_t> trusted_directory_owner(const std::string& directory, std::optional<uid_t> owner,
                                             std::string& why);
// A user's name for messages ("bbs"), or the number when the user has none.
std::string user_text(uid_t uid);
// The process id a console socket's file name gives ("<pid>.sock"), or nothing.
std::optional<pid_t> socket_pid(const std::string& file_name);
// The process id an unready console socket's file name gives ("<pid>.sock.new"), or nothing.
std::optional<pid_t> unready_socket_pid(const std::string& file_name);
// Removes the sockets of doors that have gone (killed before they could remove their own), their
// unready "<pid>.sock.new" names too.
void remove_stale_sockets(const std::string& directory);
// Removes the socket at `path` when it is a socket (nothing else is ever removed) and nobody
// listens on it; true when it did.
bool remove_if_stale(const std::string& path);

// What the door knows of its call when a console asks (node, caller, line, minutes left).
struct CallSummary {
    int node = 0;
    std::string caller;
    int port = 0;
    std::optional<int> minutes_left;
    std::string state; // what the door does before its call ("waiting on 127.0.0.1:2323")
};

// The local screen and keyboard of a door, offered to the sysop on a Unix socket: an attached console
// (`ecla --attach`) sees every frame and types the door's local keys; `ecla --nodes` asks what the
// door is doing. A local screen the door already has goes on working beside it. Everything the
// socket brings is served inside the machine's one wait, through one descriptor.
// Only this user or root gets in; a peer that breaks the protocol is dropped, the door goes on.
class ConsoleSocket : public pc::Display {
public:
    using Summary = std::function<CallSummary()>;
    // Listens in `directory` (prepared already); nullptr and the reason on failure.
    static std::unique_ptr<ConsoleSocket> open(const std::string& directory, Summary summary, std::string& error);
    // The sysop's terminal the door has already, if any: it shows every frame and types keys too.
    void set_local(std::unique_ptr<pc::Display> local);
    ~ConsoleSocket() override;
    ConsoleSocket(const ConsoleSocket&) = delete;
    ConsoleSocket& operator=(const ConsoleSocket&) = delete;

    void present(const pc::Frame& frame) override;
    void beep() override;
    // The machine asks for it at each of its waits for input; the socket is looked at after each
    // such wait, and at every read of the keys while a console is attached, so that a door with
    // nobody attached pays nothing for it between its waits.
    int input_fd() const override
    {
        m_waited = true;
        return m_epoll;
    }
    void read_keys(std::string& keys) override;
    // Before a shell: the shell runs on the terminal whose key asked for it. An attached console
    // is asked to lend one (it lends a terminal only to a door of its own user).
    // The answer is read at the machine's waits; suspending() is true until it came or
    // suspend_answer_wait ran out.
    void prepare_shell() override;
    // Tells an attached console to let go of its terminal; the answer is served by read_keys, and
    // suspending() is true until it came or suspend_answer_ms ran out.
    void suspend() override;
    bool suspending() const override;
    // Asked an attached console for a terminal and waiting for its answer.
    bool lending() const;
    // The local screen's deadline, or the end of the wait for a suspending console's answer.
    int ms_to_deadline() const override;
    void resume() override;
    void program_ended() override;
    // The attached console's terminal; with neither a console's terminal nor a screen of the
    // door's own, nothing: the door's standard I/O may be the caller's line.
    std::optional<int> shell_terminal() const override;
    // A screen of the door's own, or an attached console.
    bool has_keyboard() const override { return m_local != nullptr || m_console != nullptr; }
    bool shows_screen() const override { return m_local != nullptr || m_console != nullptr; }
    // How long suspend() waits for the console to let go of its terminal.
    static constexpr std::chrono::milliseconds suspend_answer_wait{2000};

    const std::string& path() const { return m_path; }
    // Answers the consoles that came while the door has no machine yet (a line waiting for its
    // caller); keys they type then are dropped.
    void serve_waiting();

private:
    struct Peer {
        int fd = -1;
        ConsoleReader reader{ConsoleReader::Side::door};
        std::string output; // what the peer has not taken yet
        int terminal = -1;  // the terminal the console passed along, or -1
        pid_t pid = 0;      // the attached console's process
        pc::Frame shown;    // the screen as the console has it
        bool watching_output = false;
    };

    ConsoleSocket() = default;
    void accept_peers(std::string& keys);
    void serve_pending(Peer& peer, std::string& keys);
    // Reads what `peer` sent and acts on it; false when the peer is to be dropped.
    bool serve(Peer& peer, bool attached, std::string& keys);
    bool take_message(Peer& peer, const ConsoleRecord& record, bool attached, std::string& keys);
    void send(Peer& peer, ConsoleMessage type, std::string_view payload = {});
    // Sends the console the screen: what changed since the last one it got, or all of it.
    void send_screen(Peer& peer);
    // Writes what the peer can take now; false when it is gone or has stopped reading.
    bool flush(Peer& peer);
    void watch(Peer& peer);
    void drop(Peer& peer);
    void drop_console();
    void sync_local_fd();
    std::string facts_payload() const;

    int m_listener = -1;
    int m_epoll = -1;
    std::string m_path;
    std::unique_ptr<pc::Display> m_local;
    int m_local_fd = -1; // the local keyboard's descriptor as registered in m_epoll
    Summary m_summary;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Peer>> m_pending; // connected, not yet attached or answered
    std::unique_ptr<Peer> m_console;
    pc::Frame m_frame; // the last frame presented, for a console that attaches later
    bool m_suspended = false;
    mutable bool m_waited = true;         // a wait may have seen the socket ready since it was last looked at
    bool m_suspend_answered = false;      // the console has let go of its terminal for the shell
    bool m_last_key_from_console = false; // the last key read came from the console, not the local screen
    bool m_shell_on_console = false;      // the shell that is about to run is the console's
    bool m_lend_asked = false;            // the console has been asked for a terminal and not answered
    std::chrono::steady_clock::time_point m_suspend_deadline{}; // the console's answer is awaited until then
    std::chrono::steady_clock::time_point m_lend_deadline{};    // the console's terminal is awaited until then
};

} // namespace host
