"""A caller on the door's standard input and output (a board's pipe or pseudo-terminal) who stops
reading holds the door no longer than it is asked to run: SIGTERM and SIGHUP end it through its exit
chain (exit code 0, its call-log line "terminated"), on the FOSSIL driver and on the door's own UART
driver alike, while its output waits for a caller who takes nothing."""
import errno
import fcntl
import os
import pty
import re
import signal
import struct
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Door  # noqa: E402
from e2e_support import EXAMPLES, check, ecla_binary, node_directory, read, wait_until  # noqa: E402

TITLE_PROMPT = b"Appuyez [ENTER] Pour Continuer..."
# Phrases refused at the confirmation bring the entry screen back each time: the door writes far more
# than the caller types.
REFUSED_PHRASES = b"x\rx\rx\rn" * 64


def unread(fd):
    """The bytes waiting to be read on `fd`."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class Typist(threading.Thread):
    """Types `block` again and again on the non-blocking descriptor `fd` until told to stop; notes
    when the door has left what it typed unread (the descriptor took nothing more)."""

    def __init__(self, fd, block):
        super().__init__(daemon=True)
        self.fd, self.block = fd, block
        self.held = threading.Event()
        self.stop = threading.Event()
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)

    def run(self):
        while not self.stop.is_set():
            try:
                os.write(self.fd, self.block)
                self.held.clear()
            except BlockingIOError:
                self.held.set()
                self.stop.wait(0.01)
            except OSError as error:
                if error.errno in (errno.EIO, errno.EPIPE):
                    return
                raise


def read_until(fd, expected):
    seen = b""
    while expected not in seen:
        chunk = os.read(fd, 4096)
        check(chunk, "the line closed before %r" % expected)
        seen += chunk


def stalled_call(kind, internal, sig):
    cfg = read(os.path.join(EXAMPLES, "ecla.cfg")) + (b"INTERNAL\r\n" if internal else b"")
    node = node_directory(cfg)
    log = os.path.join(node, "calls.log")
    env = {"ECLA_COM1": "stdio", "ECLA_LOG": log}
    if kind == "pipe":
        door_in, typed = os.pipe()
        shown, door_out = os.pipe()
        capacity = fcntl.fcntl(shown, 1032)  # F_GETPIPE_SZ
        door = Door([ecla_binary(), "1"], node, env=env, stdin=door_in, stdout=door_out)
        os.close(door_in)
        os.close(door_out)
    else:
        typed, terminal = pty.openpty()
        shown = typed
        capacity = None
        door = Door([ecla_binary(), "1"], node, env=env, stdin=terminal, stdout=terminal)
        os.close(terminal)
    what = "%s to a door whose caller on a %s stopped reading (%s)" % (
        signal.Signals(sig).name, kind, "internal" if internal else "FOSSIL")
    typist = None
    try:
        read_until(shown, TITLE_PROMPT)
        # From here on the caller reads nothing.
        os.write(typed, b"\r")
        typist = Typist(typed, REFUSED_PHRASES)
        typist.start()

        def output_full():
            # A pipe's pages fill partly with writes of any size; a terminal's buffer takes 4095 bytes.
            waiting = unread(shown)
            full = waiting >= capacity // 2 if capacity else waiting >= 4095
            return full and typist.held.is_set()
        wait_until(output_full, lambda: "the caller's side to fill up (%d bytes unread)" % unread(shown))
        started = time.monotonic()
        door.process.send_signal(sig)
        code = door.exit_code()
        took = time.monotonic() - started
        check(code == 0, "%s: exit code %r; standard error:\n%s" % (what, code, door.stderr()))
        lines = read(log).decode().splitlines() if os.path.exists(log) else []
        check(len(lines) == 1 and re.search(r' end="terminated"', lines[0]), "%s: the call log: %r" % (what, lines))
        check("Carrier Dropped" not in door.stderr(), "%s: standard error:\n%s" % (what, door.stderr()))
        print("%s: ended %.3f s after the signal" % (what, took))
    finally:
        if typist:
            typist.stop.set()
            typist.join(5)
        door.close()
        for fd in {typed, shown}:
            os.close(fd)


def main():
    for kind in ("pipe", "pty"):
        for internal in (False, True):
            stalled_call(kind, internal, signal.SIGTERM)
    stalled_call("pipe", False, signal.SIGHUP)
    stalled_call("pty", True, signal.SIGHUP)
    print("ok")


if __name__ == "__main__":
    main()
