"""The door asks each caller's terminal what it is, on a listen line, before its first screen: a
table of terminals, each a terminal emulator that answers the cursor-position question as that
terminal would (or never), and Debian's telnet under tmux as a real UTF-8 terminal. On each the
title box is drawn as a box, nothing of the question shows, its answers are read as no key (the
phrase is saved as typed), and the call log says what was found. A terminal that never answers
gets the question and then exactly the bytes a line that asks nothing gets."""
import codecs
import os
import socket
import sys

import pyte

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, address_in_file, connect, end_call, leave_phrase  # noqa: E402
from e2e_support import (PHRASE, Tmux, check, check_saved_files, ecla_binary, node_directory,  # noqa: E402
                         wait_until)

BOX = [" " * 22 + "\u250c" + "\u2500" * 34 + "\u2510",
       " " * 22 + "\u2502" + " " * 34 + "\u2502",
       " " * 22 + "\u2502      Les Echos De La Porte!      \u2502",
       " " * 22 + "\u2502" + " " * 34 + "\u2502",
       " " * 22 + "\u2502            Version 1.1           \u2502",
       " " * 22 + "\u2502" + " " * 34 + "\u2502",
       " " * 22 + "\u2514" + "\u2500" * 34 + "\u2518"]
TITLE_PROMPT = "Appuyez [ENTER] Pour Continuer..."
# What the probe character looks like on a UTF-8 terminal and, taken as two code page 437 bytes, on
# any other.
PROBE_GLYPHS = ("\u00e9", "\u251c", "\u2310")
QUERY = b"\x1b[6n"


class _AnsiBbs(pyte.Screen):
    """An ANSI-BBS terminal: a form feed clears the screen and homes the cursor."""

    def form_feed(self):
        self.erase_in_display(2)
        self.cursor_position()


class _AnsiBbsStream(pyte.Stream):
    basic = dict(pyte.Stream.basic, **{"\x0c": "form_feed"})


def _answering(base):
    """A screen of class `base` that answers the door's questions on descriptor `fd`."""
    class Answering(base):
        def __init__(self, fd):
            super().__init__(80, 25)
            self.fd = fd

        def write_process_input(self, data):
            os.write(self.fd, data.encode("ascii"))
    return Answering


def _utf8():
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    return decoder.decode


def _cp437(data):
    return data.decode("cp437")


# name: (screen class, stream class, how the terminal decodes what reaches it, what the log says).
# The board translates the door's code page 437 into UTF-8 for an xterm-like terminal behind it,
# which takes a form feed for a line feed, as pyte's own screen does.
TERMINALS = {
    "xterm_utf8": (_answering(pyte.Screen), pyte.Stream, _utf8, "utf8,vt"),
    "ansi_bbs_cp437": (_answering(_AnsiBbs), _AnsiBbsStream, lambda: _cp437, "cp437,ansi-bbs"),
    "board_translating_cp437": (_answering(pyte.Screen), pyte.Stream, lambda: _cp437, "cp437,vt"),
}


def call_log_terminal(log):
    lines = open(log, encoding="utf-8").read().splitlines()
    check(len(lines) == 1, "one call logged: %r" % lines)
    fields = dict(field.split("=", 1) for field in lines[0].split(" ")[1:] if "=" in field)
    return fields.get("terminal")


def check_title(caller, what):
    rows = caller.rows()
    for number, text in enumerate(BOX, 3):
        check(rows[number - 1] == text.ljust(80), "%s: title box row %d: %r\n%s" % (what, number, rows[number - 1],
                                                                                     caller.text()))
    check(rows[0].strip() == "" and rows[1].strip() == "", "%s: rows above the box:\n%s" % (what, caller.text()))
    for glyph in PROBE_GLYPHS:
        check(glyph not in caller.text(), "%s: the probe shows:\n%s" % (what, caller.text()))


# The call log of the scenario running now.
RUNNING_LOG = [None]


def door_on_listen(node, log, options=""):
    RUNNING_LOG[0] = log
    return Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0" + options, "ECLA_LOG": log})


# What a telnet client has printed before the door's first byte.
BANNER = ["Trying 127.0.0.1...", "Connected to 127.0.0.1.", "Escape character is '^]'."]


def check_put_back(name, received, stream_class, decoder, logged):
    """The bytes a terminal with the banner on it got for the probe, up to the erasing that ends it,
    leave the banner as it was, nothing of the probe, and the cursor where it stood."""
    if logged == "cp437,ansi-bbs":
        return  # the probe's own form feed cleared that terminal's screen
    end = received.find(b"\x1b[K")
    check(end > 0, "%s: no erasing after the probe: %r" % (name, received[:64]))
    before = received[:end + 3]
    screen = pyte.Screen(80, 25)
    stream = stream_class(screen)
    stream.feed("\r\n".join(BANNER) + "\r\n")
    stream.feed(decoder()(before))
    rows = [row.rstrip() for row in screen.display]
    check(rows == BANNER + [""] * (25 - len(BANNER)), "%s: the screen after the probe:\n%s" % (name, "\n".join(rows)))
    check((screen.cursor.x, screen.cursor.y) == (0, len(BANNER)),
          "%s: the cursor after the probe at %r" % (name, (screen.cursor.x, screen.cursor.y)))


def emulated_terminal(name):
    screen_class, stream_class, decoder, logged = TERMINALS[name]
    node = node_directory()
    log = os.path.join(node, "calls.log")
    door = door_on_listen(node, log)
    caller = None
    try:
        host, port = door.address().rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=30)
        sock.settimeout(None)
        screen = screen_class(sock.fileno())
        stream = stream_class(screen)
        stream.feed("\r\n".join(BANNER) + "\r\n")
        caller = Caller(sock.fileno(), owner=sock, screen=screen, stream=stream, decode=decoder())
        caller.wait_for(TITLE_PROMPT)
        check_title(caller, name)
        check_put_back(name, caller.received_bytes(), stream_class, decoder, logged)
        leave_phrase(caller)
        end_call(caller)
        check(door.exit_code() == 0, "%s: exit code" % name)
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_saved_files(node)
    check(call_log_terminal(log) == logged, "%s: the call log says %r" % (name, call_log_terminal(log)))


def received_until_title(options):
    """What a terminal that never answers receives up to the title prompt, on a line with `options`."""
    node = node_directory()
    log = os.path.join(node, "calls.log")
    door = door_on_listen(node, log, options)
    caller = None
    try:
        caller = connect(door.address())
        caller.wait_for(TITLE_PROMPT)
        check_title(caller, "never answers" + options)
        received = caller.received_bytes()
        leave_phrase(caller)
        end_call(caller)
        check(door.exit_code() == 0, "exit code")
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_saved_files(node)
    return received, call_log_terminal(log)


def never_answers():
    asked, logged = received_until_title("")
    plain, plain_logged = received_until_title(",cp437")
    check(asked.startswith(QUERY), "the question first: %r" % asked[:16])
    check(asked[len(QUERY):] == plain, "after the question the same bytes as a line that asks nothing:\n%r\n%r" %
          (asked[len(QUERY):200], plain[:200]))
    check(logged == "unanswered" and plain_logged is None, "logged %r and %r" % (logged, plain_logged))


def debian_telnet_in_tmux():
    """Debian's telnet in a UTF-8 terminal (tmux): the readme's first call."""
    node = node_directory()
    log = os.path.join(node, "calls.log")
    door = door_on_listen(node, log)
    caller = None
    try:
        host, port = door.address().rsplit(":", 1)
        caller = Tmux("telnet %s %s" % (host, port), node, env={"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
        caller.wait_for(TITLE_PROMPT)
        screen = caller.screen()
        top = next(i for i, row in enumerate(screen) if "\u250c" in row)
        for offset, text in enumerate(BOX):
            check(screen[top + offset].rstrip() == text.rstrip(), "telnet: box row %d: %r\n%s" %
                  (offset, screen[top + offset], caller.text()))
        check(top == 2, "telnet: the box starts on row 3 of a cleared screen:\n" + caller.text())
        for glyph in PROBE_GLYPHS:
            check(glyph not in caller.text(), "telnet: the probe shows:\n" + caller.text())
        caller.send("Enter")
        caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
        for line in PHRASE:
            caller.type(line)
            caller.send("Enter")
        caller.wait_for("Est-Elle Correcte? - (O)ui (N)on (A)nnuller")
        caller.type("o")
        caller.wait_for("Appuyez [ENTER] Pour Retourner Chez Le Bistrot BBS")
        caller.send("Enter")
        check(door.exit_code() == 0, "telnet: exit code")
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_saved_files(node)
    check(call_log_terminal(log) == "utf8,vt", "telnet: the call log says %r" % call_log_terminal(log))


def answering_in_time(scenario, *arguments):
    """Runs a scenario with a terminal that answers. On a busy machine its answer can come after the
    door's bound, and the door then rightly takes it for one that does not answer: such a run (its
    call log says so) is tried once more, any other failure stands."""
    try:
        scenario(*arguments)
    except AssertionError:
        log = RUNNING_LOG[0]
        late = log and os.path.exists(log) and "terminal=unanswered" in open(log, encoding="utf-8").read()
        if not late:
            raise
        print("%s%r: the terminal answered after the bound; once more" % (scenario.__name__, arguments))
        scenario(*arguments)


def main():
    for name in TERMINALS:
        answering_in_time(emulated_terminal, name)
    never_answers()
    answering_in_time(debian_telnet_in_tmux)
    print("ok")


if __name__ == "__main__":
    main()
