"""Shared pieces of the end-to-end tests: a scratch node directory and the door under tmux."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

EXAMPLES = os.environ.get("ECLA_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
CRLF = b"\r\n"


def ecla_binary():
    if len(sys.argv) < 2:
        sys.exit("usage: test_*.py path/to/ecla")
    return os.path.abspath(sys.argv[1])


def node_directory(cfg=None):
    """A copy of the example node, optionally with another ecla.cfg."""
    path = tempfile.mkdtemp(prefix="ecla-e2e-")
    for name in os.listdir(EXAMPLES):
        shutil.copy(os.path.join(EXAMPLES, name), path)
    if cfg is not None:
        with open(os.path.join(path, "ecla.cfg"), "wb") as f:
            f.write(cfg)
    return path


def wait_until(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Tmux:
    """The door on a terminal of its own, driven with send-keys and read with capture-pane."""

    def __init__(self, command, cwd, env=None, width=80, height=25):
        self.socket = "ecla-e2e-%d-%d" % (os.getpid(), int(time.monotonic() * 1000))
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env.setdefault("TERM", "xterm-256color")
        self.cwd = cwd
        self._tmux("new-session", "-d", "-s", "door", "-x", str(width), "-y", str(height),
                   "sh -c '%s; echo ECLA-EXIT=$?; sleep 600'" % command, env=full_env)

    def _tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), cwd=self.cwd, env=env,
                              check=True, capture_output=True).stdout

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "door").decode("utf-8", "replace").split("\n")

    def text(self):
        return "\n".join(self.screen())

    def wait_for(self, text, timeout=30.0):
        return wait_until(lambda: text in self.text(), repr(text) + " on screen; last screen:\n" + self.text(), timeout)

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
        return int(wait_until(code, "the door to end; last screen:\n" + self.text(), timeout))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(condition, message):
    if not condition:
        raise AssertionError(message)
