"""The paste table's runner: at the title screen a caller pastes a whole call ahead of the door (the
title's ENTER, then passes of three lines and "n", then the last three lines, "o" and the closing
ENTER) on one line kind and back end, optionally with a busy process sharing the door's core. Every
pass must come back (the door shows each phrase it was given) and the files must hold the last
phrase exactly. The paste waits for the title: what a caller types before the door has set up its
port is the driver's to purge."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Door  # noqa: E402
from e2e_support import CRLF, EXAMPLES, check, read, wait_until  # noqa: E402

KB = 1024
LETTERS = "abcdefghijklmnopqrstuvwxyz"
# Where the pasted lines land: the line editor, or the wait after an ESC that starts a pass
# (ESC [ D and ESC Q: the editor stores a "." for the cursor key and for the lone ESC). Each ESC
# costs the door its 20 ms wait, so the lines behind one are long: at the line's rate the door keeps up.
LANDINGS = ("line", "esc")
IAC = 0xFF
SGR_OR_CURSOR = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
TITLE = b"Appuyez [ENTER] Pour Continuer..."


class Case:
    def __init__(self, kind, back_end, size, landing="line", busy=False):
        self.kind, self.back_end, self.size, self.landing, self.busy = kind, back_end, size, landing, busy

    def __str__(self):
        return "%s %s %d KB %s%s" % (self.kind, self.back_end, self.size // KB, self.landing, " busy" if self.busy else "")


def pass_lines(number, landing):
    """The three lines typed in pass `number`, and the three the door keeps of them."""
    if landing == "line":
        body = lambda line: ("%05d%d" % (number, line) + LETTERS * 3)[:52]
        typed = [body(1), body(2), body(3)]
        return typed, typed
    body = lambda line: ("%05d%d" % (number, line) + LETTERS * 8)[:200]
    lead = "\x1b[D" if number % 2 == 0 else "\x1bQ"
    typed = [lead + body(1), body(2), body(3)]
    return typed, [(".Q" if number % 2 else ".") + body(1), body(2), body(3)]


def script(case):
    """The bytes the caller pastes (all but the closing ENTER, which follows once the last phrase is
    shown, so that the whole call's output is read before the door ends), the ENTER, and the phrases
    the door must show back in order."""
    enter = b"\r\n" if case.kind == "telnet" else b"\r"
    keys, shown = [enter], []
    number = 0
    while True:
        typed, kept = pass_lines(number, case.landing)
        chunk = b"".join(t.encode("cp437") + enter for t in typed)
        last = sum(len(k) for k in keys) + 2 * len(chunk) >= case.size
        keys.append(chunk + (b"o" if last else b"n"))
        shown.append(kept)
        number += 1
        if last:
            return b"".join(keys), enter, shown


def phrase_shown(kept):
    return b"Votre Phrase Est:" + CRLF + CRLF + b"".join(k.encode("cp437") + CRLF for k in kept)


class Reader:
    """Takes everything the door sends, telnet commands stripped (the door waits for no answer)."""

    def __init__(self, fd, telnet):
        self.fd, self.telnet = fd, telnet
        self.data = bytearray()
        self.ended = threading.Event()
        self._pending = b""
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _strip(self, chunk):
        chunk = self._pending + chunk
        self._pending = b""
        out = bytearray()
        at = 0
        while True:
            iac = chunk.find(bytes([IAC]), at)
            if iac < 0:
                out += chunk[at:]
                return bytes(out)
            out += chunk[at:iac]
            if iac + 1 >= len(chunk):
                self._pending = chunk[iac:]
                return bytes(out)
            command = chunk[iac + 1]
            if command == IAC:
                out.append(IAC)
                at = iac + 2
            elif command in (251, 252, 253, 254):
                if iac + 2 >= len(chunk):
                    self._pending = chunk[iac:]
                    return bytes(out)
                at = iac + 3
            elif command == 250:
                end = chunk.find(bytes([IAC, 240]), iac + 2)
                if end < 0:
                    self._pending = chunk[iac:]
                    return bytes(out)
                at = end + 2
            else:
                at = iac + 2

    def _run(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended.set()
                return
            self.data += self._strip(chunk) if self.telnet else chunk

    def text(self):
        return SGR_OR_CURSOR.sub(b"", bytes(self.data)).replace(b"\x0c", b"")


def busy_process_on(pid):
    """A process that never sleeps, pinned to one core with the door `pid`."""
    core = max(os.sched_getaffinity(pid))
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    os.sched_setaffinity(spinner.pid, {core})
    for task in os.listdir("/proc/%d/task" % pid):
        os.sched_setaffinity(int(task), {core})
    return spinner


def node_for(case):
    node = tempfile.mkdtemp(prefix="ecla-paste-")
    for name in os.listdir(EXAMPLES):
        shutil.copy(os.path.join(EXAMPLES, name), node)
    cfg = read(os.path.join(EXAMPLES, "ecla.cfg")) + (b"INTERNAL\r\n" if case.back_end == "internal" else b"")
    with open(os.path.join(node, "ecla.cfg"), "wb") as f:
        f.write(cfg)
    return node


def start(ecla, case, node):
    """The door on the case's line kind; gives it, the caller's descriptor and what to close after."""
    closing = []
    if case.kind in ("telnet", "raw"):
        door = Door([ecla, "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0" + (",raw" if case.kind == "raw" else "")})
        host, port = door.address().rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=30)
        sock.settimeout(None)
        closing.append(sock)
        return door, sock.fileno(), closing
    if case.kind in ("stdio", "fd"):
        mine, theirs = socket.socketpair()
        closing.append(mine)
        if case.kind == "stdio":
            door = Door([ecla, "1"], node, env={"ECLA_COM1": "stdio"}, stdin=theirs.fileno(), stdout=theirs.fileno())
        else:
            door = Door([ecla, "1"], node, env={"ECLA_COM1": "fd:%d" % theirs.fileno()}, pass_fds=(theirs.fileno(),))
        theirs.close()
        return door, mine.fileno(), closing
    if case.kind == "pty":
        door = Door([ecla, "1"], node, env={"ECLA_COM1": "pty"})
        path = door.address()
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        closing.append(fd)
        return door, fd, closing
    raise ValueError(case.kind)


def send_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view[:65536]):]
        except (BrokenPipeError, ConnectionResetError):
            return


def wait_for_end(door, reader, case, reached=None, quiet=20.0):
    """The door's exit code once it ends (or True once `reached()`); fails once the door has sent
    nothing for `quiet` seconds (a lost byte leaves it waiting at a prompt)."""
    seen, since = -1, time.monotonic()
    while True:
        if reached is not None and reached():
            return True
        try:
            return door.process.wait(0.2)
        except subprocess.TimeoutExpired:
            pass
        if len(reader.data) != seen:
            seen, since = len(reader.data), time.monotonic()
        check(time.monotonic() - since < quiet, "%s: the door stalled after %d bytes; the last it sent:\n%r" %
              (case, seen, reader.text()[-600:]))


def run(ecla, case):
    """Runs one row; gives the seconds the paste took."""
    keys, enter, shown = script(case)
    node = node_for(case)
    door, fd, closing = start(ecla, case, node)
    spinner = None
    try:
        if case.busy:
            spinner = busy_process_on(door.process.pid)
        reader = Reader(fd, case.kind == "telnet")
        wait_until(lambda: TITLE in reader.text(), lambda: "%s: the title screen; the door sent:\n%r" %
                   (case, reader.text()[-600:]))
        began = time.monotonic()
        sender = threading.Thread(target=send_all, args=(fd, keys), daemon=True)
        sender.start()
        wait_for_end(door, reader, case, lambda: phrase_shown(shown[-1]) in reader.text())
        send_all(fd, enter)
        code = wait_for_end(door, reader, case)
        took = time.monotonic() - began
        check(code == 0, "%s: exit code %s; standard error:\n%s" % (case, code, door.stderr()))
        text = reader.text()
        at = 0
        for number, kept in enumerate(shown):
            found = text.find(phrase_shown(kept), at)
            check(found >= 0, "%s: pass %d of %d did not come back as typed %r; after the last one:\n%r" %
                  (case, number + 1, len(shown), kept, text[at:at + 600]))
            at = found + 1
        check_files(node, shown[-1], case)
        return took
    finally:
        if spinner is not None:
            spinner.kill()
            spinner.wait()
        door.close()
        for c in closing:
            c.close() if hasattr(c, "close") else os.close(c)
        shutil.rmtree(node, ignore_errors=True)


def check_files(node, kept, case):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "load"))
    from load_support import saved_files  # noqa: E402
    for name, expected in saved_files("JEAN", "DUPONT", kept).items():
        got = read(os.path.join(node, name))
        check(got.endswith(expected), "%s: %s holds %r" % (case, name, got[-400:]))


def run_table(ecla, cases):
    failures = []
    for case in cases:
        try:
            took = run(ecla, case)
            print("ok   %-40s %6.2f s" % (case, took), flush=True)
        except AssertionError as e:
            print("FAIL %s: %s" % (case, str(e)[:2000]), flush=True)
            failures.append(str(case))
    check(not failures, "failed rows: " + ", ".join(failures))
    print("ok")
