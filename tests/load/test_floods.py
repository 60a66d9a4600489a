"""Floods and stalls against the built door on a telnet listen line: 1 MB of random bytes, of telnet
commands, of negotiation the caller never reads the answers to, an endless subnegotiation, a caller
who stops reading, two callers on one listen port. Each ends within its bound, the door's peak
memory stays under 16 MB, its CPU time stays proportional to what it was sent, and it goes quiet
once the flood is over."""
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from caller_support import Door  # noqa: E402
from load_support import (check, cpu_seconds, ecla_binary, ended_within, node_directory, peak_memory, reap,  # noqa: E402
                          read, running, wait_until)

MB = 1 << 20
PEAK_LIMIT = 16 * MB
CPU_BASE = 1.0        # seconds: start-up and the title screen
CPU_PER_MB = 12.0     # seconds per MB sent (random bytes cost about 7.5 today: every "N" redraws the entry screen)
QUIET_SHARE = 0.2     # of a core, once the flood is over
DRAIN_BOUND = 120     # seconds for the door to read a whole flood
IAC, SB, SE, NOP, DO, DONT, WILL, WONT = 255, 250, 240, 241, 253, 254, 251, 252
TITLE = b"Pour Continuer..."


def random_flood(rng):
    # No "o" or "a": the call stays in the entry loop instead of being saved or cancelled.
    allowed = bytes(b for b in range(256) if b not in b"oOaA")
    return bytes(rng.choice(allowed) for _ in range(MB))


def command_flood(_):
    unit = bytes([IAC, NOP, IAC, 242, IAC, 243, IAC, 244, IAC, 245, IAC, 246, IAC, 247, IAC, 248, IAC, 249])
    return unit * (MB // len(unit))


def negotiation_flood(_):
    unit = b"".join(bytes([IAC, command, option]) for option in range(256) for command in (DO, WILL, DONT, WONT))
    return unit * (MB // len(unit))


def subnegotiation_flood(rng):
    return bytes([IAC, SB, 24]) + bytes(rng.randrange(255) for _ in range(MB))


def typing_flood(_):
    line = b"x" * 200 + b"\r"
    return line * (MB // len(line))


class Caller:
    """A raw socket to the door; with `reading` every byte the door sends is taken and counted."""

    def __init__(self, address, reading):
        host, port = address.rsplit(":", 1)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if not reading:
            # Set before connecting, so that the window the door may fill stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(30)
        self.sock.connect((host, int(port)))
        self.ports = self.sock.getsockname()[1], self.sock.getpeername()[1]
        self.tail = b""
        self.received = 0
        self.reading = reading
        self.sent = 0
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            if not self.reading and TITLE in self.tail:
                return
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.received += len(chunk)
                self.tail = (self.tail + chunk)[-4096:]

    def saw(self, text):
        with self.lock:
            return text in self.tail

    def flood(self, data, deadline):
        """Sends `data` until it is all sent or `deadline` (monotonic) passes."""
        def send():
            view = memoryview(data)
            self.sock.settimeout(0.5)
            while view and time.monotonic() < deadline:
                try:
                    n = self.sock.send(view[:65536])
                except socket.timeout:
                    continue
                except OSError:
                    break
                self.sent += n
                view = view[n:]
            self.done.set()
        threading.Thread(target=send, daemon=True).start()

    def drained(self):
        """True once the door has read everything sent: nothing waits in either socket."""
        if not self.done.is_set():
            return False
        mine, theirs = self.ports
        for line in read("/proc/net/tcp").decode().splitlines()[1:]:
            fields = line.split()
            local, remote = int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)
            tx, rx = (int(q, 16) for q in fields[4].split(":"))
            if (local, remote) == (mine, theirs) and tx:
                return False
            if (local, remote) == (theirs, mine) and rx:
                return False
        return True

    def close(self):
        self.sock.close()


class PeakSampler:
    """The door's peak resident set, read every 10 ms while it runs: the kernel's own figure for a
    reaped child also counts the memory of the test it was forked from."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while running(self.pid):
            try:
                self.peak = max(self.peak, peak_memory(self.pid))
            except (OSError, AttributeError):
                return
            time.sleep(0.01)


def settle(pid, bound):
    """Waits until the door uses less than QUIET_SHARE of a core over half a second, within `bound`
    seconds; gives its CPU time then, or None when it stayed busy."""
    deadline = time.monotonic() + bound
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(pid)
        if now - last < QUIET_SHARE * 0.5:
            return now
        last = now
    return None


def run_flood(name, make, reading, rng, results):
    node = node_directory()
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    caller = None
    try:
        caller = Caller(door.address(), reading)
        wait_until(lambda: caller.saw(TITLE), "the title screen")
        data = make(rng)
        sampler = PeakSampler(door.process.pid)
        start = time.monotonic()
        caller.flood(data, start + (30 if reading else 10))
        if reading:
            wait_until(lambda: caller.drained() or not running(door.process.pid), "the door to read the whole flood",
                       timeout=DRAIN_BOUND)
        else:
            # A caller who does not read is held back by the door; it stops at its deadline.
            wait_until(caller.done.is_set, "the caller to give up", timeout=DRAIN_BOUND)
        pid = door.process.pid
        budget = CPU_BASE + CPU_PER_MB * caller.sent / MB
        ended = not running(pid)
        if not ended:
            cpu = settle(pid, 20)
            peak = peak_memory(pid)
            check(cpu is not None, "%s: the door stays busy after the flood (%.1f s of CPU)" % (name, cpu_seconds(pid)))
            door.process.terminate()
            check(ended_within(door.process, 1), "%s: SIGTERM did not end the door within 1 s" % name)
        else:
            # The door may end a call whose telnet stream it cannot make sense of; then it ends cleanly.
            code, cpu, _ = reap(door.process)
            peak = sampler.peak
            check(code == 0, "%s: the door ended with %d: %s" % (name, code, door.stderr()))
        check(peak < PEAK_LIMIT, "%s: peak memory %.1f MiB" % (name, peak / MB))
        check(cpu <= budget, "%s: %.2f s of CPU for %d bytes (at most %.2f)" % (name, cpu, caller.sent, budget))
        results.append("%s: %.2f MB sent in %.1f s, peak %.1f MiB, CPU %.2f s%s" %
                       (name, caller.sent / 1e6, time.monotonic() - start, peak / MB, cpu,
                        ", the door hung up" if ended else ""))
    finally:
        if caller is not None:
            caller.close()
        door.close()


def two_callers(rng, results):
    """A second caller on the listen port is not served while the first one's call goes on, and the
    first call is not disturbed."""
    node = node_directory()
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    first = second = None
    try:
        address = door.address()
        first = Caller(address, True)
        wait_until(lambda: first.saw(TITLE), "the title screen for the first caller")
        host, port = address.rsplit(":", 1)
        try:
            second = Caller(address, True)
            second.flood(bytes(rng.randrange(256) for _ in range(64 * 1024)), time.monotonic() + 10)
            wait_until(second.done.is_set, "the second caller's bytes to go")
            refused = False
        except OSError:
            refused = True
        first.flood(b"\r\n", time.monotonic() + 10)
        wait_until(lambda: first.saw(b"vous avez trois lignes."), "the first caller's entry screen")
        check(second is None or not second.saw(TITLE), "the second caller got a title screen")
        pid = door.process.pid
        cpu = settle(pid, 20)
        check(running(pid), "two callers: the door ended: %s" % door.stderr())
        check(cpu is not None and cpu <= CPU_BASE, "two callers: CPU %r s" % cpu)
        peak = peak_memory(pid)
        check(peak < PEAK_LIMIT, "two callers: peak memory %.1f MiB" % (peak / MB))
        results.append("two callers: the second %s, peak %.1f MiB, CPU %.2f s" %
                       ("refused" if refused else "left unserved", peak / MB, cpu))
        door.process.terminate()
        check(ended_within(door.process, 1), "two callers: SIGTERM did not end the door within 1 s")
    finally:
        for c in (first, second):
            if c is not None:
                c.close()
        door.close()


FLOODS = (
    ("random bytes", random_flood, True),
    ("telnet commands", command_flood, True),
    ("endless subnegotiation", subnegotiation_flood, True),
    ("negotiation never read", negotiation_flood, False),
    ("a caller who stops reading", typing_flood, False),
)


def main():
    seed = int(os.environ.get("ECLA_TEST_SEED", time.time_ns() % 1000000))
    rng = random.Random(seed)
    results = []
    for name, make, reading in FLOODS:
        run_flood(name, make, reading, rng, results)
    two_callers(rng, results)
    print("ok (seed %d):\n  %s" % (seed, "\n  ".join(results)))


if __name__ == "__main__":
    main()
