/*
 * Sends the door's output to both the caller's line and the local screen, and turns incoming keys
 * into characters and whole lines. The port gets the text as written, while the screen gets a copy
 * that may lose its BELs or have its digits masked. Input climbs from wait_key through read_key,
 * which folds cursor sequences into control codes, to read_line, which also serves answers stacked
 * with semicolons. The shared ctx steers all of this, so local_mode, ansi_on and the remap tables
 * must be set beforehand.
 */
#include "console/console.h"

#include <string>

#include "call/door_context.h"
#include "console/wait_key.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "serial/port.h"
#include "util/text_utils.h"

namespace ecla {

namespace {

// SGR colour numbers by PC colour; 100 added for the bright colours, sent with the "1;" prefix.
constexpr std::uint8_t fore_sgr[16] = {30, 34, 32, 36, 31, 35, 33, 37, 130, 134, 132, 136, 131, 135, 133, 137};
// There is no bright half here, so an index must stay within 0 to 7.
constexpr std::uint8_t back_sgr[8] = {40, 44, 42, 46, 41, 45, 43, 47};

constexpr char bel = 0x07;
constexpr char bs = 0x08;
constexpr char cr = 0x0D;
constexpr char esc = 0x1B;
constexpr unsigned sequence_wait_ms = 20;

// Gives the rest of an escape sequence time to arrive, taking in what the line delivers meanwhile
// (the FOSSIL reads its line only when asked), so that a caller's stack sends on at once.
void wait_for_sequence_rest()
{
    for (unsigned waited = 0; waited < sequence_wait_ms; ++waited) {
        pc::delay(1);
        if (!ctx.call.local_mode) port_input_waiting();
    }
}

// The local copy of a text: BEL silenced in quiet mode, digits masked while the filter is on.
pc::Text local_copy(std::string_view text)
{
    pc::Text out;
    for (char c : text)
        if (!(c == bel && ctx.config.quiet_mode)) out.push_back(c);
    // Only the local copy is masked; the caller still sees the digits.
    if (ctx.console.filter_on && ctx.config.filter_allow) mask_digits(out);
    return out;
}

bool line_input_filtered(unsigned char c)
{
    // Backspace, tab and carriage return pass although they lie below 0x20; read_line edits with
    // the first and ends on the last.
    if (c == 0x08 || c == 0x09 || c == 0x0D) return false;
    return c < 0x20 || c >= 0x7F;
}

} // namespace

void send_raw(std::string_view text)
{
    for (char c : text) port_send_byte(static_cast<std::uint8_t>(c));
}

void send_raw_char(std::uint8_t b) { port_send_byte(b); }

bool receive_char(char& c)
{
    if (!port_input_waiting()) return false;
    c = static_cast<char>(port_receive_byte());
    return true;
}

void console_write(std::string_view text)
{
    const pc::Text bounded(text);
    if (!ctx.call.local_mode) send_raw(bounded);
    pc::crt_write(local_copy(bounded));
}

void console_write_line(std::string_view text)
{
    const pc::Text bounded(text);
    if (!ctx.call.local_mode) {
        // The whole text and its line end reach the caller, as the local screen gets its line end.
        send_raw(bounded);
        send_raw("\r\n");
    }
    pc::crt_write_line(local_copy(bounded));
    // Counting starts at 1, so the 23rd line in a row brings the count to 24 and raises the
    // prompt.
    if (++ctx.console.line_count >= 24) {
        ctx.console.line_count = 1;
        more_prompt();
    }
}

void more_prompt()
{
    console_write("<More>");
    read_key();
    // Six backspaces match the six characters of the prompt and return the cursor to its start;
    // the blanks that follow go to the local screen alone.
    console_write("\b\b\b\b\b\b");
    pc::crt_write("      \b\b\b\b\b\b");
}

void mask_digits(pc::Text& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] >= '0' && text[i] <= '9') text[i] = '*';
}

void console_clear_screen()
{
    if (!ctx.call.local_mode) send_raw_char(0x0C);
    pc::crt_clear_screen();
    ctx.console.line_count = 1;
}

void console_goto(int column, int row)
{
    pc::crt_goto(column, row);
    if (!ctx.call.local_mode) {
        // The sequence takes the row first, unlike the parameters: column 10, row 5 goes out as
        // ESC [5;10f.
        std::string seq = "\x1b[";
        seq += std::to_string(static_cast<std::uint16_t>(row));
        seq += ';';
        seq += std::to_string(static_cast<std::uint16_t>(column));
        seq += 'f';
        send_raw(seq);
    }
}

void local_text_color(int colour)
{
    if (ctx.config.color_allowed) pc::crt_text_color(colour);
    // Recorded even when colour is not allowed, so this holds the colour asked for, not
    // necessarily the one on screen.
    ctx.console.local_fore = static_cast<std::int16_t>(colour);
}

void local_text_background(int colour)
{
    if (ctx.config.color_allowed) pc::crt_text_background(colour & 7);
    ctx.console.local_back = static_cast<std::int16_t>(colour);
}

void set_foreground(int colour)
{
    if (!ctx.call.ansi_on) return;
    // The first mask keeps the lookup inside the 16 remap entries, the second keeps the configured
    // result inside fore_sgr.
    const int m = ctx.config.fore_remap[static_cast<std::size_t>(colour & 0x0F)] & 0x0F;
    local_text_color(m);
    if (ctx.call.local_mode) return;
    const int sgr = fore_sgr[m];
    // Colour 12, if remapped to itself, finds 131 and sends ESC [1;31m; colour 4 finds 31 and
    // sends ESC [0;31m. The 0 switches bright off but also resets the caller's background, so a
    // background has to be set after the foreground.
    send_raw(std::string(sgr > 100 ? "\x1b[1;" : "\x1b[0;") + std::to_string(sgr > 100 ? sgr - 100 : sgr) + "m");
}

void set_background(int colour)
{
    if (!ctx.call.ansi_on) return;
    const int b = ctx.config.back_remap[static_cast<std::size_t>(colour & 0x07)] & 0x07;
    local_text_background(b);
    if (ctx.call.local_mode) return;
    send_raw("\x1b[" + std::to_string(back_sgr[b]) + "m");
}

bool key_waiting()
{
    if (!ctx.call.local_mode && (ctx.console.caller_byte_held || port_input_waiting())) return true;
    return pc::crt_key_pressed();
}

char read_key()
{
    for (;;) {
        char key;
        if (ctx.console.pending_key != 0) {
            key = ctx.console.pending_key;
            ctx.console.pending_key = 0;
        } else {
            char k = wait_key();
            // 0x0E becomes 0x01, which the test at the foot of the loop discards, so the wait goes
            // on.
            if (k == 0x0E) k = 0x01;
            // Only an ESC can start a sequence whose rest is worth waiting for; other keys go at once.
            if (k == esc) wait_for_sequence_rest();
            if (k == esc && key_waiting()) {
                const char k2 = wait_key();
                if (k2 == '[') {
                    char k3 = wait_key();
                    // Steps over a single count digit, so ESC [1A gives the same 0x05 as ESC [A.
                    if (k3 >= '1' && k3 <= '9' && key_waiting()) k3 = wait_key();
                    switch (k3) {
                    case 'A': key = 0x05; break;
                    case 'B': key = 0x18; break;
                    case 'C': key = 0x04; break;
                    case 'D': key = 0x13; break;
                    default: key = 0; break;
                    }
                } else {
                    key = esc;
                    // ESC followed by another character is two keys: ESC is returned now and k2 by
                    // the next call.
                    ctx.console.pending_key = k2;
                }
            } else {
                key = k;
            }
        }
        // An unrecognised sequence leaves 0, which is dropped here rather than returned.
        if (key != 0 && key != 0x01) return key;
    }
}

char read_line_key()
{
    const char k = read_key();
    // ESC and the cursor codes from read_key turn into dots, so they cannot enter a line as
    // control codes.
    return line_input_filtered(static_cast<unsigned char>(k)) ? '.' : k;
}

// Takes the first answer off the stack: "a;b;c" returns "a" and leaves "b;c". Without a semicolon
// the whole text is the answer and the stack empties.
pc::Text next_stacked_answer()
{
    const std::string_view all = ctx.console.stacked_input;
    const std::size_t semicolon = all.find(';');
    pc::Text answer(all.substr(0, semicolon));
    if (semicolon == std::string_view::npos) ctx.console.stacked_input.clear();
    else ctx.console.stacked_input = pc::Text(all.substr(semicolon + 1));
    return answer;
}

pc::Text read_line()
{
    ctx.console.line_count = 1;
    pc::Text line = next_stacked_answer();
    // An empty answer, as between the semicolons of "a;;b", counts as none, and the line is read
    // from the keys instead.
    if (!line.empty()) {
        console_write(line);
    } else {
        for (;;) {
            const char k = read_line_key();
            if (k == cr) break;
            if (k == bs) {
                if (!line.empty()) {
                    line.pop_back();
                    console_write("\b \b");
                }
                // On an empty line a backspace does nothing, so it cannot rub out the prompt
                // before it.
                continue;
            }
            line.push_back(k);
            console_write(std::string_view(&k, 1));
        }
        // Typing "x;y" returns "x" and keeps "y" for the next read_line.
        if (line.view().find(';') != std::string_view::npos) {
            ctx.console.stacked_input = line;
            line = next_stacked_answer();
        }
    }
    console_write_line();
    return line;
}

} // namespace ecla
