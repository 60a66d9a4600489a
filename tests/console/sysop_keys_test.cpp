/*
 * Drives the sysop's special keys through a local call and checks what they do to the time credit,
 * the filter, the screen, chat and the shell. Keys are queued before the run, or pushed from steps
 * that the door takes while it waits, so that a screen can be captured between two keys. The body
 * given to LocalCall::run then calls read_key, which handles the sysop keys inside itself and
 * returns only for an ordinary one; that is why many tests finish with a plain 'k' or 'x'. The
 * results are read from ctx, from captured frames and from files the shell script leaves behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <vector>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "call/door_context.h"
#include "console/console.h"
#include "console/status_line.h"
#include "door/door_start.h"
#include "test_pc.h"
#include "wait_until.h"

using ecla::ctx;
using testing_pc::TestPc;

namespace {

// A local call started as the sysop, stopped at whatever the test does next.
struct LocalCall {
    TestPc pc;
    explicit LocalCall(const char* cfg = "") { pc.write_file("ecla.cfg", cfg); }
    // Starts the door with /S and the configuration written by the constructor, then runs the
    // body. Keys, steps and the environment have to be set before this call, while changes to ctx
    // belong in the body, after door_start has filled it.
    [[nodiscard]] testing_pc::RunEnd run(const std::function<void()>& body)
    {
        pc.machine.dos().program().parameters = {"/S"};
        return pc.run_units([&] {
            ecla::door_start("ecla.cfg");
            body();
        });
    }
};

// An extended key arrives as a zero byte followed by its scan code. The zero is built by count,
// since a string literal would end at it.
std::string extended(std::uint8_t scan) { return std::string(1, '\0') + static_cast<char>(scan); }

// The screen after a sysop screen is the one it left: the screen before plus the stand-by notice.
void expect_restored(const pc::Frame& before, const pc::Frame& after, int notice_row)
{
    for (int r = 0; r < before.rows; ++r)
        for (int c = 0; c < before.columns; ++c) {
            // The notice row is the one row allowed to differ. All others are compared at the same
            // position, so a screen that came back scrolled by a line fails.
            if (r == notice_row) continue;
            EXPECT_EQ(after.character(c, r), before.character(c, r)) << "column " << c + 1 << " row " << r + 1;
            EXPECT_EQ(after.attribute(c, r), before.attribute(c, r)) << "column " << c + 1 << " row " << r + 1;
        }
    std::string notice;
    // The notice is 39 characters long. Rows and columns in a frame count from 0; the failure
    // messages above add 1.
    for (int c = 0; c < 39; ++c) notice.push_back(static_cast<char>(after.character(c, notice_row)));
    EXPECT_EQ(notice, "Sysop using system, please stand-by....");
    EXPECT_EQ(after.cursor_row, notice_row + 1);
    EXPECT_EQ(after.cursor_column, 0);
    EXPECT_EQ(after.cursor_visible, before.cursor_visible);
}

} // namespace

TEST(SysopKeys, AreConsumedAndActWhileOtherExtendedKeysArriveAsTheirScanCode)
{
    LocalCall call("FILTERALLOW\r\n");
    std::string got;
    // Three Up and one Down give 3 * 2 - 2 = 4 minutes, and scan code 33 switches the filter on.
    // Scan codes 59 and 75 have no sysop action and come back as the characters with those codes,
    // ';' and 'K'.
    call.pc.keys(extended(72) + extended(72) + extended(72) + extended(80) + extended(33) + extended(59) +
                 extended(75) + "z");
    EXPECT_EQ(call.run([&] {
        // Three calls use up all eight queued keys: the first one works through the five sysop
        // keys before it returns ';'.
        for (int i = 0; i < 3; ++i) got.push_back(ecla::read_key());
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(got, ";Kz");
    EXPECT_EQ(ctx.call.time_adjust, 4);
    EXPECT_TRUE(ctx.console.filter_on);
}

TEST(SysopKeys, DownArrowsMayTakeTheCreditNegative)
{
    LocalCall call;
    call.pc.keys(extended(80) + extended(80) + "x");
    EXPECT_EQ(call.run([] { ecla::read_key(); }), testing_pc::RunEnd::returned());
    EXPECT_EQ(ctx.call.time_adjust, -4);
}

// The arrows give and take two minutes at a time, but the minutes left never leave 16 bits: a
// sum that wrapped would end the call the sysop meant to lengthen.
TEST(SysopKeys, TimeAdjustmentSaturatesAtTheEndsOfTheMinutes)
{
    struct Case {
        std::int16_t time_left;
        std::int16_t adjust;
        std::int16_t change;
        std::int16_t adjust_after;
    };
    const Case cases[] = {
        {32767, 0, 2, 0},       // at the top Up keeps 32767
        {32766, 0, 2, 1},       // one short of it: one minute more
        {32000, 767, 2, 767},   // the credit already reaches the top
        {120, 32766, 2, 32766}, // already beyond the top: Up changes nothing
        {-32767, 0, -2, -1},    // at the bottom Down takes one minute
        {-32768, -5, -2, -5},   // and none past it
        {120, 0, 2, 2},         // everyday use unchanged
        {120, 0, -2, -2},
    };
    for (const Case& c : cases) {
        TestPc pc;
        std::int16_t left_after = 0;
        EXPECT_EQ(pc.run_code([&] {
            // The call starts at this very moment, so no time has passed and the minutes remaining
            // are just the time left plus the credit, held within 16 bits.
            ctx.call.start_time = pc::get_time();
            ctx.call.time_left = c.time_left;
            ctx.call.time_adjust = c.adjust;
            ecla::adjust_time(c.change);
            left_after = ecla::minutes_remaining();
        }),
                  testing_pc::RunEnd::returned());
        EXPECT_EQ(ctx.call.time_adjust, c.adjust_after) << c.time_left << " + " << c.adjust << " + " << c.change;
        // The sum is made in int and cannot wrap before it is clamped. For 120 + 32766 it is
        // 32886, so 32767 minutes are expected although the credit itself stays at 32766.
        EXPECT_EQ(left_after, std::clamp(c.time_left + c.adjust_after, -32768, 32767));
    }
}

// Up at the top of the minutes keeps the call going with 32767 minutes.
TEST(SysopKeys, UpAtTheTopKeepsTheCall)
{
    LocalCall call;
    call.pc.keys(extended(72) + "x");
    std::int16_t left_after = 0;
    EXPECT_EQ(call.run([&] {
        // Set after door_start, which gives a local call its own time, so that the Up key queued
        // earlier is handled with 32767 minutes left.
        ctx.call.time_left = 32767;
        ecla::read_key();
        left_after = ecla::minutes_remaining();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(ctx.call.time_adjust, 0);
    EXPECT_EQ(left_after, 32767);
}

TEST(SysopKeys, HelpScreenComesAndTheLocalScreenComesBackExactly)
{
    LocalCall call;
    pc::Frame before, help, after;
    // Each step runs once while the door waits for a key. The first captures the screen and only
    // then presses the help key; the second finds the help screen up and leaves it; the third
    // finds the local screen back.
    call.pc.step([&] {
        before = call.pc.machine.screen().frame();
        call.pc.machine.keyboard().keys().push_back(0);
        call.pc.machine.keyboard().keys().push_back(35);
    });
    call.pc.step([&] {
        help = call.pc.machine.screen().frame();
        call.pc.machine.keyboard().keys().push_back('q');
    });
    call.pc.step([&] {
        after = call.pc.machine.screen().frame();
        call.pc.machine.keyboard().keys().push_back('k');
    });
    char key = 0;
    EXPECT_EQ(call.run([&] {
        // Puts coloured text and a moved cursor on the screen, so that the restore has something
        // to get wrong.
        ecla::set_foreground(14);
        ecla::console_write("typing here");
        key = ecla::read_key();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(key, 'k') << "the key that left the help screen is not passed on";
    // If the title never appeared, find gives npos and substr throws, which fails the test here.
    const std::string help_text = call.pc.screens_seen.substr(call.pc.screens_seen.find("- - - Gate Warden Help"));
    EXPECT_NE(help_text.find("             ALT-I  System info        ALT-C  Forced chat mode"), std::string::npos);
    EXPECT_NE(help_text.find("                       - Any key to continue -"), std::string::npos);
    EXPECT_EQ(help.cursor_row, 19);
    // The notice is expected on the line below the one where the cursor stood.
    expect_restored(before, after, before.cursor_row + 1);
}

TEST(SysopKeys, TheHelpScreenSaveLeavesTheInterruptVectorsAlone)
{
    // The screen save buffer comes from the utilities' start-up; without it the save would land
    // on the vector table at 0000:0000.
    LocalCall call;
    std::vector<std::uint8_t> before, after;
    const auto vector_table = [&] {
        // The table is 256 vectors of 4 bytes. The pointer leads into live memory, so the bytes
        // are copied for the later comparison.
        const std::uint8_t* table = call.pc.machine.hardware().memory().at(0, 1024);
        return std::vector<std::uint8_t>(table, table + 1024);
    };
    call.pc.step([&] {
        before = vector_table();
        call.pc.machine.keyboard().keys().push_back(0);
        call.pc.machine.keyboard().keys().push_back(35);
    });
    call.pc.keys("q");
    call.pc.step([&] {
        after = vector_table();
        call.pc.machine.keyboard().keys().push_back('k');
    });
    EXPECT_EQ(call.run([&] { ecla::read_key(); }), testing_pc::RunEnd::returned());
    // Stops the test if the second step never ran: the message below reads bytes 0x40 to 0x43, the
    // vector of INT 10h (4 * 0x10), from a table that would then be empty.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after == before) << "INT 10h now "
                                 << testing_pc::printable(std::string(after.begin() + 0x40, after.begin() + 0x44));
}

TEST(SysopKeys, SystemInformationShowsTheCallAndRestoresTheScreen)
{
    LocalCall call;
    pc::Frame before, after;
    std::string info;
    call.pc.step([&] {
        before = call.pc.machine.screen().frame();
        // Up is pressed first so that the credit is not zero: the screen must show 120 minutes
        // before the credit, 2 of credit and 122 together.
        call.pc.machine.keyboard().keys().push_back(0);
        call.pc.machine.keyboard().keys().push_back(72);
        call.pc.machine.keyboard().keys().push_back(0);
        call.pc.machine.keyboard().keys().push_back(23);
    });
    call.pc.step([&] {
        info = call.pc.screen();
        call.pc.machine.keyboard().keys().push_back(0);
        call.pc.machine.keyboard().keys().push_back(59); // an extended key leaves the screen too
    });
    call.pc.step([&] {
        after = call.pc.machine.screen().frame();
        call.pc.machine.keyboard().keys().push_back('k');
    });
    EXPECT_EQ(call.run([] { ecla::read_key(); }), testing_pc::RunEnd::returned());
    EXPECT_NE(info.find("\n- Current system information -\n\n    Baud rate: 0\n        Local: TRUE\n     Graphics: 3\n"
                        "    Time left: 120\n     Com Port: 1\n         User: NORDO VELTA\n Access level: 255\n"
                        "  Time-credit: 2\n    Time-left: 122\n  Node number: 1\n\n  - - - Hit any key - - -"),
              std::string::npos)
        << info;
    expect_restored(before, after, before.cursor_row + 1);
}

TEST(SysopKeys, LocalChatWrapsAtColumn76)
{
    LocalCall call;
    const std::string unbroken(75, 'a');
    call.pc.keys(extended(46));
    call.pc.keys(unbroken + "b");
    // After the break "b", 60 c and " hello world" fill 73 columns, and two x bring the line to
    // 75. The word being typed then moves whole to the next line, leaving " hello" behind. Ten x
    // less the one taken by the backspace make nine before "yz".
    call.pc.keys(std::string(60, 'c') + " hello world" + std::string(10, 'x') + "\b" + "yz");
    call.pc.keys("\x1b");
    call.pc.keys("k");
    char after_chat = 0;
    std::string seen;
    EXPECT_EQ(call.run([&] {
        after_chat = ecla::read_key();
        // Read inside the body, while the call is still up and the chat text is on the screen.
        seen = call.pc.screen();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(after_chat, 'k');
    // 75 characters fill columns 1-75: the cursor on column 76 forces a hard break.
    EXPECT_NE(seen.find("Chat mode enabled. ESC exits.\n" + unbroken + "\nb" + std::string(60, 'c') +
                        " hello\n"
                        "world" +
                        std::string(9, 'x') + "yz\x1b\n"),
              std::string::npos)
        << seen;
}

TEST(DropToDos, RunsTheShellWithTheTerminalsSignalsAndComesBack)
{
    LocalCall call;
    const std::string record = (call.pc.dir / "shell.log").string();
    const std::string script = (call.pc.dir / "shell.sh").string();
    {
        // The block closes the file before the run; a script still open for writing cannot be
        // executed.
        std::ofstream s(script);
        // Records the argument count, then the ignored-signal mask of the shell itself ($$) and
        // that of its parent, the door ($PPID), taken while the shell is running.
        s << "#!/bin/sh\necho \"ran with $# arguments\" > " << record << "\ngrep SigIgn /proc/$$/status >> " << record
          << "\ngrep SigIgn /proc/$PPID/status >> " << record << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    call.pc.machine.dos().program().environment["COMSPEC"] = script;
    pc::Frame before, after;
    call.pc.step([&] {
        before = call.pc.machine.screen().frame();
        call.pc.machine.keyboard().keys().push_back(0);
        call.pc.machine.keyboard().keys().push_back(32);
    });
    call.pc.step([&] {
        after = call.pc.machine.screen().frame();
        call.pc.machine.keyboard().keys().push_back('k');
    });
    // As the door's process has them from its start: Ctrl-C, Ctrl-Break and broken pipes ignored.
    const std::vector<int> ignored{SIGINT, SIGQUIT, SIGPIPE};
    std::vector<struct sigaction> found(ignored.size());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so the shell takes these signals only if the
    // door resets them for it. The former actions are kept in found and put back right after the
    // run, so that other tests are not affected.
    for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &found[i]);
    EXPECT_EQ(call.run([&] { ecla::read_key(); }), testing_pc::RunEnd::returned());
    for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &found[i], nullptr);
    std::ifstream in(record);
    std::string first, shell_ignores, door_ignores;
    std::getline(in, first);
    std::getline(in, shell_ignores);
    std::getline(in, door_ignores);
    EXPECT_EQ(first, "ran with 0 arguments");
    const auto mask = [](const std::string& line) { return std::stoul(line.substr(line.find(':') + 1), nullptr, 16); };
    for (const int signal_number : ignored) {
        // The mask is hexadecimal with signal n at bit n - 1: SIGINT is 2, so its bit is 0x2, and
        // SIGPIPE is 13, so its bit is 0x1000.
        const unsigned long bit = 1ul << (signal_number - 1);
        EXPECT_EQ(mask(shell_ignores) & bit, 0ul) << "the shell ignores signal " << signal_number;
        EXPECT_NE(mask(door_ignores) & bit, 0ul) << "the door takes signal " << signal_number << " meanwhile";
    }
    EXPECT_NE(before.cells, after.cells) << "the stand-by notice was written before the shell";
    EXPECT_NE(call.pc.screens_seen.find("Sysop dropping to Dos, please stand-by...."), std::string::npos);
}

// Asked to end while the shell runs, the door hangs the shell up (its whole process group, on a
// terminal of its own), kills it when it ignores the hang-up, and ends as asked once it has gone.
TEST(DropToDos, AskedToEndTheShellAndWhatItStartedGo)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The state is the third field of the stat file. Reading it by words works because the process
    // names here hold no spaces. A zombie counts as gone, and a pid file not yet written counts as
    // running.
    const auto running = [](const std::string& pid_file) {
        std::ifstream pid(pid_file);
        std::string number;
        if (!(pid >> number)) return true; // not written yet
        std::ifstream stat("/proc/" + number + "/stat");
        std::string field, state;
        if (!(stat >> field >> field >> state)) return false;
        return state != "Z";
    };
    // In the second round the shell ignores the hang-up, and so does its sleep, which inherits
    // that; only the kill can end them.
    for (const char* trap : {"", "trap '' HUP"}) {
        LocalCall call;
        const std::string shell_pid = (call.pc.dir / "shell.pid").string();
        const std::string child_pid = (call.pc.dir / "child.pid").string();
        const std::string script = (call.pc.dir / "shell.sh").string();
        {
            std::ofstream s(script);
            // Each pid is written under another name and then moved, so a pid file never appears
            // half written. The child's comes first: once shell.pid exists, child.pid does too.
            s << "#!/bin/sh\n"
              << trap << "\nsleep 100000 &\necho $! > " << child_pid << ".new\nmv " << child_pid << ".new " << child_pid
              << "\necho $$ > " << shell_pid << ".new\nmv " << shell_pid << ".new " << shell_pid << "\nwait\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        call.pc.machine.dos().program().environment["COMSPEC"] = script;
        call.pc.set_shell_terminal(slave);
        call.pc.keys(extended(32));
        // Shared with the asker while both threads run, hence atomic. The plain killed is read
        // only after the join.
        std::atomic<bool> ended{false};
        bool killed = false;
        std::thread asker([&] {
            // The request must come while the shell is running, not before the door has started
            // it.
            testing_pc::wait_until([&] { return std::filesystem::exists(shell_pid); });
            call.pc.request_termination();
            // A door that waits on regardless fails the test instead of hanging it.
            if (testing_pc::wait_until([&] { return ended.load(); })) return;
            killed = true;
            std::ifstream pid(shell_pid);
            int number = 0;
            // A negative number signals the shell's whole process group. The check for a positive
            // number matters because 0 would signal the test's own group.
            if (pid >> number && number > 0) ::kill(-number, SIGKILL);
        });
        EXPECT_EQ(call.run([] { ecla::read_key(); }), testing_pc::RunEnd::halted(0)) << trap;
        ended = true;
        asker.join();
        EXPECT_FALSE(killed) << trap << ": the door waited on for its shell";
        EXPECT_FALSE(running(shell_pid)) << trap;
        // The shell must be gone by the time the run returns, but its child may take a moment
        // longer to disappear, so that is polled.
        EXPECT_TRUE(testing_pc::wait_until([&] { return !running(child_pid); })) << trap << ": the shell's child";
    }
    ::close(master);
    ::close(slave);
}

// A shell started from an attached console runs on the console's terminal, and with no terminal
// to run on (a headless door's standard I/O may be the caller's line) it does not run at all.
TEST(DropToDos, TheShellRunsOnTheTerminalTheScreenLendsOrNowhere)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (const bool lent : {true, false}) {
        LocalCall call;
        const std::string record = (call.pc.dir / "shell.log").string();
        const std::string script = (call.pc.dir / "shell.sh").string();
        {
            std::ofstream s(script);
            s << "#!/bin/sh\necho ran > " << record << "\nprintf 'SHELL-ON-TTY' >&2\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        call.pc.machine.dos().program().environment["COMSPEC"] = script;
        // Without a value there is no terminal to lend. The script must then leave no record, and
        // the queued 'k' must still reach read_key.
        call.pc.set_shell_terminal(lent ? std::optional<int>(slave) : std::nullopt);
        call.pc.keys(extended(32) + "k");
        char key = 0;
        EXPECT_EQ(call.run([&] { key = ecla::read_key(); }), testing_pc::RunEnd::returned());
        EXPECT_EQ(key, 'k') << "the door carries on";
        EXPECT_EQ(std::filesystem::exists(record), lent);
        if (!lent) continue;
        std::string shown;
        char buffer[64];
        pollfd ready{master, POLLIN, 0};
        // The text may arrive in pieces, so reading goes on until it is complete or nothing comes
        // for five seconds. The test's own slave end stays open meanwhile; with all of them
        // closed, reading the master would fail.
        while (shown.find("SHELL-ON-TTY") == std::string::npos && ::poll(&ready, 1, 5000) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_NE(shown.find("SHELL-ON-TTY"), std::string::npos) << "the shell's standard error is the terminal";
    }
    ::close(master);
    ::close(slave);
}

TEST(DropToDos, WithoutAShellNothingIsReportedAndTheDoorCarriesOn)
{
    for (const char* comspec : {"", "/nonexistent/shell"}) {
        LocalCall call;
        // The first round sets no COMSPEC at all, the second names a program that does not exist.
        // In both, the 'k' queued behind the shell key must come back from read_key as usual.
        if (*comspec) call.pc.machine.dos().program().environment["COMSPEC"] = comspec;
        call.pc.keys(extended(32) + "k");
        char key = 0;
        EXPECT_EQ(call.run([&] { key = ecla::read_key(); }), testing_pc::RunEnd::returned());
        EXPECT_EQ(key, 'k');
    }
}
