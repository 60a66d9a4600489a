#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "host/screen/key_decoder.h"
#include "pc/hardware/display.h"

struct screen; // ncurses' SCREEN

namespace host {

// The sysop's terminal: shows frames with ncursesw and decodes its keys into PC keys.
// A frame's bytes reach the terminal only as code page 437 glyphs, never as control codes.
class TerminalDisplay : public pc::Display {
public:
    // Takes over the terminal on `device` ("tty": the controlling terminal); nullptr and the message on failure.
    static std::unique_ptr<TerminalDisplay> open(const std::string& device, std::string& error);
    ~TerminalDisplay() override;
    TerminalDisplay(const TerminalDisplay&) = delete;
    TerminalDisplay& operator=(const TerminalDisplay&) = delete;

    void present(const pc::Frame& frame) override;
    void beep() override;
    // While suspended the shell owns the keyboard, so no descriptor is offered.
    int input_fd() const override { return m_suspended ? -1 : m_input_fd; }
    void read_keys(std::string& keys) override;
    // A lone ESC (or an unfinished sequence) is due when its wait for more bytes ends.
    int ms_to_deadline() const override;
    void suspend() override;
    void resume() override;
    void program_ended() override;
    // A shell from the sysop's keys runs on this terminal itself, never on the door's standard I/O.
    std::optional<int> shell_terminal() const override { return m_shell_fd; }
    // Whether the last screen's text is written out when the display closes (it is by default).
    void set_keeps_last_words(bool keeps) { m_keeps_last_words = keeps; }

private:
    enum class Colours { none, eight, sixteen };

    TerminalDisplay() = default;
    void set_up_colours();
    void draw(const pc::Frame& frame);
    void draw_cell(const pc::Frame& frame, int column, int row);
    void place_cursor(const pc::Frame& frame);
    // Brings the screen's size in line with the terminal's; true when it changed since the last drawing.
    bool follow_terminal_size();
    bool terminal_resized() const;
    // Gives the terminal its whole height to scroll in again, the cursor where it is.
    void restore_scroll_region();
    // One line on the terminal's last row when it is too small for the frame.
    void show_size_needed(const pc::Frame& frame);

    ::screen* m_screen = nullptr;
    std::FILE* m_output = nullptr;
    std::FILE* m_input = nullptr;
    int m_input_fd = -1;
    int m_shell_fd = -1; // the terminal opened for reading and writing, blocking, for a shell
    KeyDecoder m_decoder;
    Colours m_colours = Colours::none;
    bool m_pair_zero_is_grey_on_black = false; // only 64 pairs: grey on black takes pair 0 (curses' white on black)
    pc::Frame m_shown;                         // the frame the terminal shows (or will show on resume)
    bool m_redraw_all = true;
    bool m_suspended = false;
    int m_cursor_visibility = -1; // as last given to curs_set; -1 unknown
    int m_drawn_rows = 0;         // terminal size the cells were drawn for
    int m_drawn_columns = 0;
    bool m_keeps_last_words = true;
    std::string m_last_words; // the text of the last frame that held any, written out at the end
    bool m_program_ended = false;
    std::string m_program_words; // m_last_words when the program's own part ended
};

// Opens the sysop's terminal on `device` ("tty" for the controlling terminal, else a terminal device path),
// using $TERM; nullptr and the message in `error` on failure.
std::unique_ptr<pc::Display> open_terminal_display(const std::string& device, std::string& error);

// True when open_terminal_display could take the terminal on `device`, checked without writing
// anything to it; false and the reason in `error` otherwise.
bool check_terminal_display(const std::string& device, std::string& error);

} // namespace host
