"""The door on a serial device (ECLA_COM1=serial:PATH): one end of a pseudo-terminal pair that socat
joins; the caller's terminal is on the other end. The phrase is saved and the door ends with 0."""
import os
import re
import sys
import tty

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase  # noqa: E402
from e2e_support import check, check_saved_files, ecla_binary, node_directory, wait_until  # noqa: E402

PTY = re.compile(r"PTY is (/dev/\S+)")


def main():
    node = node_directory()
    pair = Door(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"], node)
    door = caller = None
    try:
        devices = wait_until(lambda: len(PTY.findall(pair.stderr())) == 2 and PTY.findall(pair.stderr()),
                             lambda: "socat's two pseudo-terminals; its log:\n" + pair.stderr())
        door_side, caller_side = devices
        fd = os.open(caller_side, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        caller = Caller(fd, telnet=False)
        door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "serial:" + door_side})
        leave_phrase(caller)
        end_call(caller)
        check(door.exit_code() == 0, "exit code; standard error:\n" + door.stderr())
    finally:
        if door is not None:
            door.close()
        if caller is not None:
            caller.close()
        pair.close()
    check_saved_files(node)
    print("ok")


if __name__ == "__main__":
    main()
