"""Inputs that are not what they should be, against the built door: ecla.cfg, the drop file and
ecla.reg as a link to /dev/zero end the door on their own (exit code 0) instead of reading without
end; a caller who resets or closes the connection while it waits to be answered is no call, and the
next caller is served."""
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Door, connect  # noqa: E402
from e2e_support import check, check_nothing_saved, ecla_binary, node_directory, wait_until  # noqa: E402

TITLE_PROMPT = "Appuyez [ENTER] Pour Continuer..."

# Each input as a link to /dev/zero: what the door does without it. The site file's absence lets
# the call go on, so that row needs a caller to reach the title screen.
ENDLESS_INPUTS = [
    ("ecla.cfg", "Configuration file, ecla.cfg, is missing!"),
    ("DORINFO1.DEF", "Can't open DORINFO1.DEF"),
    ("ecla.reg", None),
]

# A caller gone before the door answers: how the connection ends, and the state the door's side of
# it is in once that has reached the door (None: gone, as a reset leaves it; 08: CLOSE_WAIT).
GONE_CALLERS = [
    ("reset", True, None),
    ("closed with nothing sent", False, "08"),
]


def endless_input(name, message):
    node = node_directory()
    path = os.path.join(node, name)
    os.remove(path)
    os.symlink("/dev/zero", path)
    listen = message is None
    log = os.path.join(node, "calls.log")
    door = Door([ecla_binary(), "1"], node,
                env={"ECLA_COM1": "listen:127.0.0.1:0" if listen else "none", "ECLA_LOG": log})
    caller = None
    try:
        started = time.monotonic()
        if listen:
            caller = connect(door.address())
            caller.wait_for(TITLE_PROMPT)
            caller.close()
            caller = None
        code = door.exit_code()
        print("%s as /dev/zero: ended after %.1f s" % (name, time.monotonic() - started))
        check(code == 0, "%s as /dev/zero: exit code %r; standard error:\n%s" % (name, code, door.stderr()))
        check_nothing_saved(node)
        if message:
            logged = open(log, encoding="latin-1").read()
            check(message in logged, "%s as /dev/zero: the call log says %r" % (name, logged))
    finally:
        if caller:
            caller.close()
        door.close()


def tcp_state(local_port, remote_port):
    """The state of the loopback TCP socket from `local_port` to `remote_port`, or None."""
    wanted = (":%04X" % local_port, ":%04X" % remote_port)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(wanted[0]) and fields[2].endswith(wanted[1]):
                return fields[3]
    return None


def gone_before_answered(what, reset, state_at_door):
    node = node_directory()
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    caller = None
    try:
        address = door.address()
        host, port = address.rsplit(":", 1)
        port = int(port)
        # Held still, the door answers nobody until the first caller is gone.
        door.process.send_signal(signal.SIGSTOP)
        try:
            first = socket.create_connection((host, port), timeout=30)
            first_port = first.getsockname()[1]
            if reset:
                first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            first.close()
            wait_until(lambda: tcp_state(port, first_port) == state_at_door,
                       "the first caller's %s to reach the door's side" % what)
            caller = connect(address)
        finally:
            door.process.send_signal(signal.SIGCONT)
        caller.wait_for(TITLE_PROMPT)
        wait_until(lambda: "left before being answered" in door.stderr(), "the door's word on the first caller")
        caller.close()
        caller = None
        code = door.exit_code()
        check(code == 0, "after a caller %s: exit code %r; standard error:\n%s" % (what, code, door.stderr()))
    finally:
        if caller:
            caller.close()
        if door.process.poll() is None:
            door.process.send_signal(signal.SIGCONT)
        door.close()


def main():
    for name, message in ENDLESS_INPUTS:
        endless_input(name, message)
    for what, reset, state in GONE_CALLERS:
        gone_before_answered(what, reset, state)
    print("ok")


if __name__ == "__main__":
    main()
