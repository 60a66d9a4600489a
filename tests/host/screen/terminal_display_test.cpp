/*
 * Runs the sysop's terminal display on a real pseudo-terminal and judges it twice: by the raw
 * bytes it writes and by the screen an emulator makes of them. A test opens a PtyTerminal, opens
 * the display on its device path, presents frames and collects the bytes with take_output; render
 * turns them into a Screen, which mismatches compares with the frame. The emulator starts blank on
 * each call, so a test with several steps joins the pieces and renders the stream from its first
 * byte. A reader thread gathers the bytes and shares them with the test thread under a mutex.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cp437.h"
#include "host/screen/terminal_display.h"
#include "pc/dos/crt.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/machine.h"
#include "test_pc.h"

namespace {

using namespace std::chrono_literals;

// Never valid UTF-8, so ncurses cannot have written it: it marks the end of what the display wrote.
const std::string end_marker = "\xc0\xc1\xf5\xff";

// A pseudo-terminal standing in for the sysop's: gathers everything written to it.
class PtyTerminal {
public:
    PtyTerminal(int rows, int columns)
    {
        char name[256] = {};
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        // Should either call fail, the constructor returns with no reader thread and an empty
        // device name; the destructor copes, as it joins only a joinable thread and skips
        // descriptors still at -1.
        if (openpty(&m_master, &m_slave, name, nullptr, &size) != 0 || pipe(m_stop) != 0) {
            ADD_FAILURE() << "cannot open a pseudo-terminal";
            return;
        }
        m_device = name;
        // Started last, when both descriptors exist; the mutex, condition and buffer declared
        // after m_reader are already built by the time a constructor body runs.
        m_reader = std::thread([this] { read_loop(); });
    }

    ~PtyTerminal()
    {
        // The reader sleeps in poll without a timeout, so a byte in the stop pipe wakes it. It is
        // joined before the descriptors close, or it could poll a closed or reused number.
        if (m_reader.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
            m_reader.join();
        }
        for (int fd : {m_master, m_slave, m_stop[0], m_stop[1]})
            if (fd >= 0) ::close(fd);
    }

    const std::string& device() const { return m_device; }

    // Everything the terminal has received since the last call.
    std::string take_output()
    {
        // The marker goes in on the slave side, as the display's own output does, so it leaves the
        // master behind whatever the display had already written.
        write_all(m_slave, end_marker);
        std::unique_lock lock(m_mutex);
        const bool arrived =
            m_changed.wait_for(lock, 20s, [&] { return m_received.find(end_marker) != std::string::npos; });
        if (!arrived) {
            ADD_FAILURE() << "the terminal output never ended";
            return {};
        }
        // The marker is removed but not returned, and bytes after it stay for the next call:
        // "abc", marker, "de" gives "abc" now and keeps "de".
        const std::size_t end = m_received.find(end_marker);
        std::string out = m_received.substr(0, end);
        m_received.erase(0, end + end_marker.size());
        return out;
    }

    // Keys typed at the terminal.
    void type(const std::string& bytes) { write_all(m_master, bytes); }
    // What another program using the terminal (a shell) writes on it.
    void write_from_elsewhere(const std::string& bytes) { write_all(m_slave, bytes); }

    void resize(int rows, int columns)
    {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        // This changes the size the kernel holds for the terminal and writes nothing to it; the
        // display has to find out by itself.
        ioctl(m_master, TIOCSWINSZ, &size);
    }

private:
    static void write_all(int fd, const std::string& bytes)
    {
        // A write may take fewer bytes than asked, so the loop goes on from where the last one
        // stopped. A failure is recorded and ends it, as retrying could loop forever.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ADD_FAILURE() << "write to the pseudo-terminal failed";
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void read_loop()
    {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // A failed poll, for instance one interrupted by a signal, is tried again.
            if (::poll(fds, 2, -1) < 0) continue;
            // Looked at before the terminal's data, so a request to stop wins even while output is
            // still coming in.
            if (fds[1].revents) return;
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) return;
            // Held only while the buffer changes, not during poll or read, so a test waiting in
            // take_output is not kept from the buffer by a quiet terminal.
            std::lock_guard lock(m_mutex);
            m_received.append(buffer, static_cast<std::size_t>(n));
            m_changed.notify_all();
        }
    }

    int m_master = -1;
    // Stays open as long as the object: with a slave open, reads on the master do not fail when
    // the display closes its own descriptor, and the end of its output can still be collected.
    int m_slave = -1;
    // The reader polls end 0; the destructor writes to end 1.
    int m_stop[2] = {-1, -1};
    std::string m_device;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex; the reader appends and take_output cuts from the front.
    std::string m_received;
};

// The colours are names as the emulator's script prints them, with "default" where the terminal
// type has no colours.
struct Cell {
    char32_t glyph = 0;
    std::string fg, bg;
    bool bold = false;
    bool reverse = false;
};

// The screen an independent terminal emulator (pyte) shows after a stream.
struct Screen {
    int cursor_x = -1;
    int cursor_y = -1;
    bool cursor_hidden = false;
    // Each is read as a single word; "-" is what the tests expect when the stream set none.
    std::string title, icon;
    std::vector<std::vector<Cell>> rows;
};

Screen render(const std::string& stream, int columns, int rows)
{
    Screen screen;
    char stream_path[] = "/tmp/ecla_terminal_stream_XXXXXX";
    // Creates the file so that its name is taken; the descriptor itself is not needed, as the
    // stream is written through the name.
    const int fd = mkstemp(stream_path);
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file";
        return screen;
    }
    ::close(fd);
    // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(stream_path, std::ios::binary) << stream;
    // Found next to this source through __FILE__, so the source tree must be in place when the
    // test runs.
    const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "pyte_screen.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' " + std::to_string(columns) + " " +
                                std::to_string(rows) + " < " + stream_path;
    std::string output;
    // If the command cannot be started the output stays empty, and the check on the number of rows
    // below reports it.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << "pyte_screen.py failed";
    }
    std::filesystem::remove(stream_path);

    std::istringstream in(output);
    // Takes the labels on the first line, which are thrown away: "w 41 13 0 w - w -" gives a
    // visible cursor at 41,13, title "-" and icon "-".
    std::string word;
    int hidden = 0;
    in >> word >> screen.cursor_x >> screen.cursor_y >> hidden >> word >> screen.title >> word >> screen.icon;
    screen.cursor_hidden = hidden != 0;
    std::string line;
    // The extraction above stops in front of the newline; without this call the loop would take
    // the rest of the first line for an empty row of cells.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<Cell>& row = screen.rows.emplace_back();
        // Cells are separated by blanks and their fields by colons: "41:red:black:1:0" is a bold
        // "A" in red on black, not reversed. The glyph is a hexadecimal code point, so a space
        // also arrives as a number and cannot be lost as a separator.
        std::istringstream cells(line);
        std::string text;
        while (cells >> text) {
            std::istringstream fields(text);
            std::string code, bold, reverse;
            Cell cell;
            std::getline(fields, code, ':');
            std::getline(fields, cell.fg, ':');
            std::getline(fields, cell.bg, ':');
            std::getline(fields, bold, ':');
            std::getline(fields, reverse, ':');
            cell.glyph = static_cast<char32_t>(std::stoul(code, nullptr, 16));
            cell.bold = bold == "1";
            cell.reverse = reverse == "1";
            row.push_back(cell);
        }
    }
    EXPECT_EQ(static_cast<int>(screen.rows.size()), rows) << output.substr(0, 2000);
    return screen;
}

// How a terminal type shows a PC attribute: bright colours of their own, eight colours with bold
// for the bright ones, or just bold and reverse.
enum class Colours { sixteen, eight, none };

struct TerminalCase {
    const char* name;
    const char* term;
    Colours colours;
};

// GoogleTest uses this to print the parameter, so a failure names the terminal instead of dumping
// bytes.
std::ostream& operator<<(std::ostream& os, const TerminalCase& c) { return os << c.name << " (TERM=" << c.term << ")"; }

// How a cell with this PC attribute must look on the emulator's screen.
Cell expected_look(std::uint8_t attribute, Colours colours)
{
    static const char* ansi_name[8] = {"black", "red", "green", "brown", "blue", "magenta", "cyan", "white"};
    // The PC has blue in bit 0 and red in bit 2, ANSI the other way round, so the table swaps the
    // two bits: 1 becomes 4, 4 becomes 1, 6 becomes 3, and 2, 5 and 7 stay.
    static const int pc_to_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int fg = attribute & 0x0F;
    // Bit 7 is dropped, so 0xCE is expected to look just like 0x4E: foreground 14, "brightbrown"
    // with sixteen colours, on background 4, "red".
    const int bg = (attribute >> 4) & 0x07;
    Cell look;
    switch (colours) {
    case Colours::sixteen:
        look.fg = std::string(fg & 8 ? "bright" : "") + ansi_name[pc_to_ansi[fg & 7]];
        look.bg = ansi_name[pc_to_ansi[bg]];
        break;
    case Colours::eight:
        look.fg = ansi_name[pc_to_ansi[fg & 7]];
        look.bg = ansi_name[pc_to_ansi[bg]];
        look.bold = (fg & 8) != 0;
        break;
    case Colours::none:
        look.fg = look.bg = "default";
        look.bold = (fg & 8) != 0;
        // Without colours a background shows only as reverse, expected where the foreground is
        // black or its bright form: 0x70 is reversed, 0x78 reversed and bold, 0x1F just bold.
        look.reverse = bg != 0 && (fg & 7) == 0;
        break;
    }
    return look;
}

pc::Frame frame_of_all_bytes(int rows)
{
    pc::Frame frame;
    frame.rows = rows;
    frame.cells.resize(static_cast<std::size_t>(frame.columns * rows * 2));
    for (int i = 0; i < frame.columns * rows; ++i) {
        frame.cells[static_cast<std::size_t>(i * 2)] = static_cast<std::uint8_t>(i);
        // As 29 is odd, 256 cells in a row get 256 different attributes, and i / 256 shifts them
        // for the next block: byte 1 has attribute 29 in cell 1 and 30 in cell 257.
        frame.cells[static_cast<std::size_t>(i * 2 + 1)] = static_cast<std::uint8_t>(i * 29 + i / 256);
    }
    // what a hostile caller would send to retitle, clear, reset or move the sysop's terminal
    const std::string hostile = "\x1b]0;owned\x07\x1b]2;owned\x1b\\\x1b[2J\x1b[H\x1b"
                                "c\x9d"
                                "0;owned\x9c\x9b"
                                "5;5H\x1bP+q\x1b\\";
    // Replaces the character bytes at the start of the last row and leaves the attributes alone.
    // The string must not be longer than a row, or it would run past the end of the cells.
    for (std::size_t i = 0; i < hostile.size(); ++i)
        frame.cells[(static_cast<std::size_t>((rows - 1) * frame.columns) + i) * 2] =
            static_cast<std::uint8_t>(hostile[i]);
    frame.cursor_column = 41;
    // Keeps the cursor inside a frame of fewer than 14 rows.
    frame.cursor_row = std::min(13, rows - 1);
    frame.cursor_visible = true;
    return frame;
}

// The cells of `frame` that fit on `screen` and do not show their glyph in their colours, described.
std::string mismatches(const pc::Frame& frame, const Screen& screen, Colours colours, bool check_looks = true)
{
    std::ostringstream out;
    int count = 0;
    // Only the area common to both is compared, so a small terminal can be checked against a
    // larger frame; render itself reports a screen with the wrong number of rows.
    for (int row = 0; row < std::min<int>(frame.rows, static_cast<int>(screen.rows.size())); ++row) {
        for (int column = 0;
             column < std::min<int>(frame.columns, static_cast<int>(screen.rows[static_cast<std::size_t>(row)].size()));
             ++column) {
            const Cell& shown = screen.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
            const std::uint8_t byte = frame.character(column, row);
            const Cell look = expected_look(frame.attribute(column, row), colours);
            const bool glyph_ok = shown.glyph == host::cp437_glyph(byte);
            const bool look_ok = !check_looks || (shown.fg == look.fg && shown.bg == look.bg &&
                                                  shown.bold == look.bold && shown.reverse == look.reverse);
            if (glyph_ok && look_ok) continue;
            // The first five bad cells are described and the rest only counted: seven give five
            // lines and "... 7 cells in all". With none the result is empty, which is what the
            // tests compare with.
            if (++count <= 5)
                out << "(" << column << "," << row << ") byte " << int(byte) << " attribute "
                    << int(frame.attribute(column, row)) << ": shows U+" << std::hex
                    << static_cast<unsigned>(shown.glyph) << std::dec << " " << shown.fg << "/" << shown.bg
                    << (shown.bold ? " bold" : "") << (shown.reverse ? " reverse" : "") << "; wanted U+" << std::hex
                    << static_cast<unsigned>(host::cp437_glyph(byte)) << std::dec << " " << look.fg << "/" << look.bg
                    << (look.bold ? " bold" : "") << (look.reverse ? " reverse" : "") << "\n";
        }
    }
    if (count > 5) out << "... " << count << " cells in all\n";
    return out.str();
}

// Looks at glyphs, not colours. With first_row equal to the number of rows there is nothing to
// look at and the answer is true.
bool blank_from_row(const Screen& screen, int first_row)
{
    for (std::size_t row = static_cast<std::size_t>(first_row); row < screen.rows.size(); ++row)
        for (const Cell& cell : screen.rows[row])
            if (cell.glyph != U' ') return false;
    return true;
}

class TerminalDisplayTest : public testing::Test {
protected:
    void SetUp() override
    {
        // An unset TERM leaves the optional empty, so TearDown can remove the variable again
        // instead of setting it to an empty string.
        if (const char* term = std::getenv("TERM")) m_saved_term = term;
        // A null argument only asks for the current locale. The name is copied, as a later
        // setlocale call may overwrite the returned string.
        m_saved_locale = std::setlocale(LC_CTYPE, nullptr);
        set_term_type("xterm-256color");
    }

    void TearDown() override
    {
        // A PtyTerminal local to the test body is already destroyed here, so a display still open
        // at this point closes on a terminal whose master is gone.
        display.reset();
        if (m_saved_term) setenv("TERM", m_saved_term->c_str(), 1);
        else unsetenv("TERM");
        std::setlocale(LC_CTYPE, m_saved_locale.c_str());
    }

    // To be called before the display is opened, since the terminal type is looked up then; the
    // tests fail at opening with an unknown one.
    void set_term_type(const char* term) { setenv("TERM", term, 1); }

    // A failed ASSERT leaves only this function. Callers wrap it in ASSERT_NO_FATAL_FAILURE, or
    // they would go on with a null display.
    void open_on(PtyTerminal& pty)
    {
        std::string error;
        display = host::open_terminal_display(pty.device(), error);
        ASSERT_NE(display, nullptr) << error;
    }

    std::unique_ptr<pc::Display> display;

private:
    std::optional<std::string> m_saved_term;
    std::string m_saved_locale;
};

class TerminalDisplayColours : public TerminalDisplayTest, public testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalDisplayColours, EveryByteReachesTheTerminalOnlyAsItsGlyph)
{
    set_term_type(GetParam().term);
    PtyTerminal pty(25, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    const pc::Frame frame = frame_of_all_bytes(25);
    display->present(frame);
    const std::string stream = pty.take_output();

    const Screen screen = render(stream, 80, 25);
    EXPECT_EQ(mismatches(frame, screen, GetParam().colours), "");
    EXPECT_EQ(screen.cursor_x, frame.cursor_column);
    EXPECT_EQ(screen.cursor_y, frame.cursor_row);
    EXPECT_FALSE(screen.cursor_hidden);
    EXPECT_EQ(screen.title, "-");
    EXPECT_EQ(screen.icon, "-");
    // Searched for in the raw stream, because an emulator may swallow such a sequence without a
    // trace on its screen.
    for (const char* forbidden : {"\x1b]", "\x1bP", "\x1b_", "\x1b^",
                                  "\x1b"
                                  "c",
                                  "\x07"})
        EXPECT_EQ(stream.find(forbidden), std::string::npos)
            << "the display wrote " << testing::PrintToString(std::string(forbidden));
    // In UTF-8 a C1 control is 0xC2 followed by 0x80 to 0x9F. The pair is searched for, not the
    // second byte alone, which also occurs in ordinary glyphs: U+2500 is E2 94 80.
    for (char c1 = '\x80'; c1 <= '\x9f' && c1 < 0; ++c1)
        EXPECT_EQ(stream.find(std::string("\xc2") + c1), std::string::npos) << "a C1 control went out";
}

const TerminalCase terminal_cases[] = {
    {"sixteen_colours", "xterm-256color", Colours::sixteen},
    {"eight_colours_and_bold", "xterm", Colours::eight},
    {"no_colours", "vt220", Colours::none},
};

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalDisplayColours, testing::ValuesIn(terminal_cases),
                         [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

TEST_F(TerminalDisplayTest, ANewFrameSendsOnlyTheCellsThatChanged)
{
    PtyTerminal pty(25, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    pc::Frame frame = frame_of_all_bytes(25);
    display->present(frame);
    const std::string first = pty.take_output();

    // Three kinds of change: a glyph in the first cell, an attribute alone in cell 1000 (0x4B
    // becomes 0x4E), and a glyph in the bottom right corner, where a plain write can make a
    // terminal scroll.
    frame.cells[0] = 'A';
    frame.cells[(12 * 80 + 40) * 2 + 1] = 0x4E;
    frame.cells[(24 * 80 + 79) * 2] = 0xDB;
    frame.cursor_column = 10;
    frame.cursor_row = 20;
    frame.cursor_visible = false;
    display->present(frame);
    const std::string second = pty.take_output();

    // A full redraw has 2000 cells and needs at least a byte for each, so this limit tells the two
    // apart with room to spare.
    EXPECT_LT(second.size(), 300u) << "a full redraw took " << first.size() << " bytes";
    const Screen screen = render(first + second, 80, 25);
    EXPECT_EQ(mismatches(frame, screen, Colours::sixteen), "");
    EXPECT_TRUE(screen.cursor_hidden);
    EXPECT_EQ(screen.cursor_x, 10);
    EXPECT_EQ(screen.cursor_y, 20);

    // Nothing but the cursor's visibility differs now, and that alone has to be sent.
    frame.cursor_visible = true;
    display->present(frame);
    EXPECT_FALSE(render(first + second + pty.take_output(), 80, 25).cursor_hidden);
}

TEST_F(TerminalDisplayTest, TallFramesAndBackTo25Rows)
{
    PtyTerminal pty(50, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    std::string stream;
    // Tallest first, on one display: each shorter frame must wipe the rows the one before it left
    // below.
    for (int rows : {50, 43, 25}) {
        const pc::Frame frame = frame_of_all_bytes(rows);
        display->present(frame);
        stream += pty.take_output();
        const Screen screen = render(stream, 80, 50);
        EXPECT_EQ(mismatches(frame, screen, Colours::sixteen), "") << rows << " rows";
        EXPECT_TRUE(blank_from_row(screen, rows)) << rows << " rows";
        EXPECT_EQ(screen.cursor_y, frame.cursor_row) << rows << " rows";
    }
}

TEST_F(TerminalDisplayTest, ASmallTerminalShowsWhatFitsAndTheSizeNeededThenAllOnceEnlarged)
{
    PtyTerminal pty(10, 40);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    pc::Frame frame = frame_of_all_bytes(25);
    frame.cursor_column = 50;
    frame.cursor_row = 20;
    display->present(frame);
    std::string stream = pty.take_output();
    Screen screen = render(stream, 40, 10);
    // What fits, above one line on the last row that says what the screen needs.
    pc::Frame fitting = frame;
    // The tenth row belongs to the message. Cells are stored row by row, so cutting the vector
    // keeps the first nine rows whole, and mismatches stops at the terminal's 40 columns.
    fitting.rows = 9;
    fitting.cells.resize(static_cast<std::size_t>(frame.columns * fitting.rows * 2));
    EXPECT_EQ(mismatches(fitting, screen, Colours::sixteen), "");
    std::string last_row;
    for (const Cell& cell : screen.rows[9]) last_row += static_cast<char>(cell.glyph);
    // The message is cut at the terminal's width, here after "this one i".
    EXPECT_EQ(last_row, std::string("ecla needs an 80x25 terminal; this one is 40x10.").substr(0, 40));
    EXPECT_TRUE(screen.rows[9][0].reverse);
    EXPECT_TRUE(screen.cursor_hidden) << "the cursor is off the terminal";

    pty.resize(30, 100);
    std::string keys;
    // No new frame is presented after the resize: this call has to notice the new size and redraw
    // the last frame in full.
    display->read_keys(keys);
    stream += pty.take_output();
    screen = render(stream, 100, 30);
    EXPECT_EQ(mismatches(frame, screen, Colours::sixteen), "");
    EXPECT_FALSE(screen.cursor_hidden);
    EXPECT_EQ(screen.cursor_x, 50);
    EXPECT_EQ(screen.cursor_y, 20);
}

TEST_F(TerminalDisplayTest, SuspendLeavesTheTerminalAloneAndResumeRedrawsEverything)
{
    PtyTerminal pty(25, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    pc::Frame frame = frame_of_all_bytes(25);
    display->present(frame);
    std::string stream = pty.take_output();

    display->suspend();
    EXPECT_EQ(display->input_fd(), -1);
    stream += pty.take_output();
    // Holds no newline, which the terminal's output processing could turn into CR LF and so spoil
    // the exact comparison below.
    const std::string shell = "\x1b[H\x1b[2J$ exit";
    pty.write_from_elsewhere(shell);
    // Changed while suspended, so that resume must draw the newest frame and not the one shown
    // before the suspension.
    frame.cells[2] = 'Z';
    display->present(frame);
    display->beep();
    EXPECT_EQ(pty.take_output(), shell) << "the display wrote while suspended";
    stream += shell;

    display->resume();
    EXPECT_GE(display->input_fd(), 0);
    stream += pty.take_output();
    const Screen screen = render(stream, 80, 25);
    EXPECT_EQ(mismatches(frame, screen, Colours::sixteen), "");
    EXPECT_EQ(screen.cursor_x, frame.cursor_column);
    EXPECT_EQ(screen.cursor_y, frame.cursor_row);
}

// A frame holding `rows` lines of text, one per row from the top.
pc::Frame text_frame(const std::vector<std::string>& rows)
{
    pc::Frame frame;
    // Cells without text stay byte 0 on attribute 0. A line longer than the frame's columns would
    // run on into the next row.
    frame.cells.assign(static_cast<std::size_t>(frame.columns * frame.rows * 2), 0);
    for (std::size_t row = 0; row < rows.size(); ++row)
        for (std::size_t column = 0; column < rows[row].size(); ++column) {
            const std::size_t cell = row * static_cast<std::size_t>(frame.columns) + column;
            frame.cells[cell * 2] = static_cast<std::uint8_t>(rows[row][column]);
            frame.cells[cell * 2 + 1] = 0x07;
        }
    return frame;
}

// At the end, and for the sysop's shell, the terminal scrolls on all its rows again with the cursor
// where curses left it; the program's last screen is written out, and a run-time error's report,
// shown on the screen the exit cleared, comes below it.
TEST_F(TerminalDisplayTest, TheEndGivesBackTheWholeScrollRegionAndKeepsTheLastScreen)
{
    PtyTerminal pty(30, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    // Save the cursor, scroll on rows 1 to 30, restore the cursor. Setting the region moves the
    // cursor home, hence the pair around it; 30 is the height of this pseudo-terminal.
    const std::string whole_region = "\x1b"
                                     "7\x1b[1;30r\x1b"
                                     "8";
    display->present(text_frame({"Votre Phrase Est:", "", "un"}));
    pty.take_output();
    display->suspend();
    EXPECT_NE(pty.take_output().find(whole_region), std::string::npos) << "the shell's terminal";
    display->resume();
    // Makes the frame shown so far the program's last screen; what is presented afterwards counts
    // as the report that goes below it.
    display->program_ended();
    display->present(text_frame({"Runtime error 5 at 0000:0000."}));
    pty.take_output();
    display.reset();
    const std::string end = pty.take_output();
    const std::size_t region = end.find(whole_region);
    ASSERT_NE(region, std::string::npos) << testing_pc::printable(end);
    // Whatever comes before the region's reset is ignored. After it, the empty row between the
    // texts is kept, while the unused columns and the rows below the text are not written.
    EXPECT_EQ(end.substr(region + whole_region.size()),
              "Votre Phrase Est:\r\n\r\nun\r\nRuntime error 5 at 0000:0000.\r\n");
}

TEST_F(TerminalDisplayTest, BeepRingsTheTerminalBell)
{
    PtyTerminal pty(25, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    display->present(frame_of_all_bytes(25));
    // Empties the buffer, so the comparison below sees the beep's bytes alone: one BEL and no
    // redraw.
    pty.take_output();
    display->beep();
    EXPECT_EQ(pty.take_output(), "\x07");
}

// Reads keys until `count` bytes have come or a generous limit passes.
std::string read_keys(pc::Display& display, std::size_t count)
{
    std::string keys;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (keys.size() < count && std::chrono::steady_clock::now() < give_up) {
        // The short timeout lets read_keys run even when nothing more arrives, which a lone ESC
        // needs to be given out. With a descriptor of -1 poll ignores the entry and simply waits.
        pollfd fd{display.input_fd(), POLLIN, 0};
        ::poll(&fd, 1, 5);
        display.read_keys(keys);
    }
    return keys;
}

TEST_F(TerminalDisplayTest, KeysTypedAtTheTerminalArriveAsPcKeys)
{
    PtyTerminal pty(25, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    ASSERT_GE(display->input_fd(), 0);
    // Becomes the letter, Up (0, 0x48), Enter, Backspace (DEL turned into 8), the CP437 byte 0x82
    // for the two UTF-8 bytes of U+00E9, and F1 (0, 0x3B).
    pty.type("a\x1b[A\r\x7f\xc3\xa9\x1bOP");
    // The length is given because the string contains zero bytes, at the first of which it would
    // otherwise end.
    const std::string expected("a\0\x48\r\x08\x82\0\x3b", 8);
    EXPECT_EQ(testing::PrintToString(read_keys(*display, expected.size())), testing::PrintToString(expected));
    pty.type("\x1b");
    EXPECT_EQ(read_keys(*display, 1), "\x1b");
}

// A lone ESC is the Escape key once its wait for more bytes is over: the machine's wait for a key
// wakes for it on its own, with nothing else typed.
TEST_F(TerminalDisplayTest, ALoneEscapeEndsTheMachinesWaitForAKey)
{
    PtyTerminal pty(25, 80);
    ASSERT_NO_FATAL_FAILURE(open_on(pty));
    ASSERT_EQ(display->ms_to_deadline(), -1) << "nothing pending, nothing due";
    pc::MachineSettings settings;
    settings.screen = "none";
    pc::MachineConnections connections;
    // The machine owns the display from here on and the fixture's pointer is null, so TearDown's
    // reset has nothing to do. The machine is declared after pty and thus destroyed before it.
    connections.display = std::move(display);
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    pty.type("\x1b");
    // Should the wait not wake for it, a key typed much later ends it.
    std::mutex lock;
    std::condition_variable ended;
    bool read = false;
    bool late_key_typed = false;
    // A guard against hanging: after 10 seconds without a key it types "x", which ends the wait
    // and lets the test fail instead of blocking.
    std::thread late_key([&] {
        std::unique_lock held(lock);
        if (ended.wait_for(held, 10s, [&] { return read; })) return;
        late_key_typed = true;
        pty.type("x");
    });
    std::string keys;
    const int code = pc::run_program(*machine, [&] {
        keys.push_back(pc::crt_read_key());
        // An extended key comes as 0 and a second code; reading both lets a wrong key show up
        // whole in the comparison.
        if (keys.front() == 0) keys.push_back(pc::crt_read_key());
    });
    {
        std::lock_guard held(lock);
        // Set under the lock, so the change cannot slip in between the guard thread's test of the
        // flag and its going to sleep, where the notification would be lost.
        read = true;
    }
    ended.notify_all();
    // Joined before late_key_typed is read, so the thread can no longer change it.
    late_key.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(keys, "\x1b");
    EXPECT_FALSE(late_key_typed) << "the Escape key came only with the next key typed";
}

TEST_F(TerminalDisplayTest, AHungUpTerminalStopsOfferingInput)
{
    // Opened directly, since a PtyTerminal keeps a slave open and closes its master only when
    // destroyed; here both ends must go while the display is in use.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::string error;
    display = host::open_terminal_display(name, error);
    ASSERT_NE(display, nullptr) << error;
    ::close(slave);
    ::close(master);
    std::string keys;
    // The hang-up is noticed in this call, which must return without keys; afterwards there is no
    // descriptor left to poll.
    display->read_keys(keys);
    EXPECT_EQ(display->input_fd(), -1);
    EXPECT_EQ(keys, "");
}

TEST_F(TerminalDisplayTest, OpeningFailsWithAMessage)
{
    std::string error;
    EXPECT_EQ(host::open_terminal_display("/nonexistent/tty9", error), nullptr);
    EXPECT_NE(error.find("/nonexistent/tty9"), std::string::npos) << error;
    // Cleared before each attempt, so that text left from the one before cannot satisfy the next
    // check.
    error.clear();
    // This path can be opened, unlike the first, so the refusal has to come from the check for a
    // terminal.
    EXPECT_EQ(host::open_terminal_display("/dev/null", error), nullptr);
    EXPECT_NE(error.find("not a terminal"), std::string::npos) << error;

    // A working terminal, which leaves the unknown type as the one reason to fail.
    PtyTerminal pty(25, 80);
    set_term_type("no-such-terminal-type");
    error.clear();
    EXPECT_EQ(host::open_terminal_display(pty.device(), error), nullptr);
    EXPECT_NE(error.find("no-such-terminal-type"), std::string::npos) << error;
}

} // namespace
