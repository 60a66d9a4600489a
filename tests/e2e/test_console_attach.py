"""The sysop's console of a door that runs headless, as a board starts it (the caller on a socket as
the door's standard input and output): `ecla --nodes` finds it, `ecla --attach` in a tmux pane shows
its screen and types its sysop keys (chat both ways, time, a shell on the sysop's terminal only),
Ctrl-] leaves and the call goes on to its end. A killed console, a second console and one of
another user leave the door alone; screens of 43 and 50 rows and the digit filter show as on a
local screen; a door with a terminal of its own takes a console beside it; several doors are
listed, an ambiguous node is named back, a killed door's socket is cleaned up."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase, wait_for_line_prompt  # noqa: E402
from e2e_support import (EXAMPLES, Tmux, check, check_saved_files, ecla_binary, node_directory, read,  # noqa: E402
                         wait_until)

NODE_ROW = re.compile(r"^(\S+)\s+(\d+)\s+(.*?)\s+(COM\d|local)\s+(\S+)\s+(\d+:\d\d)\s+(.*)$")
# A door busy elsewhere than at a wait for input (ending, say) answers nobody.
SILENT_ROW = re.compile(r"^\?\s+(\d+)\s+\((.*)\)$")
TITLE = "Les Echos De La Porte!"
# The shell's answer goes to a file: the door's screen comes back over the pane as soon as it ends.
SHELL_SCRIPT = "#!/bin/sh\necho SHELL-ON-THE-SYSOP-TERMINAL\nread answer\necho \"$answer\" > \"$0.answer\"\n"


class Board:
    """Doors started one per call the way a board starts them, all with one console directory."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="ecla-console-")
        self.run = os.path.join(self.scratch, "run")
        self.comspec = os.path.join(self.scratch, "shell.sh")
        with open(self.comspec, "w") as f:
            f.write(SHELL_SCRIPT)
        os.chmod(self.comspec, 0o755)
        self.env = {"ECLA_RUN": self.run}
        self.calls = []  # (relay, caller, listener)

    def call(self, node_dir, node="1"):
        """A caller on a new door: socat runs it with its stdio on a socket connected to the caller."""
        listener = socket.create_server(("127.0.0.1", 0))
        env = dict(self.env, ECLA_COM1="stdio", COMSPEC=self.comspec)
        relay = Door(["socat", "EXEC:%s %s" % (ecla_binary(), node), "TCP:127.0.0.1:%d" % listener.getsockname()[1]],
                     node_dir, env=env)
        listener.settimeout(30)
        connection, _ = listener.accept()
        connection.settimeout(None)
        caller = Caller(connection.fileno(), telnet=False, owner=connection)
        self.calls.append((relay, caller, listener))
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        return caller

    def ecla(self, *arguments, **popen):
        return subprocess.run([ecla_binary()] + list(arguments), env=dict(os.environ, **self.env), capture_output=True,
                              text=True, timeout=60, **popen)

    def nodes(self):
        """`ecla --nodes` as rows of (node, pid, caller, line, left, in door, console)."""
        result = self.ecla("--nodes")
        check(result.returncode == 0, "--nodes: %r" % (result,))
        rows = []
        for line in result.stdout.splitlines()[1:]:
            match = NODE_ROW.match(line)
            silent = SILENT_ROW.match(line)
            check(match is not None or silent is not None, "--nodes row: %r" % line)
            rows.append(match.groups() if match else ("?", silent.group(1), "", "", "", "", silent.group(2)))
        return rows

    def sockets(self):
        return sorted(os.listdir(self.run)) if os.path.isdir(self.run) else []

    def console(self, which, height=25):
        """`ecla --attach WHICH` in a tmux pane of its own."""
        env = dict(self.env, TERM="xterm-256color")
        return Tmux("%s --attach %s 2>&1" % (ecla_binary(), which), self.scratch, env=env, height=height)

    def close(self):
        for relay, caller, listener in self.calls:
            caller.close()
            listener.close()
            relay.close()
        # Every door gone, its socket with it.
        wait_until(lambda: not self.sockets(), lambda: "the console sockets to go: %r" % self.sockets())
        shutil.rmtree(self.scratch, ignore_errors=True)


def status_row(pane):
    return pane.screen()[24]


def minutes_shown(pane):
    match = re.search(r"(\d+):(\d+)\s*$", status_row(pane))
    return int(match.group(1)) if match else None


def attached_pid(board):
    rows = board.nodes()
    match = re.match(r"attached \((\d+)\)", rows[0][6]) if rows else None
    return int(match.group(1)) if match else None


def one_call(board):
    node = node_directory()
    caller = board.call(node)
    check(board.sockets() and all(re.match(r"\d+\.sock$", s) for s in board.sockets()), "socket: %r" % board.sockets())
    check(os.stat(board.run).st_mode & 0o777 == 0o700, "the console directory is owner-only")
    check(os.stat(os.path.join(board.run, board.sockets()[0])).st_mode & 0o777 == 0o600, "the socket is owner-only")
    rows = wait_until(lambda: [r for r in board.nodes() if r[0] != "?" and r[4] != "-"], "the door to count its minutes")
    check(len(rows) == 1, "one door: %r" % rows)
    number, pid, name, line, left, _, console = rows[0]
    check((number, name, line, console) == ("1", "JEAN DUPONT", "COM1", "-"), "the door listed: %r" % (rows[0],))
    door_pid = int(pid)

    pane = board.console(1)
    try:
        pane.wait_for(TITLE)
        wait_until(lambda: status_row(pane).startswith("JEAN DUPONT"), lambda: "the status row: " + status_row(pane))
        check("Gate Warden - Node 1" in status_row(pane), "status row: %r" % status_row(pane))
        console_pid = wait_until(lambda: attached_pid(board), "--nodes to show the console")

        # One console at a time: the second is told whose the door is.
        second = board.console(door_pid)
        try:
            check(second.exit_code() != 0, "a second console refused")
            check("process %d" % console_pid in second.text(), "the refusal names the first:\n" + second.text())
        finally:
            second.close()

        # Up: two minutes more on the attached status row.
        before = wait_until(lambda: minutes_shown(pane), "the countdown")
        pane.send("Up")
        wait_until(lambda: minutes_shown(pane) in (before + 2, before + 1), lambda: "two minutes more than %d: %r" %
                   (before, status_row(pane)))

        # ALT-C: the chat the caller sees, typed from both sides.
        pane.send("M-c")
        caller.wait_for("Chat mode enabled. ESC exits.")
        pane.wait_for("Chat mode enabled. ESC exits.")
        pane.type("bonjour du sysop")
        caller.wait_for("bonjour du sysop")
        # What the caller types reaches the sysop's terminal only as glyphs.
        title = pane.query("#{pane_title}")
        caller.type(b"\x9d2;caller-title\x07\x9b2J")  # an ESC would end the chat
        caller.type("salut le sysop")
        pane.wait_for("salut le sysop")
        check(pane.query("#{pane_title}") == title, "the caller retitled the sysop's pane")
        check(TITLE in pane.text(), "the caller cleared the sysop's pane:\n" + pane.text())
        pane.send("Escape")
        pane.wait_for("salut le sysop\u2190")  # the ESC that ends the chat, echoed as its glyph

        # ALT-D: the shell runs on the sysop's terminal, the caller is only told to stand by.
        pane.send("M-d")
        pane.wait_for("SHELL-ON-THE-SYSOP-TERMINAL")
        pane.type("oui")
        pane.send("Enter")
        wait_until(lambda: os.path.exists(board.comspec + ".answer"), "the shell to end")
        check(open(board.comspec + ".answer").read() == "oui\n", "the shell read the sysop's keys")
        pane.wait_for(TITLE)
        caller.wait_for("Sysop dropping to Dos, please stand-by....")
        check(b"SHELL-" not in caller.received_bytes(), "the shell's words reached the caller")

        # Ctrl-] leaves; the door goes on without a console.
        pane.send("C-]")
        check(pane.exit_code() == 0, "the console's exit code:\n" + pane.text())
        wait_until(lambda: board.nodes()[0][6] == "-", "--nodes to show no console")
    finally:
        pane.close()

    # A console killed outright is dropped; the door goes on.
    pane = board.console(1)
    try:
        pane.wait_for(TITLE)
        console_pid = wait_until(lambda: attached_pid(board), "--nodes to show the console")
        os.kill(console_pid, signal.SIGKILL)
        wait_until(lambda: board.nodes()[0][6] == "-", "the killed console to be dropped")
    finally:
        pane.close()

    other_user(board, door_pid)

    leave_phrase(caller)
    end_call(caller)
    caller.wait_ended()
    check_saved_files(node)
    wait_until(lambda: not board.sockets(), "the door's socket to go with it")
    show_last_words(board, node)


def show_last_words(board, node):
    """`ecla --show`: the plain file as UTF-8 into a pipe, the colour file on a terminal; a missing
    one said so."""
    plain = board.ecla("--show", node)
    check(plain.returncode == 0 and "\x1b" not in plain.stdout, "--show into a pipe: %r" % (plain,))
    check("JEAN DUPONT Lors de son dernier appel a dit:\n\n   Salut la compagnie\n" in plain.stdout and
          "Qu'avez-vous de mieux \u00e0 dire??" in plain.stdout, "the plain last words: %r" % plain.stdout)
    bulletin = board.ecla("--show", "--bulletins", node)
    check(bulletin.returncode == 0 and "               - JEAN DUPONT\n" in bulletin.stdout, "--show --bulletins: %r" %
          (bulletin,))
    pane = Tmux("%s --show" % ecla_binary(), node)
    try:
        pane.wait_for("Qu'avez-vous de mieux \u00e0 dire??")
        check(pane.exit_code() == 0, "--show on a terminal:\n" + pane.text())
        # commentg.bbs, its colour sequences gone into the terminal, not onto the screen
        check("JEAN DUPONT Lors de son dernier appel a dit:" in pane.text() and "[1;34m" not in pane.text(),
              "the colour last words:\n" + pane.text())
    finally:
        pane.close()
    os.remove(os.path.join(node, "comment.bbs"))
    missing = board.ecla("--show", node)
    check(missing.returncode != 0 and "comment.bbs" in missing.stderr, "a missing file: %r" % (missing,))


def other_user(board, door_pid):
    """A console of another user is refused, whether or not the directory lets it reach the socket."""
    if os.geteuid() != 0:
        print("skipped: another user's console needs root to run as nobody")
        return
    socket_path = os.path.join(board.run, "%d.sock" % door_pid)
    # The console itself takes no directory of another user's; the door refuses the user all the same.
    cases = [("directory owner-only", None, "Permission denied"),
             ("directory and socket opened up", 0o711, "belongs to root, not to nobody")]
    for name, mode, said in cases:
        if mode is not None:
            os.chmod(board.scratch, mode)
            os.chmod(board.run, mode)
            os.chmod(socket_path, 0o666)
        pane = Tmux("setpriv --reuid=65534 --regid=65534 --clear-groups %s --attach %d 2>&1" % (ecla_binary(), door_pid),
                    "/", env=dict(board.env, TERM="xterm-256color"))
        try:
            check(pane.exit_code() != 0, name + ": the console was not refused:\n" + pane.text())
            check(said in pane.text(), name + ": the refusal says %r:\n%s" % (said, pane.text()))
        finally:
            pane.close()
        check(len(board.nodes()) == 1 and board.nodes()[0][6] == "-", name + ": the door after the refusal")
    raw = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                          "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                          "sys.stdout.buffer.write(s.recv(4096))", socket_path],
                         capture_output=True, timeout=30)
    check(raw.stdout.startswith(b"R") and b"only the door's own user or root" in raw.stdout,
          "the door refuses another user's connection: %r" % (raw,))
    os.chmod(board.run, 0o700)
    os.chmod(socket_path, 0o600)
    os.chmod(board.scratch, 0o700)


def tall_screens(board):
    """A door on 43 (EGA) or 50 (VGA) rows shows them all on the console, status row last."""
    for video, rows in (("ega", 43), ("vga", 50)):
        before = {row[1] for row in board.nodes()}
        board.env["ECLA_VIDEO"] = video
        caller = board.call(node_directory(read(os.path.join(EXAMPLES, "ecla.cfg")) + b"43LINE\r\n"))
        del board.env["ECLA_VIDEO"]
        door_pid = int([row[1] for row in board.nodes() if row[1] not in before][0])
        pane = board.console(door_pid, height=rows)
        try:
            pane.wait_for(TITLE)
            wait_until(lambda: pane.screen()[rows - 1].startswith("JEAN DUPONT"),
                       lambda: "%s: the status row on row %d:\n%s" % (video, rows, pane.text()))
            check("Gate Warden - Node 1" in pane.screen()[rows - 1], "%s: %r" % (video, pane.screen()[rows - 1]))
        finally:
            pane.close()
        caller.close()


def digit_filter(board):
    """ALT-F from the console masks the caller's digits on the sysop's screen only."""
    caller = board.call(node_directory(read(os.path.join(EXAMPLES, "ecla.cfg")) + b"FILTERALLOW\r\n"))
    door_pid = int(board.nodes()[0][1])
    pane = board.console(door_pid)
    try:
        wait_until(lambda: "F-OFF" in status_row(pane), lambda: "F-OFF on the status row: " + status_row(pane))
        pane.send("M-f")
        caller.enter()
        wait_for_line_prompt(caller, 5)
        caller.type("code 4242")
        caller.wait_for("code 4242")
        pane.wait_for("code ****")
        check("F-ON" in status_row(pane), "the status row: %r" % status_row(pane))
    finally:
        pane.close()


def node_two():
    """A node directory for node 2: the example's drop file under node 2's name."""
    path = node_directory()
    os.rename(os.path.join(path, "DORINFO1.DEF"), os.path.join(path, "DORINFO2.DEF"))
    return path


def three_doors(board):
    """Three doors at once, two of them node 1; a killed one's socket is cleaned up by --nodes."""
    board.call(node_directory())
    board.call(node_directory())
    board.call(node_two(), node="2")
    rows = wait_until(lambda: len(board.nodes()) == 3 and board.nodes(), "three doors listed")
    check(sorted(r[0] for r in rows) == ["1", "1", "2"], "nodes: %r" % rows)
    check(all(r[2] == "JEAN DUPONT" and r[6] == "-" for r in rows), "rows: %r" % rows)

    result = board.ecla("--attach", "1", stdin=subprocess.DEVNULL)
    node_one = sorted(int(r[1]) for r in rows if r[0] == "1")
    check(result.returncode != 0, "an ambiguous node attached")
    check(all(str(pid) in result.stderr for pid in node_one), "the candidates named: %r" % result.stderr)

    pane = board.console(node_one[1])
    try:
        pane.wait_for(TITLE)
        wait_until(lambda: [r[6] for r in board.nodes() if int(r[1]) == node_one[1]][0].startswith("attached"),
                   "the console on the door chosen by its process id")
    finally:
        pane.close()

    # A door killed outright leaves its socket; a look once nobody listens on it cleans it up (a look
    # while the process is still going away finds its connection reset: the door is not listed, and
    # its socket waits for the next look).
    os.kill(node_one[0], signal.SIGKILL)
    wait_until(lambda: len(board.nodes()) == 2, "the killed door to leave the list")

    def cleaned_up():
        board.nodes()  # each look removes the sockets nobody listens on
        return "%d.sock" % node_one[0] not in board.sockets()
    wait_until(cleaned_up, lambda: "the stale socket to be cleaned up by --nodes: %r" % board.sockets())


def beside_a_local_screen(board):
    """A door on a terminal of its own takes a console too: both show its screen, and a key from
    either keyboard is a local key."""
    node = node_directory()
    local = Tmux(ecla_binary() + " /S", node, env=dict(board.env, COMSPEC=board.comspec))
    try:
        local.wait_for(TITLE)
        door_pid = wait_until(lambda: board.nodes() and int(board.nodes()[0][1]), "the local door listed")
        pane = board.console(door_pid)
        try:
            pane.wait_for(TITLE)
            wait_until(lambda: status_row(pane).startswith("NORDO VELTA"), lambda: "the status row: " + status_row(pane))
            pane.send("M-h")
            local.wait_for("- - - Gate Warden Help - - -")
            pane.wait_for("- - - Gate Warden Help - - -")
            local.type("x")
            wait_until(lambda: "Gate Warden Help" not in pane.text(), "the help screen to go from the console")
            # ALT-D at the door's own screen: the shell runs there, not on the console's terminal.
            answer = board.comspec + ".answer"
            if os.path.exists(answer):
                os.remove(answer)
            local.send("M-d")
            local.wait_for("SHELL-ON-THE-SYSOP-TERMINAL")
            check("SHELL-ON-THE-SYSOP-TERMINAL" not in pane.text(), "the local ALT-D's shell on the console:\n" +
                  pane.text())
            local.type("local")
            local.send("Enter")
            wait_until(lambda: os.path.exists(answer) and read(answer) == b"local\n", "the local shell to end")
            local.wait_for(TITLE)
            pane.send("C-]")
            check(pane.exit_code() == 0, "the console's exit code:\n" + pane.text())
        finally:
            pane.close()
        local.send("M-h")
        local.wait_for("- - - Gate Warden Help - - -")
    finally:
        local.close()


def main():
    # Each scenario with a console directory of its own, so that each sees only its own doors.
    for scenario in (one_call, tall_screens, digit_filter, beside_a_local_screen, three_doors):
        board = Board()
        try:
            if scenario is one_call:
                check(board.nodes() == [] and "No door is running" in board.ecla("--nodes").stdout, "no door at first")
            scenario(board)
        finally:
            board.close()
    print("ok")


if __name__ == "__main__":
    main()
