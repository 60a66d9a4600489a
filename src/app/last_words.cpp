#include "app/last_words.h"

#include <cerrno>
#include <string>

#include "call/call_end.h"
#include "call/door_context.h"
#include "console/console.h"
#include "door/door_start.h"
#include "pc/dos/runtime.h"
#include "pc/dos/standard_error.h"
#include "pc/dos/text_file.h"
#include "pc/node_files/directory_lock.h"
#include "pc/node_files/file_changes.h"
#include "pc/program_name.h"
#include "util/file_exists.h"
#include "util/text_utils.h"

namespace ecla {

LastWords app;

namespace {

// Stands in when all three lines are empty. The literal is split because a hex escape takes in
// every hex digit after it: unsplit, the c of "crire" would join \x82.
constexpr char default_phrase[] = "Je suis trop paresseux pour \x82"
                                  "crire!!!";
const std::string box_blanks(22, ' ');
const std::string box_rule(34, '\xC4');

// An empty middle line still counts as a row when the lines around it both have text, so the gap
// the caller left stays: "A", "", "B" gives three rows, "A", "", "" gives one.
bool middle_line_shown()
{
    const auto& l = app.phrase_lines;
    return !l[1].empty() || (!l[0].empty() && !l[2].empty());
}

std::string caller_name() { return ctx.call.user_first_name.str() + " " + ctx.call.user_last_name.str(); }

// The phrase rows of a message file: line 1 after `first_indent`, lines 2 and 3 after three blanks.
std::string phrase_rows(const std::string& first_indent)
{
    const auto& l = app.phrase_lines;
    std::string rows;
    if (!l[0].empty()) rows += first_indent + l[0].str() + "\r\n";
    if (middle_line_shown()) rows += "   " + l[1].str() + "\r\n";
    if (!l[2].empty()) rows += "   " + l[2].str() + "\r\n";
    return rows;
}

// Which of the two copies a message file is: with ANSI colour sequences, or plain text.
enum class Colours { ansi, plain };

std::string comment_text(Colours colours)
{
    const bool colour = colours == Colours::ansi;
    std::string text = "\r\n";
    if (colour) text += "\x1b[1;34m" + caller_name() + "\x1b[33m Lors de son dernier appel a dit:\r\n";
    else text += caller_name() + " Lors de son dernier appel a dit:\r\n";
    text += "\r\n";
    text += phrase_rows(colour ? "  \x1b[33m " : "   ");
    text += "\r\n";
    text += colour ? "\x1b[37mQu'avez-vous de mieux \x85 dire??\r\n" : "Qu'avez-vous de mieux \x85 dire??\r\n";
    text += "\r\n\r\n";
    text += colour ? "\x1b[0;32mECLA.EXE\x1b[37m Version 1.1 Par: XQ\r\n" : "ECLA.EXE Version 1.1 Par: XQ\r\n";
    return text;
}

std::string bulletin_entry(Colours colours)
{
    const bool colour = colours == Colours::ansi;
    std::string entry = "\r\n" + phrase_rows(colour ? "  \x1b[1;31m " : "   ") + "\r\n";
    if (colour) entry += "\x1b[1;34m               - " + caller_name() + "\x1b[0;36m\r\n";
    else entry += "               - " + caller_name() + "\r\n";
    return entry + "\r\n\r\n";
}

// Each pass asks for all three lines again, shows them and leaves the upper-cased key in
// `confirm_answer`; last_words_main repeats it until that is O or A. read_line splits at
// semicolons, so "a;b;c" typed at the first prompt fills all three lines, and the next two prompts
// do not wait.
void entry_pass()
{
    console_clear_screen();
    set_foreground(9);
    console_write_line();
    console_write_line("Entrez votre phrase maintenant, vous avez trois lignes.");
    console_write_line("Vous devez faire un [ENTER] \x85 la fin des lignes");
    console_write_line();
    for (pc::Text& line : app.phrase_lines) {
        set_foreground(1);
        console_write("[> ");
        set_foreground(12);
        line = read_line();
    }
    console_write_line();
    set_foreground(14);
    console_write_line("Votre Phrase Est:");
    console_write_line();
    set_foreground(12);
    const auto& l = app.phrase_lines;
    if (!l[0].empty()) console_write_line(l[0]);
    if (middle_line_shown()) console_write_line(l[1]);
    if (!l[2].empty()) console_write_line(l[2]);
    console_write_line();
    set_foreground(14);
    console_write("Est-Elle Correcte? - (O)ui (N)on (A)nnuller");
    const char key = read_key();
    // Only a to z are shifted: 'o' (111) becomes 111 - 97 + 65 = 79, 'O'.
    app.confirm_answer = (key >= 'a' && key <= 'z') ? static_cast<char>(key - 'a' + 'A') : key;
}

void closing_prompt()
{
    console_goto(1, 18);
    set_foreground(11);
    console_write("              Appuyez [ENTER] Pour Retourner Chez ");
    console_write(app.site_name);
    app.scratch_line = read_line();
}

} // namespace

void complete_interrupted_save()
{
    // A save that a crash cut short is completed before this door writes anything, once the call is
    // known (so the call log names the caller however this ends). While another program holds the
    // lock the caller is not kept waiting: that program is alive, and its save completes the record.
    if (!pc::interrupted_changes_left()) return;
    const pc::DirectoryLock lock(pc::DirectoryLock::Wait::not_at_all);
    if (lock.held()) pc::complete_interrupted_changes(lock);
}

void read_site_file()
{
    app.site_name.clear();
    app.bulletin_flag = 0;
    pc::TextFile f;
    f.assign("ecla.reg");
    // Without a site file the door carries on with no board name and no bulletins; so it does when
    // the name is no regular file of at most 1 MB (a device, a FIFO, a directory), saying why.
    errno = 0;
    if (f.reset(pc::IoCheck::off, pc::Accept::regular_file) != 0) {
        if (const std::string why = why_not_read(f.refusal(), errno); !why.empty())
            pc::write_standard_error(pc::program_line("ecla.reg " + why +
                                                      ": not read, so the door runs without the board's "
                                                      "name and bulletins"));
        return;
    }
    while (!f.eof()) {
        f.read_line(app.site_name);
        f.read_line_char(app.bulletin_flag);
    }
    f.close();
}

void show_title_screen()
{
    // Text rows are written in pieces to change colour, and the pieces must still fill the 34
    // columns between the sides: 28 and 6 for the title, 12, 11 and 11 for the version.
    const std::string side = box_blanks + "\xB3" + std::string(34, ' ') + "\xB3";
    set_foreground(12);
    console_write_line();
    console_write_line();
    console_write_line(box_blanks + "\xDA" + box_rule + "\xBF");
    console_write_line(side);
    console_write(box_blanks + "\xB3");
    set_foreground(2);
    console_write("      Les Echos De La Porte!");
    set_foreground(12);
    console_write_line("      \xB3");
    console_write_line(side);
    console_write(box_blanks + "\xB3" + std::string(12, ' '));
    set_foreground(13);
    console_write("Version 1.1");
    set_foreground(12);
    console_write_line(std::string(11, ' ') + "\xB3");
    console_write_line(side);
    console_write_line(box_blanks + "\xC0" + box_rule + "\xD9");
    for (int i = 0; i < 4; ++i) console_write_line();
    set_foreground(14);
    console_write_line(box_blanks + "(c) 1995 - ECLA par XQ");
    console_write_line();
    console_goto(1, 15);
    set_foreground(13);
    console_write("                         Appuyez [ENTER] Pour Continuer...");
    app.scratch_line = read_line();
}

void write_color_comment(pc::FileChanges& save) { save.rewrite("commentg.bbs", comment_text(Colours::ansi)); }
void write_plain_comment(pc::FileChanges& save) { save.rewrite("comment.bbs", comment_text(Colours::plain)); }
void append_color_bulletin(pc::FileChanges& save) { save.append("bltg.bbs", bulletin_entry(Colours::ansi)); }
void append_plain_bulletin(pc::FileChanges& save) { save.append("blt.bbs", bulletin_entry(Colours::plain)); }

void last_words_main()
{
    app = LastWords{};
    door_start("ecla.cfg");
    // A node directory the phrase could not be saved in is said before the caller types it.
    pc::DirectoryLock::check_can_lock();
    complete_interrupted_save();
    read_site_file();
    console_clear_screen();
    show_title_screen();
    do entry_pass();
    while (app.confirm_answer != 'O' && app.confirm_answer != 'A');
    auto& l = app.phrase_lines;
    if (l[0].empty() && l[1].empty() && l[2].empty()) l[0] = default_phrase;
    if (app.confirm_answer == 'A') {
        closing_prompt();
        note_call_end(CallEnd::cancelled);
        pc::halt(0);
    }
    console_write_line();
    closing_prompt();
    {
        // Doors sharing the node directory save one after another, and a save is all or nothing
        // across the four files, so they agree whatever ends a door.
        const pc::DirectoryLock lock;
        pc::FileChanges save;
        write_color_comment(save);
        write_plain_comment(save);
        const char flag = app.bulletin_flag;
        if (flag == 'O' || flag == 'o') {
            append_color_bulletin(save);
            append_plain_bulletin(save);
        }
        save.make(lock);
    }
    note_call_end(CallEnd::saved);
    pc::halt(0);
}

} // namespace ecla
