#include "app/last_words.h"

#include <string>

#include "console/console.h"
#include "door/call_end.h"
#include "door/door_context.h"
#include "door/door_start.h"
#include "pc/dos/directory_lock.h"
#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "util/text_utils.h"

namespace ecla {

LastWords app;

namespace {

constexpr char default_phrase[] = "Je suis trop paresseux pour \x82"
                                  "crire!!!";
const std::string box_blanks(22, ' ');
const std::string box_rule(34, '\xC4');

bool middle_line_shown()
{
    const auto& l = app.phrase_lines;
    return !l[1].empty() || (!l[0].empty() && !l[2].empty());
}

std::string caller_name() { return ctx.user_first_name.str() + " " + ctx.user_last_name.str(); }

// The phrase rows of a message file: line 1 after `first_indent`, lines 2 and 3 after three blanks.
void write_phrase(pc::TextFile& f, const std::string& first_indent, pc::IoCheck check)
{
    const auto& l = app.phrase_lines;
    if (!l[0].empty()) f.write_line(first_indent + l[0].str(), check);
    if (middle_line_shown()) f.write_line("   " + l[1].str(), check);
    if (!l[2].empty()) f.write_line("   " + l[2].str(), check);
}

// Which of the two copies a message file is: with ANSI colour sequences, or plain text.
enum class Colours { ansi, plain };

void write_comment(const char* name, Colours colours)
{
    const bool colour = colours == Colours::ansi;
    pc::TextFile f;
    f.assign(name);
    f.rewrite(pc::IoCheck::on, pc::Replace::atomically);
    f.write_line();
    if (colour) f.write_line("\x1b[1;34m" + caller_name() + "\x1b[33m Lors de son dernier appel a dit:");
    else f.write_line(caller_name() + " Lors de son dernier appel a dit:");
    f.write_line();
    write_phrase(f, colour ? "  \x1b[33m " : "   ", pc::IoCheck::on);
    f.write_line();
    f.write_line(colour ? "\x1b[37mQu'avez-vous de mieux \x85 dire??" : "Qu'avez-vous de mieux \x85 dire??");
    f.write_line();
    f.write_line();
    f.write_line(colour ? "\x1b[0;32mECLA.EXE\x1b[37m Version 1.1 Par: XQ" : "ECLA.EXE Version 1.1 Par: XQ");
    f.close();
}

// Bulletins are never created, and are written unchecked; the entry goes out in one write.
bool append_bulletin(const char* name, Colours colours)
{
    const bool colour = colours == Colours::ansi;
    pc::TextFile f;
    f.assign(name);
    if (f.append(pc::IoCheck::off) != 0) return false;
    const auto off = pc::IoCheck::off;
    f.write_line({}, off);
    write_phrase(f, colour ? "  \x1b[1;31m " : "   ", off);
    f.write_line({}, off);
    if (colour) f.write_line("\x1b[1;34m               - " + caller_name() + "\x1b[0;36m", off);
    else f.write_line("               - " + caller_name(), off);
    f.write_line({}, off);
    f.write_line({}, off);
    return f.close(off) == 0;
}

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

void read_site_file()
{
    app.site_name.clear();
    app.bulletin_flag = 0;
    pc::TextFile f;
    f.assign("ecla.reg");
    // Without a site file the door carries on with no board name and no bulletins; so it does when
    // the name is no regular file of at most 1 MB (a device, a FIFO, a directory).
    if (f.reset(pc::IoCheck::off, pc::Accept::regular_file) != 0) return;
    while (!f.eof()) {
        f.read_line(app.site_name);
        f.read_line_char(app.bulletin_flag);
    }
    f.close();
}

void show_title_screen()
{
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

void write_color_comment() { write_comment("commentg.bbs", Colours::ansi); }
void write_plain_comment() { write_comment("comment.bbs", Colours::plain); }
bool append_color_bulletin() { return append_bulletin("bltg.bbs", Colours::ansi); }
bool append_plain_bulletin() { return append_bulletin("blt.bbs", Colours::plain); }

void last_words_main()
{
    app = LastWords{};
    door_start("ecla.cfg");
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
        // Doors sharing the node directory save one after another, so the four files agree.
        const pc::DirectoryLock lock;
        write_color_comment();
        write_plain_comment();
        const char flag = app.bulletin_flag;
        if (flag == 'O' || flag == 'o') {
            if (append_color_bulletin()) append_plain_bulletin();
        }
    }
    note_call_end(CallEnd::saved);
    pc::halt(0);
}

} // namespace ecla
