"""Shared pieces of the end-to-end tests: a scratch node directory and the door under tmux."""
import atexit
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import time

# The doors of one run keep their console sockets apart from every other run's.
if "ECLA_RUN" not in os.environ:
    os.environ["ECLA_RUN"] = tempfile.mkdtemp(prefix="ecla-run-")
    atexit.register(shutil.rmtree, os.environ["ECLA_RUN"], True)

EXAMPLES = os.environ.get("ECLA_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
CRLF = b"\r\n"
_sessions = itertools.count(1)


def ecla_binary():
    if len(sys.argv) < 2:
        sys.exit("usage: test_*.py path/to/ecla")
    return os.path.abspath(sys.argv[1])


# Set for the runs that repeat the remote-call scenarios on the door's own UART driver.
INTERNAL = os.environ.get("ECLA_E2E_INTERNAL") == "1"


def node_directory(cfg=None):
    """A copy of the example node, optionally with another ecla.cfg; with INTERNAL added when the
    run is the internal-driver repetition."""
    path = tempfile.mkdtemp(prefix="ecla-e2e-")
    for name in os.listdir(EXAMPLES):
        shutil.copy(os.path.join(EXAMPLES, name), path)
    if cfg is None:
        cfg = read(os.path.join(EXAMPLES, "ecla.cfg"))
    if INTERNAL:
        cfg += b"INTERNAL\r\n"
    with open(os.path.join(path, "ecla.cfg"), "wb") as f:
        f.write(cfg)
    return path


def wait_until(predicate, what, timeout=30.0):
    """Polls `predicate` until it gives a true value, and gives that; `what` (a text, or a function
    giving one at the time of failure) says what was awaited."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


class Tmux:
    """The door on a terminal of its own, driven with send-keys and read with capture-pane."""

    def __init__(self, command, cwd, env=None, width=80, height=25):
        self.socket = "ecla-e2e-%d-%d" % (os.getpid(), next(_sessions))
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env.setdefault("TERM", "xterm-256color")
        self.cwd = cwd
        self._tmux("new-session", "-d", "-s", "door", "-x", str(width), "-y", str(height),
                   "sh -c '%s; echo ECLA-EXIT=$?; sleep 600'" % command, env=full_env)

    def _tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args), cwd=self.cwd, env=env,
                              check=True, capture_output=True).stdout

    def tmux(self, *args):
        """Any tmux command on this session's server."""
        return self._tmux(*args)

    def query(self, format_text):
        """A tmux format evaluated for the door's pane, e.g. "#{pane_title}"."""
        return self._tmux("display-message", "-p", "-t", "door", format_text).decode("utf-8", "replace").rstrip("\n")

    def cursor(self):
        """(column, row) of the pane's cursor, 1-based."""
        x, y = self.query("#{cursor_x},#{cursor_y}").split(",")
        return int(x) + 1, int(y) + 1

    def wait_for_cursor(self, position, timeout=30.0):
        return wait_until(lambda: self.cursor() == position, lambda: "the cursor at %r; it is at %r, last screen:\n%s" %
                          (position, self.cursor(), self.text()), timeout)

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "door").decode("utf-8", "replace").split("\n")

    def text(self):
        return "\n".join(self.screen())

    def wait_for(self, text, timeout=30.0):
        return wait_until(lambda: text in self.text(), lambda: repr(text) + " on screen; last screen:\n" + self.text(), timeout)

    def send(self, *keys):
        self._tmux("send-keys", "-t", "door", *keys)

    def type(self, text):
        self._tmux("send-keys", "-t", "door", "-l", text)

    def exit_code(self, timeout=30.0):
        def code():
            for line in self.screen():
                if line.startswith("ECLA-EXIT="):
                    return line[len("ECLA-EXIT="):].strip() or "?"
            return None
        return int(wait_until(code, lambda: "the door to end; last screen:\n" + self.text(), timeout))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def log_on_locally(door, first="jean", last="dupont"):
    """Answers a local call's name prompts on the door's own terminal and waits for the title."""
    door.wait_for("Please enter your first name:")
    door.type(first)
    door.send("Enter")
    door.wait_for("Please enter your last name:")
    door.type(last)
    door.send("Enter")
    door.wait_for("Appuyez [ENTER] Pour Continuer...")


def leave_words_locally(door, words, answer):
    """From the title to the end on the door's own terminal: `words` on the first line (the other
    two left empty), `answer` at the confirmation, then Enter at the closing screen."""
    door.wait_for("Appuyez [ENTER] Pour Continuer")
    door.send("Enter")
    door.wait_for("[>")
    if words:
        door.type(words)
    door.send("Enter", "Enter", "Enter")
    door.wait_for("Est-Elle Correcte?")
    door.type(answer)
    door.wait_for("Pour Retourner Chez")
    door.send("Enter")


def door_on_listen_line(node):
    """The door under tmux with COM1 a telnet listen line on loopback; returns it and the path of its
    standard error, where it names the address it listens on."""
    stderr_path = os.path.join(node, "door.stderr")
    door = Tmux("%s 1 2>%s" % (ecla_binary(), stderr_path), node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    return door, stderr_path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


# The phrase every call script types: line 1, an empty line 2, line 3.
PHRASE = ("Salut la compagnie", "", "A la prochaine")
_PHRASE_ROWS = b"   Salut la compagnie" + CRLF + b"   " + CRLF + b"   A la prochaine" + CRLF
# The four files after JEAN DUPONT saved PHRASE in the example node.
SAVED_FILES = {
    "comment.bbs": (CRLF + b"JEAN DUPONT Lors de son dernier appel a dit:" + CRLF + CRLF + _PHRASE_ROWS + CRLF +
                    b"Qu'avez-vous de mieux \x85 dire??" + CRLF + CRLF + CRLF + b"ECLA.EXE Version 1.1 Par: XQ" + CRLF),
    "commentg.bbs": (CRLF + b"\x1b[1;34mJEAN DUPONT\x1b[33m Lors de son dernier appel a dit:" + CRLF + CRLF +
                     b"  \x1b[33m Salut la compagnie" + CRLF + b"   " + CRLF + b"   A la prochaine" + CRLF + CRLF +
                     b"\x1b[37mQu'avez-vous de mieux \x85 dire??" + CRLF + CRLF + CRLF +
                     b"\x1b[0;32mECLA.EXE\x1b[37m Version 1.1 Par: XQ" + CRLF),
    "bltg.bbs": (CRLF + b"  \x1b[1;31m Salut la compagnie" + CRLF + b"   " + CRLF + b"   A la prochaine" + CRLF +
                 CRLF + b"\x1b[1;34m               - JEAN DUPONT\x1b[0;36m" + CRLF + CRLF + CRLF),
    "blt.bbs": CRLF + _PHRASE_ROWS + CRLF + b"               - JEAN DUPONT" + CRLF + CRLF + CRLF,
}


def check_saved_files(node):
    """The four files hold PHRASE by JEAN DUPONT, byte for byte."""
    for name, expected in SAVED_FILES.items():
        path = os.path.join(node, name)
        check(os.path.exists(path), name + " missing")
        check(read(path) == expected, "%s: %r" % (name, read(path)))


def check_nothing_saved(node):
    """No comment file was written and the example's bulletins are as they were."""
    for name in ("comment.bbs", "commentg.bbs"):
        check(not os.path.exists(os.path.join(node, name)), name + " written")
    for name in ("blt.bbs", "bltg.bbs"):
        check(read(os.path.join(node, name)) == read(os.path.join(EXAMPLES, name)), name + " changed")
