#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pc {

// What the local screen shows: text cells (character, attribute) and the hardware cursor.
struct Frame {
    int columns = 80;
    int rows = 25;
    std::vector<std::uint8_t> cells; // columns × rows × 2 bytes: character then attribute
    int cursor_column = 0;           // 0-based
    int cursor_row = 0;              // 0-based
    bool cursor_visible = true;

    std::uint8_t character(int column, int row) const
    {
        return cells[static_cast<std::size_t>((row * columns + column) * 2)];
    }
    std::uint8_t attribute(int column, int row) const
    {
        return cells[static_cast<std::size_t>((row * columns + column) * 2 + 1)];
    }
    bool operator==(const Frame&) const = default;
};

// The sysop's side of the machine: shows frames, sounds the speaker, delivers local keys.
class Display {
public:
    virtual ~Display() = default;
    // Draws the frame; only what changed since the last one needs to reach the terminal.
    virtual void present(const Frame& frame) = 0;
    virtual void beep() = 0;
    // A descriptor that becomes readable when local input arrives, or -1.
    virtual int input_fd() const = 0;
    // Appends the PC keys that have arrived (an extended key as 0 and its scan code); never blocks.
    virtual void read_keys(std::string& keys) = 0;
    // A shell is about to run: called before shell_terminal() is asked; what it asks for is
    // answered while suspending() is true.
    virtual void prepare_shell() {}
    // Gives the terminal back (for a shell) and takes it again, redrawing everything.
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // The program has ended: the frame shown now is its last screen; what follows is its exit's
    // (a mode switch that clears the screen, the run-time's error report).
    virtual void program_ended() {}
    // The terminal a shell started from the local keyboard runs on: -1 for the door's own standard
    // input and output, nothing when no terminal may have it (the shell does not run).
    virtual std::optional<int> shell_terminal() const { return -1; }
    // False while nobody is at its keyboard (a console socket nobody is attached to): a local call
    // there could only wait.
    virtual bool has_keyboard() const { return true; }
    // False while nobody can see what it shows (a console socket nobody is attached to): a
    // countdown on it need not move every second.
    virtual bool shows_screen() const { return true; }
    // Milliseconds until the display has something due of its own (a lone ESC becomes the Escape
    // key; a handshake runs out), or -1: no wait sleeps past it, and read_keys then acts on it.
    virtual int ms_to_deadline() const { return -1; }
    // True while prepare_shell() waits for a terminal to be lent, or suspend() for its terminal to
    // be let go: the machine's wait serves the display (read_keys) until it is false.
    virtual bool suspending() const { return false; }
};

// What the host does the first time the machine shows its screen: opens the sysop's screen, or
// gives nullptr for a headless PC. The machine asks only once the program has had its chance to
// plug in its lines, so the host can tell the sysop's terminal from the caller's.
using DisplayOpener = std::function<std::unique_ptr<Display>()>;

} // namespace pc
