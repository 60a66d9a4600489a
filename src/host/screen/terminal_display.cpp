/*
 * Paints PC text frames onto a terminal through ncurses and turns the terminal's raw bytes into
 * keys. Each frame enters through present, which draws the cells that differ from the remembered
 * m_shown and then replaces it. Keys bypass curses' own input: read_keys reads the descriptor,
 * feeds the decoder and also notices a resized terminal. Between suspend and resume nothing is
 * drawn or read, though present still records the frame for resume to show. Curses acts on one
 * current screen per process, so the public methods call set_term before they touch it.
 */
#include "host/screen/terminal_display.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <string>

#include "host/cp437.h"
#include "host/screen/frame_text.h"
#include "host/screen/terminfo.h"

namespace host {

namespace {

// curses colour numbers of the PC's eight base colours (black, blue, green, cyan, red, magenta, brown, grey)
constexpr std::array<short, 8> curses_colour = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                                COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

bool utf8_locale() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

// Glyphs go out as UTF-8, so the character type locale must be a UTF-8 one.
bool use_utf8_locale()
{
    if (utf8_locale()) return true;
    // The empty name selects the environment's own locale, tried before the fixed ones. A
    // successful setlocale changes LC_CTYPE for the whole process, even when its codeset is then
    // refused and the next name is tried.
    for (const char* name : {"", "C.UTF-8", "C.utf8", "en_US.UTF-8"})
        if (std::setlocale(LC_CTYPE, name) && utf8_locale()) return true;
    return false;
}

// What a sysop whose terminal cannot be used may do instead.
const char* const terminal_way_out =
    ": set TERM to the terminal's type (for example TERM=xterm-256color), or ECLA_SCREEN=none to run without the "
    "local screen";

// A steady clock, so setting the system's time neither cuts short nor prolongs the wait after an
// ESC.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool check_terminal_display(const std::string& device, std::string& error)
{
    if (!use_utf8_locale()) {
        error = "no UTF-8 locale is available for the terminal";
        return false;
    }
    const char* term = std::getenv("TERM");
    if (!term || !*term) {
        error = std::string("TERM is not set") + terminal_way_out;
        return false;
    }
    const std::string path = device == "tty" ? "/dev/tty" : device;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!isatty(fd)) {
        ::close(fd);
        error = path + " is not a terminal";
        return false;
    }
    const std::string problem = terminfo_problem(term, fd);
    ::close(fd);
    if (!problem.empty()) {
        error = problem + terminal_way_out;
        return false;
    }
    return true;
}

std::unique_ptr<TerminalDisplay> TerminalDisplay::open(const std::string& device, std::string& error)
{
    // Also switches LC_CTYPE to UTF-8 and makes sure TERM is set, which the later use of term in a
    // message relies on.
    if (!check_terminal_display(device, error)) return nullptr;
    const char* term = std::getenv("TERM");
    const std::string path = device == "tty" ? "/dev/tty" : device;
    // Separate opens: input is non-blocking while output blocks, so a slow terminal never loses a frame.
    const int out_fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (out_fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const int in_fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (in_fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        ::close(out_fd);
        return nullptr;
    }

    // From here on an early return runs the destructor, which copes with members still null or -1
    // and closes what was already taken over.
    std::unique_ptr<TerminalDisplay> display(new TerminalDisplay);
    display->m_output = fdopen(out_fd, "w");
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; after a failure it
    // is still ours to close.
    if (!display->m_output) ::close(out_fd);
    display->m_input = fdopen(in_fd, "r");
    if (!display->m_input) ::close(in_fd);
    if (!display->m_output || !display->m_input) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return nullptr;
    }
    display->m_input_fd = in_fd;
    display->m_shell_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (display->m_shell_fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }

    // The size comes from the device itself, not from LINES/COLUMNS meant for some other terminal
    // nor from the terminal type's default size.
    use_env(FALSE);
    // These settings count when newterm works out the size, so they must come before it.
    use_tioctl(TRUE);
    display->m_screen = newterm(nullptr, display->m_output, display->m_input);
    if (!display->m_screen) {
        error = std::string("cannot use terminal type ") + term + " on " + path + terminal_way_out;
        return nullptr;
    }
    set_term(display->m_screen);
    // In raw mode Ctrl-C, Ctrl-Z and Ctrl-S arrive as bytes for the decoder instead of raising
    // signals or stopping output.
    raw();
    noecho();
    // Keeps the Enter key's carriage return from being turned into a line feed on input.
    nonl();
    keypad(stdscr, FALSE);
    meta(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    // An update must finish even while keys are waiting.
    typeahead(-1);
    display->set_up_colours();
    return display;
}

TerminalDisplay::~TerminalDisplay()
{
    if (m_screen) {
        set_term(m_screen);
        // A suspended display has already left curses mode and had its scroll region restored by
        // suspend.
        if (!m_suspended) {
            curs_set(1);
            endwin();
            restore_scroll_region();
        }
        delscreen(m_screen);
    }
    // The door's last screen stays readable on the terminal's own screen once curses has left it;
    // a run-time error's report, shown on the cleared screen at the exit, comes below it.
    std::string words = m_last_words;
    // When the final screen still begins with the program's last text, that text is not written
    // twice; when the screen was cleared in between, the saved text goes in front.
    if (m_program_ended && words.rfind(m_program_words, 0) != 0) words = m_program_words + words;
    if (m_output && m_keeps_last_words && !words.empty()) {
        std::fputs(words.c_str(), m_output);
        std::fflush(m_output);
    }
    if (m_output) std::fclose(m_output);
    if (m_input) std::fclose(m_input);
    if (m_shell_fd >= 0) ::close(m_shell_fd);
}

void TerminalDisplay::restore_scroll_region()
{
    // curses leaves the scroll region it set, and the terminal keeps it on its own screen too:
    // later lines would all land on one row. Setting it homes the cursor, so the cursor is kept.
    winsize size{};
    const int rows = ioctl(fileno(m_output), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 ? size.ws_row : LINES;
    std::fputs(full_scroll_region(rows).c_str(), m_output);
    std::fflush(m_output);
}

void TerminalDisplay::program_ended()
{
    m_program_ended = true;
    m_program_words = m_last_words;
}

void TerminalDisplay::set_up_colours()
{
    if (!has_colors() || start_color() == ERR) return;
    // The highest pair used is 1 + 7 * 16 + 15 = 128, hence more than 128 pairs, counting pair 0,
    // which init_pair cannot set.
    if (COLORS >= 16 && COLOR_PAIRS > 16 * 8) {
        m_colours = Colours::sixteen;
        for (std::size_t background = 0; background < 8; ++background)
            for (std::size_t foreground = 0; foreground < 16; ++foreground)
                init_pair(static_cast<short>(1 + background * 16 + foreground),
                          static_cast<short>(curses_colour[foreground & 7] + static_cast<short>(foreground & 8)),
                          curses_colour[background]);
    } else if (COLORS >= 8 && COLOR_PAIRS >= 8 * 8) {
        m_colours = Colours::eight;
        m_pair_zero_is_grey_on_black = COLOR_PAIRS == 8 * 8;
        for (std::size_t background = 0; background < 8; ++background)
            for (std::size_t foreground = 0; foreground < 8; ++foreground) {
                const auto index = static_cast<int>(background * 8 + foreground);
                // With exactly 64 pairs, pair 0 has to serve too. Flipping the low three bits is
                // one-to-one over 0 to 63 and moves grey on black (index 7) to pair 0, while black
                // on black (index 0) gets pair 7.
                const int pair = m_pair_zero_is_grey_on_black ? index ^ 7 : 1 + index;
                if (pair != 0)
                    init_pair(static_cast<short>(pair), curses_colour[foreground], curses_colour[background]);
            }
    }
}

bool TerminalDisplay::terminal_resized() const
{
    // Compares with the size last drawn for, not with LINES and COLS, and changes nothing;
    // follow_terminal_size does the adjusting.
    winsize size{};
    return ioctl(fileno(m_output), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
           (size.ws_row != m_drawn_rows || size.ws_col != m_drawn_columns);
}

bool TerminalDisplay::follow_terminal_size()
{
    winsize size{};
    if (ioctl(fileno(m_output), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
        (size.ws_row != LINES || size.ws_col != COLS))
        resize_term(size.ws_row, size.ws_col);
    // The drawn size starts as 0 by 0, so the first drawing counts as a change.
    const bool changed = LINES != m_drawn_rows || COLS != m_drawn_columns;
    m_drawn_rows = LINES;
    m_drawn_columns = COLS;
    return changed;
}

void TerminalDisplay::draw_cell(const pc::Frame& frame, int column, int row)
{
    const std::uint8_t attribute = frame.attribute(column, row);
    const int foreground = attribute & 0x0F;
    // Three bits of background: the attribute's top bit is ignored.
    const int background = (attribute >> 4) & 0x07;
    attr_t attributes = A_NORMAL;
    short pair = 0;
    switch (m_colours) {
    // Must match the numbering in set_up_colours. Attribute 0x1E has foreground 14 and background
    // 1, giving pair 1 + 16 + 14 = 31.
    case Colours::sixteen: pair = static_cast<short>(1 + background * 16 + foreground); break;
    case Colours::eight: {
        const int index = background * 8 + (foreground & 7);
        // The same attribute 0x1E gives index 8 + 6 = 14, so pair 9 with 64 pairs or 15 with more;
        // bold stands in for the bright bit.
        pair = static_cast<short>(m_pair_zero_is_grey_on_black ? index ^ 7 : 1 + index);
        if (foreground & 8) attributes |= A_BOLD;
        break;
    }
    case Colours::none:
        if (foreground & 8) attributes |= A_BOLD;
        // Without colours, black on any other background is shown in reverse, so 0x70 still stands
        // out from 0x07.
        if (background != 0 && (foreground & 7) == 0) attributes |= A_REVERSE;
        break;
    }
    const wchar_t text[2] = {static_cast<wchar_t>(cp437_glyph(frame.character(column, row))), L'\0'};
    cchar_t cell;
    setcchar(&cell, text, attributes, pair, nullptr);
    // This call neither advances the cursor nor wraps, so filling the bottom right cell does not
    // disturb the screen.
    mvwadd_wchnstr(stdscr, row, column, &cell, 1);
}

void TerminalDisplay::show_size_needed(const pc::Frame& frame)
{
    // Runs after the cells on each drawing, because a changed cell in the last row may have
    // overwritten the message. An 80x25 frame on an 80x24 terminal gets it on row 23.
    if (LINES >= frame.rows && COLS >= frame.columns) return;
    const std::string text = "ecla needs an " + std::to_string(frame.columns) + "x" + std::to_string(frame.rows) +
                             " terminal; this one is " + std::to_string(COLS) + "x" + std::to_string(LINES) + ".";
    wattr_set(stdscr, A_REVERSE, 0, nullptr);
    mvwaddnstr(stdscr, LINES - 1, 0, text.c_str(), COLS);
    wclrtoeol(stdscr);
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
}

void TerminalDisplay::place_cursor(const pc::Frame& frame)
{
    const bool inside =
        frame.cursor_row >= 0 && frame.cursor_row < LINES && frame.cursor_column >= 0 && frame.cursor_column < COLS;
    if (inside) wmove(stdscr, frame.cursor_row, frame.cursor_column);
    wrefresh(stdscr);
    const int visibility = frame.cursor_visible && inside ? 1 : 0;
    // The new state is remembered when curs_set accepts it; after a refusal the next drawing tries
    // again.
    if (visibility != m_cursor_visibility && curs_set(visibility) != ERR) m_cursor_visibility = visibility;
}

void TerminalDisplay::draw(const pc::Frame& frame)
{
    const bool same_shape =
        frame.columns == m_shown.columns && frame.rows == m_shown.rows && m_shown.cells.size() == frame.cells.size();
    // follow_terminal_size stands first so that short-circuiting cannot skip its update of the
    // drawn size. A differing shape forces a full drawing, which also keeps the loop below from
    // indexing m_shown with another frame's coordinates.
    const bool all = follow_terminal_size() || m_redraw_all || !same_shape;
    if (all) {
        werase(stdscr);
        // Makes the next refresh clear the real terminal and repaint it whole, whatever curses
        // believes is there.
        clearok(curscr, TRUE);
    }
    const int rows = std::min(frame.rows, LINES);
    const int columns = std::min(frame.columns, COLS);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column)
            if (all || frame.character(column, row) != m_shown.character(column, row) ||
                frame.attribute(column, row) != m_shown.attribute(column, row))
                draw_cell(frame, column, row);
    show_size_needed(frame);
    place_cursor(frame);
    m_redraw_all = false;
}

void TerminalDisplay::present(const pc::Frame& frame)
{
    // Each cell takes two bytes, character and attribute, so an 80x25 frame needs 4000. A shorter
    // one is ignored and the previous frame stays.
    if (frame.cells.size() < static_cast<std::size_t>(frame.columns * frame.rows * 2)) return;
    if (!m_suspended) {
        set_term(m_screen);
        draw(frame);
    }
    // Stored after drawing, since draw compares the new frame with the old m_shown.
    m_shown = frame;
    if (std::string text = frame_text(frame); !text.empty()) m_last_words = std::move(text);
}

void TerminalDisplay::beep()
{
    if (m_suspended) return;
    set_term(m_screen);
    ::beep();
}

void TerminalDisplay::read_keys(std::string& keys)
{
    if (m_suspended) return;
    set_term(m_screen);
    // a frame that does not change is not presented again, so a resized terminal is redrawn from here
    if (!m_shown.cells.empty() && terminal_resized()) draw(m_shown);
    const std::int64_t now = now_ms();
    if (m_input_fd >= 0) {
        char buffer[256];
        // At most 16 reads of 256 bytes, 4096 in all, so a flood of input cannot hold the caller
        // here.
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t n = ::read(m_input_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), now, keys);
                continue;
            }
            // A hung-up terminal stays readable for ever; stop offering it so idle waits do not spin.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) m_input_fd = -1;
            break;
        }
    }
    // Comes after the reads, so bytes already waiting can complete a sequence before its time runs
    // out.
    m_decoder.flush_pending(now, keys);
}

int TerminalDisplay::ms_to_deadline() const
{
    const std::int64_t due = m_decoder.pending_due_ms();
    if (m_suspended || due < 0) return -1;
    // An overdue sequence gives 0, not a negative number, which would read as no deadline. With
    // the last byte at 1000 and the clock at 1020, 30 ms remain.
    return static_cast<int>(std::max<std::int64_t>(0, due - now_ms()));
}

void TerminalDisplay::suspend()
{
    if (m_suspended) return;
    set_term(m_screen);
    endwin();
    // The sysop's shell scrolls on the whole terminal.
    restore_scroll_region();
    m_suspended = true;
}

void TerminalDisplay::resume()
{
    if (!m_suspended) return;
    m_suspended = false;
    // Half a sequence from before the shell must not join keys typed after it.
    m_decoder.reset();
    // The shell has overwritten the terminal, and comparing m_shown with itself would find no cell
    // to draw.
    m_redraw_all = true;
    m_cursor_visibility = -1;
    set_term(m_screen);
    if (!m_shown.cells.empty()) {
        draw(m_shown);
    } else {
        // With no frame yet, a refresh alone takes the terminal back into curses mode after
        // endwin.
        wrefresh(stdscr);
    }
}

std::unique_ptr<pc::Display> open_terminal_display(const std::string& device, std::string& error)
{
    return TerminalDisplay::open(device, error);
}

} // namespace host
