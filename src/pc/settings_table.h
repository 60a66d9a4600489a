#pragma once

// The door's settings: the ECLA_* environment variables, one entry each, in the order they are
// listed. MachineSettings::parse reads the machine's own from this table, `ecla --help` prints its
// list from it and the build writes the manual page's ENVIRONMENT list from it
// (install/make_manual_page.cpp). An entry holds the setting's default and the range of the numbers
// it takes beside its texts; static_asserts below hold the numbers in the texts to them. Plain data with no dependencies, so that every layer may include
// it (CMakeLists.txt: ECLA_PC_SHARED_HEADERS).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

// One value per entry of `settings_table`, in its order.
enum class Setting { com, screen, drop, video, fossil, heap, voice, log, run };

struct SettingEntry {
    Setting setting;
    std::string_view name;     // the variable; for a numbered setting the stem: ECLA_COM gives ECLA_COM1..ECLA_COM4
    int count;                 // 0: one variable; n: the stem numbered from 1 to n
    std::string_view fallback; // the value an unset or empty variable stands for; empty: none, or decided at start
    std::uint32_t least;       // the numbers it takes, least to most; both 0: it takes none
    std::uint32_t most;
    std::string_view syntax;   // its values, for --help
    std::string_view summary;  // what it sets, for --help
    std::string_view expected; // for a value the machine refuses: "NAME must be <expected>, not "VALUE""
    std::string_view manual;   // the manual page's paragraph under its name, troff
};

// Who reads what: the machine (MachineSettings::parse) reads com, screen, video, fossil, heap, voice
// and log; the door reads drop from its DOS environment; the host reads run.
inline constexpr auto settings_table = std::to_array<SettingEntry>({
    {Setting::com, "ECLA_COM", 4, "none", 0, 0,
     "none | stdio | fd:N[,telnet] | listen:[HOST:]PORT[,raw] | connect:HOST:PORT | connect:PATH "
     "[,telnet] | serial:PATH | pty, each with ,pace, ,del, ,utf8, ,utf8=auto or ,cp437",
     "the caller's line on each serial port", "",
     R"troff(What is plugged into each serial port:
.RS
.TP
.B none
Nothing (the default).
.TP
.BR listen: [\fIhost\fP:] \fIport\fP
Waits for one telnet caller before the door starts; without a host it listens on every
interface, so give 127.0.0.1 for local callers only.
The address is printed on standard error.
A caller who resets or closes the connection before the door answers is no call: the door says
so on standard error and waits for the next.
.TP
.BR connect: \fIhost\fP:\fIport\fP " or " connect: \fIpath\fP
Connects to a socket a board listens on for its door: TCP to
.IR host : port
(an IPv6 address in brackets), or the Unix stream socket at
.I path
(any address holding a slash).
The connection carries the caller as the board relays them, in plain bytes unless
.BR ,telnet .
A connection that is refused or fails is a setting error naming the address and the reason;
the board closing the socket is the caller hanging up.
Like
.B stdio
and
.BR fd: ,
it is a connection the board handed over: the door writes nothing of its own into it and does not
take the terminal it was started from for the sysop's.
.TP
.B stdio
The caller on standard input and output.
.TP
.BI fd: n
An inherited connected socket, pipe or tty.
.TP
.BI serial: path
A real serial device: speed, DTR and carrier detect.
.TP
.B pty
A new pseudo-terminal; its name is printed.
.RE
.IP
Options after a comma:
.B ,telnet
(speak telnet on
.BR stdio ,
.B fd:
or
.BR connect: ),
.B ,raw
(plain TCP on
.BR listen: ),
.B ,pace
(the line's rate holds: with
.B INTERNAL
the emulated UART paces the line at its rate both ways, a byte waiting while the one before is
unread, and with the
FOSSIL driver, the default, the door's output leaves at that rate; without it the caller's bytes
still reach the UART at the line rate, never overrun, and the door's leave as fast as the line
takes them),
.B ,del
(pass the caller's DEL through instead of taking it as Backspace),
.B ,utf8
(the caller's terminal speaks UTF-8: code page 437 out as Unicode, the screen cleared with
ESC[2J ESC[H, UTF-8 in as code page 437),
.B ,utf8=auto
(the door asks the caller's terminal before its first screen, with a cursor-position report: a
terminal where a UTF-8 character takes one column gets UTF-8, and one where a form feed moves the
cursor down instead of clearing the screen gets ESC[2J ESC[H for it; the question and its
answers are taken back out, and a terminal that does not answer within 300 ms gets code page 437
and its form feeds as before; on telnet lines a client's terminal type of the xterm, vt, linux,
screen, tmux or putty kind also means UTF-8; the call log's
.B terminal=
field says what was found),
.B ,cp437
(code page 437 byte for byte, nothing asked; the default but on
.BR listen: ,
whose default is
.BR ,utf8=auto ).
Every line takes CR LF, CR NUL or a bare LF from the caller as one Enter.
TCP lines keep TCP keepalive on (first probe after 60 s idle, then every 10 s, 6 probes): a caller
whose connection vanished without a word loses the carrier within about two minutes.)troff"},
    {Setting::screen, "ECLA_SCREEN", 0, "", 0, 0, "tty | none | DEVICE", "the sysop's local screen and keyboard", "",
     R"troff(.BR tty ,
.B none
(headless) or another terminal device.
The default is tty when standard output is a terminal and the run is the sysop's (/L, /S, /M or ?
on the command line, or a caller on a listen, serial or pty line), else none: under a board the
terminal on standard I/O is the caller's.
The screen is settled once the drop file is read and is never a terminal the caller is on,
whatever the line's kind (a serial device or a pty by the terminal it is): when it is, the door
runs without a screen.
A drop file that makes the call local, with no line set and no screen named, takes standard input
and output as the caller's line when they are a terminal, a socket or a pipe.
A local call with no screen ends at once, saying which field made it local.
The local screen uses the terminal type
.BR TERM ;
one that cannot move the cursor (such as dumb) is refused with what to set instead.
A terminal smaller than the door's screen (80 by 25, or 80 by 50 with
.BR 43LINE )
shows what fits and, on its last row, the size it needs.)troff"},
    {Setting::drop, "ECLA_DROP", 0, "", 0, 0, "DIRECTORY", "where the drop file is looked up", "",
     R"troff(The directory where the drop file is looked up; the door's other files stay in the current
directory.)troff"},
    {Setting::video, "ECLA_VIDEO", 0, "vga", 0, 0, "vga | ega | cga | mda | ega-mono", "the emulated video adapter",
     "vga, ega, cga, mda or ega-mono", R"troff(.BR vga " (default), " ega ", " cga ", " mda ", " ega-mono .)troff"},
    {Setting::fossil, "ECLA_FOSSIL", 0, "on", 0, 0, "on | off", "the FOSSIL driver on INT 14h", "on or off",
     R"troff(.BR on " (default) or " off
(INT 14h then answers as a plain BIOS serial service).)troff"},
    {Setting::heap, "ECLA_HEAP", 0, "327680", 4096, 573440, "BYTES", "the DOS heap, 4096 to 573440 bytes",
     "a number of bytes from 4096 to 573440", R"troff(Bytes of DOS heap, 4096 to 573440; default 327680.)troff"},
    {Setting::voice, "ECLA_VOICE", 0, "ok", 0, 65535, "ok | card | io | dma | NUMBER",
     "the emulated voice card's answer", "ok, card, io, dma or a number from 0 to 65535",
     R"troff(What the emulated voice card answers:
.BR ok " (default), " card ", " io ", " dma
or a number.)troff"},
    {Setting::log, "ECLA_LOG", 0, "", 0, 0, "FILE", "a call log, one line appended per run", "",
     R"troff(A file that gets one line per run, appended in one write so that nodes sharing it never
interleave: ISO 8601 start time, node, caller, line kind, how the run ended (saved, cancelled,
hung up, time limit, idle, terminated, configuration error, missing drop file, voice failure, help,
run-time error \fIN\fP, setting error), its duration, and what the run wrote to standard
error
.RB ( said=\(dq...\(dq ).
A run that ended before it read its command line (a help screen or a configuration error) has no
node in its line.
A symbolic link is followed only when it belongs to the door's user or to root.)troff"},
    {Setting::run, "ECLA_RUN", 0, "", 0, 0, "DIRECTORY", "where the doors keep their console sockets", "",
     R"troff(The directory of the doors' console sockets: each door listens on
.IB pid .sock
there, the socket owner-only, and removes it when it ends.
Default
.BR $XDG_RUNTIME_DIR/ecla ,
else
.B /run/ecla
for root, else
.BI /tmp/ecla\- uid\fR.
The directory must be a real directory (not a link) of the door's user; nobody else's write
access is left on it.
A door that cannot use it (another user made
.BI /tmp/ecla\- uid
first, say) runs without a console and says so on standard error as it starts.
A service's doors go in a directory of their user in
.BR /run/ecla ,
where root's
.B \-\-nodes
and
.B \-\-attach
find them.)troff"},
});

constexpr const SettingEntry& setting_entry(Setting setting)
{
    return settings_table[static_cast<std::size_t>(setting)];
}

// The variable of a setting that is one variable.
constexpr std::string_view setting_name(Setting setting) { return setting_entry(setting).name; }

// Variable `number` (from 1) of a numbered setting: setting_name(Setting::com, 2) is ECLA_COM2.
inline std::string setting_name(Setting setting, int number)
{
    return std::string(setting_entry(setting).name) + std::to_string(number);
}

// Whether `entry` takes numbers, and `n` is one of them.
constexpr bool takes_numbers(const SettingEntry& entry) { return entry.most != 0; }
constexpr bool in_range(const SettingEntry& entry, unsigned long n) { return n >= entry.least && n <= entry.most; }

// The number a decimal text stands for; 0 for one that is not all digits.
constexpr std::uint32_t decimal_value(std::string_view text)
{
    std::uint32_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

// Whether an unset variable of `entry` stands for a number.
constexpr bool fallback_is_number(const SettingEntry& entry)
{
    return !entry.fallback.empty() && entry.fallback.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number an unset variable of a setting that takes numbers stands for.
constexpr std::uint32_t fallback_number(Setting setting) { return decimal_value(setting_entry(setting).fallback); }

// How --help and the manual page name an entry: ECLA_COM1..ECLA_COM4 for a numbered one.
inline std::string setting_title(const SettingEntry& entry)
{
    if (entry.count == 0) return std::string(entry.name);
    return std::string(entry.name) + "1.." + std::string(entry.name) + std::to_string(entry.count);
}

namespace settings_table_checks {
constexpr bool in_enum_order()
{
    for (std::size_t i = 0; i < settings_table.size(); ++i)
        if (static_cast<std::size_t>(settings_table[i].setting) != i) return false;
    return true;
}
static_assert(in_enum_order(), "settings_table lists the settings in the order of enum Setting");

// A short text made at compile time, for the checks below.
struct CheckText {
    char chars[64]{};
    std::size_t size = 0;
    constexpr CheckText& operator<<(std::string_view text)
    {
        for (const char c : text) chars[size++] = c;
        return *this;
    }
    constexpr CheckText& operator<<(std::uint32_t n)
    {
        char digits[10]{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count > 0) chars[size++] = digits[--count];
        return *this;
    }
    constexpr std::string_view view() const { return {chars, size}; }
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The texts of a setting that takes numbers say its range and default with the numbers of its
// entry: every number in them is one of those, each text holding one says "least to most", and
// the manual page says "default n" for a default number.
constexpr bool says_the_entrys_numbers(const SettingEntry& entry, std::string_view text)
{
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_digit(text[end])) ++end;
        const std::string_view number = text.substr(i, end - i);
        if (number != entry.fallback && number != (CheckText() << entry.least).view() &&
            number != (CheckText() << entry.most).view())
            return false;
        any = true;
        i = end;
    }
    return !any || text.find((CheckText() << entry.least << " to " << entry.most).view()) != std::string_view::npos;
}
constexpr bool texts_say_the_numbers()
{
    for (const SettingEntry& entry : settings_table) {
        if (!takes_numbers(entry)) continue;
        for (const std::string_view text : {entry.syntax, entry.summary, entry.expected, entry.manual})
            if (!says_the_entrys_numbers(entry, text)) return false;
        const CheckText refusal = CheckText() << "from " << entry.least << " to " << entry.most;
        if (entry.expected.find(refusal.view()) == std::string_view::npos) return false;
        const CheckText fallback = CheckText() << "default " << entry.fallback;
        if (fallback_is_number(entry) && entry.manual.find(fallback.view()) == std::string_view::npos) return false;
    }
    return true;
}
static_assert(texts_say_the_numbers(), "a setting's texts say the range and default of its entry");

constexpr bool fallbacks_in_range()
{
    for (const SettingEntry& entry : settings_table)
        if (takes_numbers(entry) && fallback_is_number(entry) && !in_range(entry, decimal_value(entry.fallback)))
            return false;
    return true;
}
static_assert(fallbacks_in_range(), "a setting's default number is in its range");
} // namespace settings_table_checks

} // namespace pc
