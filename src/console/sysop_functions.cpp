/*
 * Carries out what the sysop asks for at the local keyboard: a chat, a screen of call data, and a
 * trip to the command shell. Chat goes through the console_ functions, so both sides see it, while
 * the data screen uses the crt_ functions and stays local. The two that take over the screen save
 * it first and restore it at the end.
 */
#include "console/sysop_functions.h"

#include <string>

#include "call/door_context.h"
#include "console/console.h"
#include "console/status_line.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "serial/port.h"
#include "util/screen_save.h"

namespace ecla {

namespace {

constexpr char esc = 0x1B;
constexpr int wrap_column = 76;

void info_line(const char* label, long value) { pc::crt_write_line(std::string(label) + std::to_string(value)); }

} // namespace

void wait_local_key()
{
    // An extended key arrives as 0 followed by its scan code; the second read takes the code,
    // which would otherwise pass for the next key.
    if (pc::crt_read_key() == 0) pc::crt_read_key();
}

void sysop_chat()
{
    console_write_line();
    set_foreground(12);
    console_write_line("Chat mode enabled. ESC exits.");
    set_foreground(9);
    bool last_remote = false;
    int wrap = 0;
    pc::Text word;
    char key;
    do {
        key = read_key();
        // Colour changes only when the typing side changes: 14 for the caller, 9 for the sysop.
        if (ctx.console.key_from_remote != last_remote) {
            set_foreground(ctx.console.key_from_remote ? 14 : 9);
            last_remote = ctx.console.key_from_remote;
        }
        console_write(std::string_view(&key, 1));
        if (key == '\b') {
            // The echoed backspace only moved the cursor, so a space blanks the character and a
            // second backspace steps back again.
            console_write(" \b");
            if (!word.empty()) word.pop_back();
        }
        if (key == '\r') {
            console_write("\n");
            wrap = 0;
            word.clear();
        }
        if (key != ' ' && key != '\b' && key != '\r') word.push_back(key);
        if (key == ' ') {
            wrap = pc::crt_where_x();
            word.clear();
        }
        if (pc::crt_where_x() >= wrap_column) {
            // wrap is 0 until a space is typed after the last Enter, and then there is no word
            // start to go back to. With wrap at 71, "hello" brings the cursor to 76: five
            // characters are erased and the word is written again on the next line.
            if (wrap == 0) {
                console_write_line();
            } else {
                while (pc::crt_where_x() > wrap) console_write("\b \b");
                console_write_line();
                console_write(word);
            }
        }
    } while (key != esc);
    set_foreground(ctx.console.default_fore);
}

void show_system_info()
{
    console_write_line();
    console_write_line("Sysop using system, please stand-by....");
    screen_save();
    pc::crt_clear_screen();
    pc::crt_write_line();
    pc::crt_write_line("- Current system information -");
    pc::crt_write_line();
    info_line("    Baud rate: ", ctx.call.baud_rate);
    pc::crt_write_line(std::string("        Local: ") + (ctx.call.local_mode ? "TRUE" : "FALSE"));
    info_line("     Graphics: ", ctx.call.graphics_level);
    info_line("    Time left: ", ctx.call.time_left);
    info_line("     Com Port: ", ctx.call.com_port);
    pc::crt_write_line("         User: " + ctx.call.user_first_name.str() + " " + ctx.call.user_last_name.str());
    info_line(" Access level: ", ctx.call.access_level);
    info_line("  Time-credit: ", ctx.call.time_adjust);
    info_line("    Time-left: ", minutes_remaining());
    info_line("  Node number: ", ctx.call.node_number);
    pc::crt_write_line();
    pc::crt_write("  - - - Hit any key - - - ");
    wait_local_key();
    screen_restore();
}

void drop_to_dos()
{
    screen_save();
    if (!ctx.call.local_mode) port_close();
    pc::swap_vectors();
    const pc::Text shell = pc::get_env("COMSPEC");
    // Without COMSPEC no shell runs, but the port is still selected again and the screen restored.
    if (!shell.empty()) pc::exec(shell, "");
    pc::swap_vectors();
    if (!ctx.call.local_mode) port_select(ctx.call.com_port);
    screen_restore();
}

} // namespace ecla
