"""What each trouble a sysop meets first says, as a table: the command, what stays on the screen,
the lines on standard error, the call-log line and the exit code."""
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, node_directory, read, wait_until  # noqa: E402

LOG_LINE = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d( node=(\d+))? caller="([^"]*)" line=(\S+) '
                      r'end="([^"]*)" duration=\d+\.\ds(?: said="[^"]*")?$')


def no_configuration(node):
    os.remove(os.path.join(node, "ecla.cfg"))


def terminate(door, node):
    door.wait_for("Appuyez [ENTER] Pour Continuer")
    pid = int(wait_until(lambda: read(os.path.join(node, "door.pid")).strip(), "the door's pid"))
    os.kill(pid, signal.SIGTERM)


def forty_three_lines(node):
    with open(os.path.join(node, "ecla.cfg"), "ab") as f:
        f.write(b"43LINE\r\n")


def replace_with(name, make):
    """A set-up that puts `make(path)` in place of the node's file `name`."""
    def set_up(node):
        path = os.path.join(node, name)
        if os.path.lexists(path):
            os.remove(path)
        make(path)
    return set_up


def link_loop(path):
    os.symlink(os.path.basename(path), path)


def larger_than_a_megabyte(path):
    with open(path, "wb") as f:
        f.write((b"; a comment line\r\n" * 70000))


def device(path):
    os.symlink("/dev/zero", path)


def lock_file_directory(node):
    os.mkdir(os.path.join(node, "ecla.lck"))


# Each refusal of a file the door reads says why: for ecla.cfg, the drop file and ecla.reg alike.
REFUSALS = [(why, text) for why, text in [
    (os.mkdir, "is a directory"),
    (link_loop, "is not readable (Too many levels of symbolic links)"),
    (device, "is a device"),
    (larger_than_a_megabyte, "is larger than 1 MB"),
]]

# name, arguments, environment, set-up of the node, what is done while the door runs,
# texts left on the screen, lines on standard error ({node} is the node directory),
# (end, node) of the log line (node None: not known to the run; no tuple: no line), exit code, terminal size.
# A run given a node shows its screen on the terminal it was started from only where the sysop names
# it (ECLA_SCREEN): a board's terminal is its caller's.
CASES = [
    ("drop file missing", "7", {"ECLA_SCREEN": "tty"}, None, None,
     ["Can't open DORINFO7.DEF", "Looked in {node}, the current directory"],
     ["ecla: Can't open DORINFO7.DEF", "ecla: Looked in {node}, the current directory"],
     ("missing drop file", "7"), 0, (80, 25)),
    ("drop directory missing", "1", {"ECLA_DROP": "/nonexistent/node1", "ECLA_SCREEN": "tty"}, None, None,
     ["Looked in /nonexistent/node1 (ECLA_DROP), which does not exist"],
     ["ecla: Can't open DORINFO1.DEF", "ecla: Looked in /nonexistent/node1 (ECLA_DROP), which does not exist"],
     ("missing drop file", "1"), 0, (80, 25)),
    ("-h is help", "-h", {}, None, None, ["ecla --help | -h | --version"], [], None, 0, (80, 25)),
    ("options without ecla.cfg", "?", {}, no_configuration, None, ["/L - Local mode"],
     ["ecla: /L - Local mode", "ecla: /S - Sysop Fast-Logon"], ("help", None), 0, (80, 25)),
    ("configuration missing", "/S", {}, no_configuration, None, ["Configuration file, ecla.cfg, is missing!"],
     ["ecla: Configuration file, ecla.cfg, is missing!"], ("configuration error", None), 0, (80, 25)),
    # The screen is settled once the lines are: one that cannot be used leaves a local call without a keyboard.
    ("TERM=dumb", "/S", {"TERM": "dumb"}, None, None, [],
     ["ecla: ECLA_SCREEN: terminal type dumb cannot move the cursor: set TERM to the terminal's type (for example "
      "TERM=xterm-256color), or ECLA_SCREEN=none to run without the local screen: the door runs without a screen",
      "ecla: the command line asks for local mode (/S), so the call is local, but there is no sysop's screen to take "
      "it on (local calls need a terminal: ECLA_SCREEN=tty or a terminal device)"],
     ("configuration error", None), 0, (80, 25)),
    ("TERM=dumb, screen named", "/S", {"TERM": "dumb", "ECLA_SCREEN": "tty"}, None, None, [],
     ["ecla: ECLA_SCREEN: terminal type dumb cannot move the cursor: set TERM to the terminal's type (for example "
      "TERM=xterm-256color), or ECLA_SCREEN=none to run without the local screen"], ("setting error", None), 2, (80, 25)),
    ("bad line setting", "/S", {"ECLA_COM1": "carrier-pigeon"}, None, None, [], [], ("setting error", None), 2, (80, 25)),
    ("SIGTERM", "/S", {}, None, terminate, ["Appuyez [ENTER] Pour Continuer"], ["ecla: ended by SIGTERM"],
     ("terminated", "1"), 0, (80, 25)),
    ("ECLA_COM5", "/S", {"ECLA_COM5": "listen:2323"}, None, None, [],
     ["ecla: ECLA_COM5: the PC has 4 serial ports, COM1 to COM4: use one of ECLA_COM1 to ECLA_COM4"],
     ("setting error", None), 2, (80, 25)),
    ("mistyped option", "--node", {}, None, None, [],
     ["ecla: unknown option \"--node\": the options are --nodes, --attach, --show, --help and --version"], None, 2,
     (80, 25)),
    ("--show on a missing directory", "--show /nonexistent", {}, None, None, [],
     ["ecla: --show: /nonexistent: there is no such directory"], None, 2, (80, 25)),
    ("TERM unset", "/S", {"TERM": ""}, None, None, [],
     ["ecla: ECLA_SCREEN: TERM is not set: set TERM to the terminal's type (for example TERM=xterm-256color), or "
      "ECLA_SCREEN=none to run without the local screen: the door runs without a screen",
      "ecla: the command line asks for local mode (/S), so the call is local, but there is no sysop's screen to take "
      "it on (local calls need a terminal whose type TERM gives: for example TERM=xterm-256color)"],
     ("configuration error", None), 0, (80, 25)),
    ("node directory without a save lock", "/S", {}, lock_file_directory, None, ["Runtime error 5 at 0000:0000."],
     ["ecla: lock {node}: ecla.lck: Is a directory (error 5)"], ("run-time error 5", "1"), 5, (80, 25)),
] + [
    ("ecla.cfg " + text, "/S", {}, replace_with("ecla.cfg", make), None,
     ["Configuration file, ecla.cfg, is missing!", "ecla.cfg %s: not read" % text],
     ["ecla: Configuration file, ecla.cfg, is missing!", "ecla: ecla.cfg %s: not read" % text],
     ("configuration error", None), 0, (80, 25)) for make, text in REFUSALS
] + [
    ("DORINFO1.DEF " + text, "1", {"ECLA_SCREEN": "tty"}, replace_with("DORINFO1.DEF", make), None,
     ["Can't open DORINFO1.DEF"],
     ["ecla: Can't open DORINFO1.DEF", "ecla: DORINFO1.DEF in {node} %s: not read" % text],
     ("missing drop file", "1"), 0, (80, 25)) for make, text in REFUSALS
] + [
    ("ecla.reg " + text, "/S", {}, replace_with("ecla.reg", make), terminate, ["Appuyez [ENTER] Pour Continuer"],
     ["ecla: ecla.reg %s: not read, so the door runs without the board's name and bulletins" % text],
     ("terminated", "1"), 0, (80, 25)) for make, text in REFUSALS
] + [
    ("terminal too small", "/S", {}, None, lambda door, node: door.wait_for("this one is 60x20."),
     ["ecla needs an 80x25 terminal; this one is 60x20."], [], None, None, (60, 20)),
    ("43 lines on 25 rows", "/S", {}, forty_three_lines, lambda door, node: door.wait_for("this one is 80x25."),
     ["ecla needs an 80x50 terminal; this one is 80x25."], [], None, None, (80, 25)),
]


def run_case(name, arguments, env, set_up, during, screen, errors, logged, code, size):
    node = node_directory()
    if set_up:
        set_up(node)
    log = os.path.join(node, "calls.log")
    stderr_path = os.path.join(node, "door.stderr")
    # The settings on the command line: tmux gives its panes a TERM of its own.
    settings = " ".join("%s=%s" % item for item in dict({"ECLA_LOG": log}, **env).items())
    command = "echo \\$\\$ > door.pid; exec env %s %s %s 2>%s" % (settings, ecla_binary(), arguments, stderr_path)
    door = Tmux("sh -c \"%s\"" % command, node, width=size[0], height=size[1])
    try:
        if during:
            during(door, node)
        if code is None:
            # The door is still on: what it shows is the case.
            text = door.text()
        else:
            got = door.exit_code()
            check(got == code, "%s: exit code %r, expected %r" % (name, got, code))
            text = door.text()
        for wanted in screen:
            wanted = wanted.format(node=node)
            check(wanted in text, "%s: %r not on the screen:\n%s" % (name, wanted, text))
        written = read(stderr_path).decode() if os.path.exists(stderr_path) else ""
        for wanted in errors:
            wanted = wanted.format(node=node)
            check(wanted + "\n" in written, "%s: %r not on standard error: %r" % (name, wanted, written))
        if name == "-h is help":
            check("DORINFO" not in text + written, "%s: a drop file was looked for" % name)
        if name == "bad line setting":
            check(written.startswith("ecla: ECLA_COM1: "), "%s: standard error %r" % (name, written))
        if code is None:
            return
        lines = read(log).decode().splitlines() if os.path.exists(log) else []
        if logged is None:
            check(lines == [], "%s: log lines %r" % (name, lines))
            return
        check(len(lines) == 1 and LOG_LINE.match(lines[0]), "%s: log %r" % (name, lines))
        fields = LOG_LINE.match(lines[0]).groups()
        # Whatever reached standard error is in the log line too, the endings by a signal and the
        # setting errors included.
        check((" said=" in lines[0]) == bool(written), "%s: said= in %r, standard error %r" % (name, lines[0], written))
        check((fields[4], fields[1]) == logged, "%s: logged end and node %r, expected %r" %
              (name, (fields[4], fields[1]), logged))
    finally:
        door.close()


def stderr_on_a_raw_terminal():
    """A caller on the door's own terminal (stdio): standard error is that terminal too, so the
    options' lines and the setting errors are the sysop's and go to the call log only, never onto
    the caller's screen."""
    node = node_directory()
    log = os.path.join(node, "calls.log")
    door = Tmux("ECLA_COM1=stdio ECLA_LOG=%s %s ?" % (log, ecla_binary()), node)
    try:
        check(door.exit_code() == 0, "exit code of the options")
        rows = [row for row in door.screen() if "ecla: " in row]
        check(rows == [], "the options' lines on the caller's terminal:\n" + door.text())
        check("; /L - Local mode;" in read(log).decode(), "the options' lines in the log: %r" % read(log))
    finally:
        door.close()
    # A setting error where the caller is on standard I/O (an inetd line): the message is the
    # sysop's, in the call log only, never on the caller's terminal.
    for settings, said in (("ECLA_SCREEN=/nonexistent/tty", "ECLA_SCREEN: cannot open /nonexistent/tty: "),
                           ("ECLA_COM1=stdio,telnet,utf8=atuo", "ECLA_COM1: ")):
        os.remove(log)
        door = Tmux("ECLA_COM1=stdio %s ECLA_LOG=%s %s 1" % (settings, log, ecla_binary()), node)
        try:
            check(door.exit_code() == 2, "%s: exit code of a setting error" % settings)
            check("ecla:" not in door.text(), "%s: the message on the caller's terminal:\n%s" % (settings, door.text()))
            logged = read(log).decode()
            check('end="setting error"' in logged and ' said="' + said in logged,
                  "%s: the call log %r" % (settings, logged))
        finally:
            door.close()


def help_once_on_the_terminal():
    """`ecla ?` with standard error on the terminal its screen is on: the options shown once."""
    node = node_directory()
    door = Tmux("%s ?" % ecla_binary(), node)
    try:
        check(door.exit_code() == 0, "exit code of the options")
        count = door.text().count("/L - Local mode")
        check(count == 1, "the options shown %d times:\n%s" % (count, door.text()))
    finally:
        door.close()


def main():
    help_once_on_the_terminal()
    for case in CASES:
        try:
            run_case(*case)
        except AssertionError as error:
            raise AssertionError("%s: %s" % (case[0], error)) from None
    stderr_on_a_raw_terminal()
    print("ok")


if __name__ == "__main__":
    main()
