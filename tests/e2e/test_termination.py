"""SIGTERM and SIGHUP end the door through its exit chain (exit code 0) at every kind of wait: for a
caller on listen and pty lines (nothing written), for a caller who stopped reading, for a caller who
never stops typing, in a drop file without end. A closed standard error is no reason to die."""
import os
import signal
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Door, connect  # noqa: E402
from e2e_support import EXAMPLES, check, check_nothing_saved, ecla_binary, node_directory, wait_until  # noqa: E402

TITLE_PROMPT = b"Appuyez [ENTER] Pour Continuer..."


def check_ended(door, what, code=0):
    got = door.exit_code()
    check(got == code, "%s: exit code %r, expected %r; standard error:\n%s" % (what, got, code, door.stderr()))


def waiting_for_caller(kind, sig):
    node = node_directory()
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": kind})
    try:
        wait_until(lambda: "waiting for a caller" in door.stderr(), "the door to wait for its caller")
        door.process.send_signal(sig)
        check_ended(door, "%s at the wait for a caller on %s" % (signal.Signals(sig).name, kind))
        check_nothing_saved(node)
    finally:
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


class Typist(threading.Thread):
    """Sends letters as fast as the line takes them until the socket goes."""
    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.sent, self.lock = sock, 0, threading.Lock()

    def run(self):
        block = b"abcdefghijklmnopqrstuvwxyz" * 2000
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


def during_a_call(internal, reads):
    """The caller pastes without end at the line prompt, reading the echo (`reads`) or not."""
    cfg = open(os.path.join(EXAMPLES, "ecla.cfg"), "rb").read() + (b"INTERNAL\r\n" if internal else b"")
    door = Door([ecla_binary(), "1"], node_directory(cfg), env={"ECLA_COM1": "listen:127.0.0.1:0"})
    sock = None
    try:
        sock = plain_caller(door, receive_buffer=None if reads else 4096)
        sock.sendall(b"\r")
        typist = Typist(sock)
        typist.start()
        if reads:
            threading.Thread(target=drain, args=(sock,), daemon=True).start()
        wait_until(lambda: typist.count() > 1 << 20, "a megabyte typed")
        door.process.send_signal(signal.SIGTERM)
        check_ended(door, "SIGTERM with a caller who %s (%s)" % ("reads" if reads else "stopped reading",
                                                               "internal" if internal else "FOSSIL"))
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


def _listening(pid):
    """True once the process holds a listening TCP socket."""
    inodes = {link[8:-1] for link in _links(pid) if link.startswith("socket:[")}
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                return True
    return False


def main():
    waiting_for_caller("listen:127.0.0.1:0", signal.SIGTERM)
    waiting_for_caller("listen:127.0.0.1:0", signal.SIGHUP)
    waiting_for_caller("pty", signal.SIGTERM)
    for internal in (False, True):
        during_a_call(internal, reads=False)
        during_a_call(internal, reads=True)
    endless_drop_file()
    closed_standard_error()
    print("ok")


if __name__ == "__main__":
    main()
