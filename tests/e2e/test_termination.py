"""SIGTERM and SIGHUP end the door through its exit chain (exit code 0, its call-log line "terminated")
at every kind of wait: for a caller on listen and pty lines (nothing saved), for a caller who stopped
reading (not a hang-up), for a caller who never stops typing, in a drop file without end.
SIGINT and SIGQUIT end nothing. A closed standard error is no reason to die."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Door, connect  # noqa: E402
from e2e_support import (EXAMPLES, check, check_nothing_saved, ecla_binary, node_directory, read,  # noqa: E402
                         wait_until)

TITLE_PROMPT = b"Appuyez [ENTER] Pour Continuer..."


def check_ended(door, what, code=0):
    got = door.exit_code()
    check(got == code, "%s: exit code %r, expected %r; standard error:\n%s" % (what, got, code, door.stderr()))


def call_log_end(log):
    """The end="..." of the one line in the call log `log`."""
    lines = open(log).read().splitlines() if os.path.exists(log) else []
    check(len(lines) == 1, "one call-log line expected: %r" % lines)
    return re.search(r' end="([^"]*)"', lines[0]).group(1)


# The line kind, then the signals sent one after the other to the door waiting for its caller: the
# last one ends it. One that ended it sooner (SIGINT, SIGQUIT) would leave no log line, and its
# exit code would be the signal's.
CALLER_WAITS = [
    ("listen:127.0.0.1:0", [signal.SIGTERM]),
    ("listen:127.0.0.1:0", [signal.SIGHUP]),
    ("pty", [signal.SIGTERM]),
    ("listen:127.0.0.1:0", [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM]),
    ("pty", [signal.SIGINT, signal.SIGQUIT, signal.SIGHUP]),
]


def waiting_for_caller(kind, signals):
    node = node_directory()
    log = os.path.join(node, "calls.log")
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": kind, "ECLA_LOG": log})
    what = "%s at the wait for a caller on %s" % ("+".join(signal.Signals(s).name for s in signals), kind)
    try:
        wait_until(lambda: "waiting for a caller" in door.stderr(), "the door to wait for its caller")
        for sig in signals:
            door.process.send_signal(sig)
        check_ended(door, what)
        check_nothing_saved(node)
        check(call_log_end(log) == "terminated", "%s: the call log says %r" % (what, call_log_end(log)))
        said = "ended by %s before a caller came" % signal.Signals(signals[-1]).name
        check(said in door.stderr(), "%s: standard error:\n%s" % (what, door.stderr()))
        # Everything the run wrote to standard error, the wait for the caller first.
        logged = read(log).decode().strip()
        check(re.search(r' said="ECLA_COM1: waiting for a caller on [^"]*; %s"$' % said, logged),
              "%s: the call log does not say it: %r" % (what, logged))
    finally:
        door.close()


def waiting_beside_a_caller_on_standard_io():
    """A caller on standard I/O, a board's pipe as standard error and another line waiting for its
    caller: the wait is not said on standard error, which is the caller's to read; SIGTERM ends it.
    The console socket that could not be made (ECLA_RUN a file) is said in the call log."""
    node = node_directory()
    log = os.path.join(node, "calls.log")
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "stdio", "ECLA_COM2": "listen:127.0.0.1:0",
                                                 "ECLA_LOG": log, "ECLA_RUN": "/dev/null"},
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        wait_until(lambda: _listening(door.process.pid), "the door to wait for COM2's caller")
        door.process.send_signal(signal.SIGTERM)
        check_ended(door, "SIGTERM at COM2's wait beside a caller on standard I/O")
        check("waiting for a caller" not in door.stderr(),
              "the wait was said on the caller's standard error:\n" + door.stderr())
        check(call_log_end(log) == "terminated", "the call log says %r" % call_log_end(log))
        logged = read(log).decode().strip()
        check(re.search(r' said="no console socket: [^"]*; ended by SIGTERM before a caller came"$', logged),
              "the call log does not say the console's failure: %r" % logged)
        check("no console socket" not in door.stderr(), "said on the caller's standard error:\n" + door.stderr())
    finally:
        door.close()


def ignored_until_a_caller_comes():
    """SIGINT and SIGQUIT at the wait for a caller: the door still takes the call that comes next."""
    door = Door([ecla_binary(), "1"], node_directory(), env={"ECLA_COM1": "listen:127.0.0.1:0"})
    sock = None
    try:
        door.address()
        door.process.send_signal(signal.SIGINT)
        door.process.send_signal(signal.SIGQUIT)
        sock = plain_caller(door)
        door.process.send_signal(signal.SIGTERM)
        check_ended(door, "SIGTERM after SIGINT and SIGQUIT, with a caller on")
    finally:
        if sock:
            sock.close()
        door.close()


def plain_caller(door, receive_buffer=None):
    host, port = door.address().rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect((host, int(port)))
    seen = b""
    while TITLE_PROMPT not in seen:
        chunk = sock.recv(4096)
        check(chunk, "the line closed before the title prompt")
        seen += chunk
    return sock


# What a caller types without end once past the title. Letters fill the line input, which then
# takes no more, so the door reads far more than it writes. Phrases refused at the confirmation
# ("x" on each line, then N) bring the entry screen back each time: the door writes far more than
# it reads.
LETTERS = b"abcdefghijklmnopqrstuvwxyz" * 2000
REFUSED_PHRASES = b"x\rx\rx\rn" * 8000


class Typist(threading.Thread):
    """Sends `block` again and again as fast as the line takes it until the socket goes."""
    def __init__(self, sock, block):
        super().__init__(daemon=True)
        self.sock, self.block, self.sent, self.lock = sock, block, 0, threading.Lock()

    def run(self):
        block = self.block
        try:
            while True:
                n = self.sock.send(block)
                with self.lock:
                    self.sent += n
        except OSError:
            pass

    def count(self):
        with self.lock:
            return self.sent


def drain(sock):
    """Reads everything that comes until the call ends."""
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


# On the door's own UART driver (or the FOSSIL), what the caller types, and whether the caller reads
# what comes.
CALLS = [
    (False, LETTERS, False), (False, LETTERS, True), (True, LETTERS, False), (True, LETTERS, True),
    (False, REFUSED_PHRASES, False), (True, REFUSED_PHRASES, False),
]


def during_a_call(internal, typed, reads):
    """The caller types without end past the title, reading what comes (`reads`) or not. A caller
    who stopped reading has not hung up, even while the door's output waits for them: the end is
    the one asked for."""
    cfg = open(os.path.join(EXAMPLES, "ecla.cfg"), "rb").read() + (b"INTERNAL\r\n" if internal else b"")
    node = node_directory(cfg)
    log = os.path.join(node, "calls.log")
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0", "ECLA_LOG": log})
    sock = None
    try:
        sock = plain_caller(door, receive_buffer=None if reads else 4096)
        sock.sendall(b"\r")
        typist = Typist(sock, typed)
        typist.start()
        if reads:
            threading.Thread(target=drain, args=(sock,), daemon=True).start()
        wait_until(lambda: typist.count() > 1 << 20, "a megabyte typed")
        if typed == REFUSED_PHRASES:
            wait_until(lambda: (_unsent(door.process.pid) or 0) > 1 << 20, "a megabyte the caller has not taken")
        door.process.send_signal(signal.SIGTERM)
        what = "SIGTERM with a caller who types %s and %s (%s)" % (
            "letters" if typed == LETTERS else "refused phrases", "reads" if reads else "stopped reading",
            "internal" if internal else "FOSSIL")
        check_ended(door, what)
        check(call_log_end(log) == "terminated", "%s: the call log says %r" % (what, call_log_end(log)))
        check("Carrier Dropped" not in door.stderr(), "%s: standard error:\n%s" % (what, door.stderr()))
        # What the ending wrote to standard error ends the log line too.
        check("ecla: ended by SIGTERM" in door.stderr(), "%s: standard error:\n%s" % (what, door.stderr()))
        logged = read(log).decode().rstrip()
        check(' said="ECLA_COM1: waiting for a caller on ' in logged and logged.endswith('ended by SIGTERM"'),
              "%s: the call log %r" % (what, logged))
    finally:
        if sock:
            try:
                sock.shutdown(socket.SHUT_RDWR)  # the typist's thread may still be inside send
            except OSError:
                pass
            sock.close()
        door.close()


def endless_drop_file():
    """The drop file is a FIFO whose writer stays and never finishes it: the door waits in its read."""
    node = node_directory()
    drop = os.path.join(node, "DORINFO1.DEF")
    os.remove(drop)
    os.mkfifo(drop)
    writer = os.open(drop, os.O_RDWR | os.O_NONBLOCK)
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "none"})
    try:
        wait_until(lambda: _has_open(door.process.pid, drop), "the door to read DORINFO1.DEF")
        door.process.send_signal(signal.SIGTERM)
        check_ended(door, "SIGTERM while DORINFO1.DEF is a FIFO without end")
    finally:
        door.close()
        os.close(writer)


def closed_standard_error():
    node = node_directory()
    read_end, write_end = os.pipe()
    os.close(read_end)
    # The notice of the listen line goes to a pipe nobody reads.
    env = dict(os.environ, ECLA_SCREEN="none", ECLA_COM1="listen:127.0.0.1:0")
    process = subprocess.Popen([ecla_binary(), "1"], cwd=node, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        wait_until(lambda: _listening(process.pid), "the door to listen")
        process.send_signal(signal.SIGTERM)
        code = process.wait(30)
        check(code == 0, "with a closed standard error: exit code %r (-13 is SIGPIPE)" % code)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def _links(pid):
    links = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return links


def _has_open(pid, path):
    return path in _links(pid)


def _tcp_sockets(pid):
    """The /proc/net/tcp rows (split into fields) of the process's TCP sockets."""
    inodes = {link[8:-1] for link in _links(pid) if link.startswith("socket:[")}
    with open("/proc/net/tcp") as f:
        return [fields for fields in (line.split() for line in f.readlines()[1:]) if fields[9] in inodes]


def _unsent(pid):
    """The bytes the process's one connected TCP socket holds that its peer has not taken."""
    for fields in _tcp_sockets(pid):
        if fields[3] == "01":
            return int(fields[4].split(":")[0], 16)
    return None


def _listening(pid):
    """True once the process holds a listening TCP socket."""
    return any(fields[3] == "0A" for fields in _tcp_sockets(pid))


def main():
    for kind, signals in CALLER_WAITS:
        waiting_for_caller(kind, signals)
    waiting_beside_a_caller_on_standard_io()
    ignored_until_a_caller_comes()
    for internal, typed, reads in CALLS:
        during_a_call(internal, typed, reads)
    endless_drop_file()
    closed_standard_error()
    print("ok")


if __name__ == "__main__":
    main()
