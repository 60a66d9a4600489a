/*
 * Tests the console socket by playing both of its ends inside one process: the fixture opens the
 * door's end in a scratch directory, and the tests connect to it as clients. The door's end acts
 * only when something serves it, so most tests send bytes, call serve_once and then read the
 * answer. Two tests instead move the socket into a machine, whose own waits must do the serving
 * while a second thread plays the client. The rest cover terminals passed as descriptors, sockets
 * left by dead processes, and the checks on the directory that holds them.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/console/attach_client.h"
#include "host/console/console_protocol.h"
#include "host/console/console_socket.h"
#include "pc/dos/runtime.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/machine.h"
#include "wait_until.h"

namespace {

using host::ConsoleMessage;

// Holds one open door for a test. A test that moves m_console into a machine leaves it null, so it
// must attach clients and copy the path beforehand and must not call the serving helpers
// afterwards.
class ConsoleSocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/ecla-console-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_scratch = pattern;
        m_run = m_scratch + "/run";
        std::string error;
        ASSERT_TRUE(host::prepare_run_directory(m_run, error)) << error;
        m_console = host::ConsoleSocket::open(
            m_run,
            [] {
                // The facts a query must bring back: node 3, the caller's name, port 1 and 42
                // minutes left.
                return host::CallSummary{3, "JEAN DUPONT", 1, 42};
            },
            error);
        ASSERT_TRUE(m_console) << error;
    }
    void TearDown() override
    {
        // The door goes first, while its directory still exists, because closing it removes its
        // socket file. After a test that moved the door into a machine this does nothing.
        m_console.reset();
        std::filesystem::remove_all(m_scratch);
    }

    // The door's side of a wait: serves the socket once its one descriptor is ready.
    std::string serve_once(int milliseconds = 2000)
    {
        // An empty result has two meanings: nothing became ready in time, or what was read held no
        // keys, as with an attach, a query or a hang-up.
        pollfd watched{m_console->input_fd(), POLLIN, 0};
        std::string keys;
        if (::poll(&watched, 1, milliseconds) > 0) m_console->read_keys(keys);
        return keys;
    }

    int connect_client()
    {
        std::string reason;
        const int fd = host::connect_console(m_console->path(), reason);
        EXPECT_GE(fd, 0) << reason;
        return fd;
    }

    // Returns void because ASSERT_EQ needs that. A failed send therefore ends only this helper,
    // and the calling test runs on.
    static void send_bytes(int fd, const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    static std::string attach_message(int pid)
    {
        std::string payload;
        // The process id goes out as four bytes, lowest first: 777 is 0x0309, so the payload is 09
        // 03 00 00.
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<char>((pid >> shift) & 0xFF));
        return host::encode_message(ConsoleMessage::attach, payload);
    }

    // Attaches a console as `pid`; gives its descriptor, answered.
    int attach(int pid)
    {
        const int fd = connect_client();
        send_bytes(fd, attach_message(pid));
        // Client and door share this thread, so the door has to be served between the request and
        // the read, or read_answer would wait for an answer nobody has written.
        serve_once();
        const auto answer = host::read_answer(fd, 2000);
        EXPECT_TRUE(answer && answer->type == ConsoleMessage::accepted);
        return fd;
    }

    // The door serves until `fd` has been closed by it.
    bool closed_by_door(int fd)
    {
        return testing_pc::wait_until(
            [&] {
                // The short wait keeps the loop turning: the door can only notice and close while
                // it is being served.
                serve_once(10);
                char byte;
                // Zero is an orderly close, and an error other than EAGAIN, such as a reset,
                // counts as closed too. A byte still queued from earlier answers is thrown away
                // and the next round looks again, so leftovers do not hide the close.
                const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN);
            },
            [] {}, std::chrono::seconds(5));
    }

    std::string m_scratch, m_run;
    std::unique_ptr<host::ConsoleSocket> m_console;
};

TEST_F(ConsoleSocketTest, OwnerOnlyAndGoneWithTheDoor)
{
    struct stat info {};
    ASSERT_EQ(::stat(m_run.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m_console->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(host::socket_pid(std::filesystem::path(m_console->path()).filename()), ::getpid());
    // Copied out because the next line destroys the object that path() is asked of.
    const std::string path = m_console->path();
    m_console.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ConsoleSocketTest, NobodyAttachedMeansNoInputAndNoWakeUp)
{
    // A zero timeout asks whether the descriptor is ready right now. An idle door that reported
    // ready would keep its waiting loop awake.
    pollfd watched{m_console->input_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 0), 0);
    std::string keys;
    // Called although nothing is ready: it must come back without blocking and leave the string
    // empty.
    m_console->read_keys(keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(m_console->shell_terminal(), std::nullopt) << "a headless door's shell has no terminal";
}

TEST_F(ConsoleSocketTest, AQueryIsAnsweredWithTheCallAndHungUp)
{
    const int fd = connect_client();
    send_bytes(fd, host::encode_message(ConsoleMessage::query));
    serve_once();
    const auto answer = host::read_answer(fd, 2000);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->type, ConsoleMessage::facts);
    const auto facts = host::decode_facts(answer->payload);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->node, 3);
    EXPECT_EQ(facts->caller, "JEAN DUPONT");
    EXPECT_EQ(facts->port, 1);
    EXPECT_EQ(facts->minutes_left, 42);
    // Zero stands for no attached console; the connection that asks does not count as one.
    EXPECT_EQ(facts->console_pid, 0);
    EXPECT_TRUE(closed_by_door(fd));
    ::close(fd);
}

TEST_F(ConsoleSocketTest, TheConsoleSeesFramesTypesKeysAndIsTheOnlyOne)
{
    pc::Frame frame;
    // 80 columns by 25 rows at two bytes a cell makes 4000 bytes. The frame is presented before
    // anyone attaches, so the door has to keep it for the newcomer.
    frame.cells.assign(80 * 25 * 2, 0x41);
    m_console->present(frame);
    const int fd = attach(777);
    // The screen as it is when the console attaches, whole.
    auto shown = host::read_answer(fd, 2000);
    ASSERT_TRUE(shown && shown->type == ConsoleMessage::frame);
    EXPECT_EQ(host::decode_frame(shown->payload), frame);
    // Then what each new one changes.
    pc::Frame console_screen = *host::decode_frame(shown->payload);
    frame.cells[0] = 0x42;
    // Byte 3001 is the second byte of cell 1500, so the two changes lie far apart and a single run
    // covering both would break the size limit below.
    frame.cells[3001] = 0x1F;
    m_console->present(frame);
    shown = host::read_answer(fd, 2000);
    ASSERT_TRUE(shown && shown->type == ConsoleMessage::changes);
    EXPECT_LT(shown->payload.size(), 32u);
    // Applied to the client's own decoded copy, so equality shows that the whole frame plus the
    // changes rebuilds the new screen.
    ASSERT_TRUE(host::apply_changes(console_screen, shown->payload));
    EXPECT_EQ(console_screen, frame);

    // The length is given because the keys contain a zero byte; built from the bare literal, the
    // string would end after the x.
    send_bytes(fd, host::encode_message(ConsoleMessage::keys, std::string("x\0\x2E", 3)));
    EXPECT_EQ(serve_once(), std::string("x\0\x2E", 3));

    const int second = connect_client();
    send_bytes(second, attach_message(888));
    serve_once();
    const auto refusal = host::read_answer(second, 2000);
    ASSERT_TRUE(refusal && refusal->type == ConsoleMessage::refused);
    // The refusal names the console that holds the door, 777, and not the one being turned away,
    // 888.
    EXPECT_NE(refusal->payload.find("process 777"), std::string::npos) << refusal->payload;
    ::close(second);

    // The first console leaves: the next one gets in.
    ::close(fd);
    // Lets the door see the hang-up and free its one place before the next attach, which serves
    // only once and expects to be accepted.
    serve_once();
    const int third = attach(999);
    ::close(third);
}

TEST_F(ConsoleSocketTest, ItShowsTheScreenOnlyWhileAConsoleIsAttached)
{
    EXPECT_FALSE(m_console->shows_screen()) << "nobody sees a headless door's countdown";
    const int fd = attach(778);
    EXPECT_TRUE(m_console->shows_screen());
    ::close(fd);
    EXPECT_TRUE(testing_pc::wait_until(
        [&] {
            // The client's close changes nothing by itself; shows_screen turns false once the door
            // has been served and has seen the hang-up.
            serve_once(10);
            return !m_console->shows_screen();
        },
        [] {}, std::chrono::seconds(5)))
        << "the console has gone";
}

// The console's next message of `type`, skipping screens.
bool next_message_is(int fd, ConsoleMessage type)
{
    for (;;) {
        // The five seconds apply to each message and not to the loop as a whole, so a steady flow
        // of screens can keep it going longer.
        const auto message = host::read_answer(fd, 5000);
        if (!message) return false;
        if (message->type == type) return true;
        if (message->type != ConsoleMessage::frame && message->type != ConsoleMessage::changes) return false;
    }
}

// The handshake that lends an attached console's terminal to a shell runs in the door's own
// wait: the door answers a query meanwhile, and the handshake ends with the console's answer.
TEST_F(ConsoleSocketTest, TheSuspendHandshakeRunsInTheMachinesWait)
{
    const int fd = attach(779);
    pc::MachineSettings settings;
    settings.screen = "none";
    pc::MachineConnections connections;
    // Taken before the move below empties m_console. The socket then belongs to the machine, so
    // this reference is good only as long as the machine lives.
    host::ConsoleSocket& console = *m_console;
    connections.display = std::move(m_console);
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    // Atomic because both threads use it while running. The plain bool below is written by the
    // console thread and read after join, which orders the two.
    std::atomic<bool> handshake_over{false};
    bool answered_during_handshake = false;
    std::thread console_side([&] {
        // The shell is the console's: it is asked for a terminal first, and lends none here.
        if (!next_message_is(fd, ConsoleMessage::lend)) return;
        send_bytes(fd, host::encode_message(ConsoleMessage::not_lent, "no terminal"));
        if (!next_message_is(fd, ConsoleMessage::suspend)) return;
        std::string reason;
        // A second connection, opened while the door waits for the attached console's answer to
        // the suspend request. It gets its facts only if that wait also serves the socket.
        const int asker = host::connect_console(console.path(), reason);
        if (asker < 0) return;
        send_bytes(asker, host::encode_message(ConsoleMessage::query));
        const auto facts = host::read_answer(asker, 5000);
        // Counts only if the facts came before suspend_display returned, since handshake_over is
        // set right after it.
        answered_during_handshake = facts && facts->type == ConsoleMessage::facts && !handshake_over.load();
        ::close(asker);
        // Sent last on purpose: this answer ends the handshake, so the query has to be finished by
        // now.
        send_bytes(fd, host::encode_message(ConsoleMessage::suspended));
    });
    const int code = pc::run_program(*machine, [&] {
        machine->events().prepare_shell_display();
        machine->events().suspend_display();
        handshake_over = true;
    });
    console_side.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(answered_during_handshake) << "the query waited for the handshake";
    EXPECT_FALSE(console.suspending());
    ::close(fd);
}

// A delay is one of the door's waits: a query is answered during it, and the request to end it
// (made once the answer came) ends it there.
TEST_F(ConsoleSocketTest, ADelayAnswersAQueryAndEndsWhenAsked)
{
    std::atomic<bool> termination{false};
    pc::MachineSettings settings;
    settings.screen = "none";
    pc::MachineConnections connections;
    // The asking thread connects by this copy, because m_console is null once the door has moved
    // into the machine.
    const std::string path = m_console->path();
    connections.display = std::move(m_console);
    connections.termination_requested = [&termination] { return termination.load(); };
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    std::atomic<bool> delay_over{false};
    bool answered_during_delay = false;
    std::thread asker([&] {
        std::string reason;
        const int fd = host::connect_console(path, reason);
        if (fd >= 0) {
            send_bytes(fd, host::encode_message(ConsoleMessage::query));
            const auto facts = host::read_answer(fd, 5000);
            answered_during_delay = facts && facts->type == ConsoleMessage::facts && !delay_over.load();
            ::close(fd);
        }
        // Set before the wake-up, so that the woken machine finds the request already made. It
        // stands outside the if so that a failed connect still ends the delay.
        termination = true;
        pc::wake_for_termination(*machine);
    });
    bool halted = false;
    const int code = pc::run_program(*machine, [&] {
        try {
            pc::delay(120'000);
        } catch (const pc::Halt&) {
            halted = true;
            // Passed on so that run_program sees the halt and ends the program itself; the test
            // expects it to return 0 for this.
            throw;
        }
        // Reached only when the delay runs out by itself, since a halt leaves the lambda above. An
        // answer that comes after this does not count.
        delay_over = true;
    });
    asker.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(halted) << "the delay ran to its end";
    EXPECT_TRUE(answered_during_delay) << "the query waited for the delay";
}

TEST_F(ConsoleSocketTest, AHostileConsoleIsDroppedAndTheSocketServesOn)
{
    // The second entry announces 0xFFFF bytes and sends 64, so the door has to drop it on the
    // length alone and not wait for the rest.
    const std::vector<std::string> hostile = {
        std::string("z\0\0", 3),                            // no such message
        std::string("k\xFF\xFF", 3) + std::string(64, 'k'), // a length no key message has
        host::encode_message(ConsoleMessage::frame, "a door's message"),
        attach_message(1), // attached already
        host::encode_message(ConsoleMessage::query),
    };
    for (const std::string& bytes : hostile) {
        // Attaching again as 555 also proves that the previous round's console was let go, as a
        // door takes one console at a time.
        const int fd = attach(555);
        send_bytes(fd, bytes);
        EXPECT_TRUE(closed_by_door(fd)) << testing::PrintToString(bytes);
        ::close(fd);
    }
    const int fd = attach(556);
    ::close(fd);
}

// Sends `bytes` on `fd` with `descriptor` riding along.
void send_with_descriptor(int fd, std::string bytes, int descriptor)
{
    // iovec wants a pointer to non-const bytes, which is why the string is taken by value.
    iovec io{bytes.data(), bytes.size()};
    // Aligned for cmsghdr because the macros below treat the start of this buffer as one.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // Has to be set before CMSG_FIRSTHDR, which looks at this length and gives null when no header
    // fits.
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted when the buffer was sized.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
    // The kernel gives the receiver a descriptor of its own, and the sender's stays open. With
    // both ends in this process, a copy the door keeps shows up in descriptors_of.
    ASSERT_EQ(::sendmsg(fd, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// How many of this process's descriptors other than `except` are the terminal `device`.
int descriptors_of(dev_t device, int except)
{
    int count = 0;
    // The iteration has a descriptor of its own open on this directory; it is not a character
    // device, so the test below passes over it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat info {};
        // st_rdev is the number of the terminal itself, whereas st_dev would name the filesystem
        // its node lies on. With the slave as 6 and a kept copy as 9, leaving out 6 gives 1.
        if (fd != except && ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device) ++count;
    }
    return count;
}

// The console's side of ALT-D: reads until the door asks for a terminal and answers with `answer`
// (the terminal riding along when `terminal` is one).
void answer_lend(int fd, const std::string& answer, int terminal)
{
    // Lives outside the loop because a message may arrive split over several reads, and the reader
    // has to keep the first part.
    host::ConsoleReader reader(host::ConsoleReader::Side::console);
    std::vector<host::ConsoleRecord> records;
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        // Gives up after five seconds without data, so that the test's join cannot hang on a door
        // that never asks.
        if (::poll(&watched, 1, 5000) <= 0) return;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), records)) return;
        for (const auto& record : records)
            if (record.type == ConsoleMessage::lend) {
                if (terminal >= 0) send_with_descriptor(fd, answer, terminal);
                else (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                return;
            }
        records.clear();
    }
}

// A terminal that comes with the attach is never kept; one is taken only when the door asks for it
// to run a shell, and is the shell's then; a console that lends none leaves the shell unrun.
TEST_F(ConsoleSocketTest, ATerminalIsTakenOnlyWhenLentForAShell)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct stat original {};
    // The device number is what identifies the terminal later: a passed descriptor has another
    // number in the table but the same st_rdev.
    ASSERT_EQ(::fstat(slave, &original), 0);
    const int fd = connect_client();
    send_with_descriptor(fd, attach_message(321), slave);
    serve_once();
    const auto answer = host::read_answer(fd, 2000);
    ASSERT_TRUE(answer && answer->type == ConsoleMessage::accepted);
    EXPECT_EQ(descriptors_of(original.st_rdev, slave), 0) << "the terminal sent with the attach was kept";

    // ALT-D typed on the console: the shell is the console's, and the console is asked to lend.
    send_bytes(fd, host::encode_message(ConsoleMessage::keys, std::string("\0\x20", 2)));
    EXPECT_EQ(serve_once(), std::string("\0\x20", 2));
    // Runs beside prepare_shell because the request to lend is what it waits for. It reads from fd
    // itself, so the test must not read there until the join.
    std::thread lender(answer_lend, fd, host::encode_message(ConsoleMessage::lent), slave);
    m_console->prepare_shell();
    lender.join();
    while (m_console->lending()) serve_once(); // the answer is read where the door waits
    // Two checks in one: a terminal was lent at all, and it is a real descriptor. No terminal
    // shows as nullopt, as it does further down.
    ASSERT_TRUE(m_console->shell_terminal() && *m_console->shell_terminal() >= 0);
    struct stat passed {};
    ASSERT_EQ(::fstat(*m_console->shell_terminal(), &passed), 0);
    EXPECT_EQ(passed.st_rdev, original.st_rdev);
    // Ends the shell's use of the terminal, which must close the door's copy; the count below
    // leaves out only the test's own slave.
    m_console->resume();
    EXPECT_EQ(descriptors_of(original.st_rdev, slave), 0) << "a lent terminal outlived its shell";

    // Lent nothing: no shell.
    std::thread refuser(answer_lend, fd, host::encode_message(ConsoleMessage::not_lent, "root's console"), -1);
    m_console->prepare_shell();
    refuser.join();
    while (m_console->lending()) serve_once();
    EXPECT_EQ(m_console->shell_terminal(), std::nullopt);
    ::close(fd);
    ::close(master);
    ::close(slave);
}

// What a door killed before it could clean up leaves: its socket, nobody listening.
void leave_stale_socket(const std::string& path)
{
    // Bound but never listening, and closing it leaves the file in place, so a later connect finds
    // the name with nobody behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated even when it
    // is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(ConsoleSocketTest, AGoneDoorsSocketIsRemovedALiveOneKept)
{
    // Gone, reaped or not yet reaped by its parent.
    for (const bool reaped : {true, false}) {
        // The child leaves by _exit, so it runs none of the exit handlers and flushes none of the
        // buffers it inherited from the test process.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ASSERT_GT(child, 0);
        if (reaped) ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        else
            ASSERT_TRUE(testing_pc::wait_until([&] {
                // Zeroed because with WNOHANG waitid also returns 0 when the child has not ended
                // yet; only si_pid tells the two apart. WNOWAIT leaves the child unreaped, which
                // is the state this round is about.
                siginfo_t info{};
                return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                       info.si_pid == child;
            }));
        const std::string stale = m_run + "/" + std::to_string(child) + ".sock";
        leave_stale_socket(stale);
        host::remove_stale_sockets(m_run);
        EXPECT_FALSE(std::filesystem::exists(stale)) << (reaped ? "reaped" : "not reaped");
        EXPECT_TRUE(std::filesystem::exists(m_console->path()));
        // The unreaped child is collected only after the checks, since its id had to stay taken
        // during them.
        if (!reaped) ::waitpid(child, nullptr, 0);
    }
    // A live process's id on a socket nobody listens on (an id used again): gone when looked at.
    const std::string reused = m_run + "/1.sock";
    // Process 1 is alive and is no door here, so the name looks current although nobody listens.
    leave_stale_socket(reused);
    host::remove_stale_sockets(m_run);
    EXPECT_TRUE(std::filesystem::exists(reused)) << "a live process is not asked";
    // The sweep above goes by the process id in the name, while this call finds out that nobody
    // answers. The live door's socket must survive it too.
    EXPECT_TRUE(host::remove_if_stale(reused));
    EXPECT_FALSE(std::filesystem::exists(reused));
    EXPECT_FALSE(host::remove_if_stale(m_console->path()));
    EXPECT_TRUE(std::filesystem::exists(m_console->path()));
}

TEST_F(ConsoleSocketTest, AGoneDoorsUnreadySocketIsRemovedALiveOneKept)
{
    // A door killed between its socket's bind and its rename leaves "<pid>.sock.new".
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = m_run + "/" + std::to_string(child) + ".sock.new";
    // The parent process is alive and is not the fixture's door, so its id makes a live name that
    // does not clash with m_console's.
    const std::string live = m_run + "/" + std::to_string(::getppid()) + ".sock.new";
    const std::string not_a_door = m_run + "/notes.sock.new";
    leave_stale_socket(gone);
    leave_stale_socket(live);
    leave_stale_socket(not_a_door);
    host::remove_stale_sockets(m_run);
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a live door's socket about to get its name";
    EXPECT_TRUE(std::filesystem::exists(not_a_door));
    EXPECT_TRUE(std::filesystem::exists(m_console->path()));
    // The whole part before the suffix has to be a number: the finished name, an empty number and
    // 12x each give nothing.
    EXPECT_EQ(host::unready_socket_pid("123.sock.new"), 123);
    EXPECT_EQ(host::unready_socket_pid("123.sock"), std::nullopt);
    EXPECT_EQ(host::unready_socket_pid(".sock.new"), std::nullopt);
    EXPECT_EQ(host::unready_socket_pid("12x.sock.new"), std::nullopt);
}

TEST(ConsoleRunDirectory, ChosenAndMadeOwnerOnly)
{
    // ECLA_RUN wins and is used as it stands, while XDG_RUNTIME_DIR below gets /ecla added.
    EXPECT_EQ(host::console_run_directory({{"ECLA_RUN", "/x/run"}, {"XDG_RUNTIME_DIR", "/y"}}), "/x/run");
    EXPECT_EQ(host::console_run_directory({{"XDG_RUNTIME_DIR", "/run/user/7"}}), "/run/user/7/ecla");
    // With neither variable set the user decides: root gets /run/ecla, and user 1000 would get
    // /tmp/ecla-1000.
    EXPECT_EQ(host::console_run_directory({}),
              ::geteuid() == 0 ? std::string("/run/ecla") : "/tmp/ecla-" + std::to_string(::geteuid()));

    char pattern[] = "/tmp/ecla-run-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string scratch = pattern;
    std::string error;
    const std::string fresh = scratch + "/fresh";
    EXPECT_TRUE(host::prepare_run_directory(fresh, error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Others' write access is taken away; nothing else of the owner's choice is.
    const std::string wide = scratch + "/wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask; with 022 the directory would already be 0755 and the test
    // would prove nothing.
    ASSERT_EQ(::chmod(wide.c_str(), 0777), 0);
    EXPECT_TRUE(host::prepare_run_directory(wide, error)) << error;
    ASSERT_EQ(::stat(wide.c_str(), &info), 0);
    // From 0777 only the write bits of group and others go, which leaves 0755; the mode is not
    // forced to the 0700 of a fresh directory.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    const std::string file = scratch + "/file";
    std::fclose(std::fopen(file.c_str(), "w"));
    EXPECT_FALSE(host::prepare_run_directory(file, error));
    const std::string link = scratch + "/link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_FALSE(host::prepare_run_directory(link, error)) << "a link to a good directory is no run directory";
    // Only root can give a directory away, so this part is passed over for other users.
    if (::geteuid() == 0) {
        const std::string others = scratch + "/others";
        ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(host::prepare_run_directory(others, error));
        EXPECT_NE(error.find("belongs to " + host::user_text(65534)), std::string::npos) << error;
    }
    std::filesystem::remove_all(scratch);
}

// What a console trusts: a real directory of the owner it expects that nobody else may write to;
// every other one is named with whose it is.
TEST(ConsoleRunDirectory, TrustedOnlyWhenTheOwnersAlone)
{
    char pattern[] = "/tmp/ecla-trust-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string scratch = pattern;
    const uid_t me = ::geteuid();
    const std::string good = scratch + "/good", open = scratch + "/open", link = scratch + "/link",
                      file = scratch + "/file";
    ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The group's write bit is enough to lose trust. It is set by chmod because the umask could
    // have removed it from mkdir's mode.
    ASSERT_EQ(::chmod(open.c_str(), 0770), 0);
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    std::fclose(std::fopen(file.c_str(), "w"));
    struct Case {
        std::string path;
        // The owner to insist on; nullopt accepts whoever owns the directory, and the call still
        // returns that owner.
        std::optional<uid_t> owner;
        bool trusted;
        const char* why; // part of the reason for one not trusted
    };
    std::vector<Case> cases{{good, me, true, ""},
                            {good, std::nullopt, true, ""},
                            {good, me + 1, false, "belongs to"},
                            {open, me, false, "written to by others"},
                            {link, me, false, "is a link"},
                            {file, me, false, "not a directory"},
                            {scratch + "/missing", me, false, ""}};
    for (const Case& c : cases) {
        std::string why;
        const auto owner = host::trusted_directory_owner(c.path, c.owner, why);
        EXPECT_EQ(owner.has_value(), c.trusted) << c.path;
        if (owner) {
            EXPECT_EQ(*owner, me) << c.path;
        }
        // An empty why means no reason may be given. That covers the trusted cases and also the
        // missing path, which is refused without a word.
        if (c.trusted || !*c.why) {
            EXPECT_EQ(why, "") << c.path;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.path << ": " << why;
            // The reason names the actual owner, me, even in the case that expected me + 1.
            EXPECT_NE(why.find(host::user_text(me)), std::string::npos) << why;
        }
    }
    std::filesystem::remove_all(scratch);
}

} // namespace
