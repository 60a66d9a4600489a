"""The caller on the door's standard input and output (ECLA_COM1=stdio), as an inetd-style server
hands it over: socat runs the door with its stdio on a socket and connects that to the caller over
TCP; plain bytes, no telnet. The phrase is saved and the door's exit code is what socat reaped."""
import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase  # noqa: E402
from e2e_support import PHRASE, check, check_saved_files, ecla_binary, node_directory, wait_until  # noqa: E402

REAPED = re.compile(r"child \d+ exited with status (\d+)")


def main():
    node = node_directory()
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    # -d -d -d: socat logs the exit status of the door it ran.
    relay = Door(["socat", "-d", "-d", "-d", "EXEC:%s 1" % ecla_binary(), "TCP:127.0.0.1:%d" % port], node,
                 env={"ECLA_COM1": "stdio"})
    caller = None
    try:
        listener.settimeout(30)
        connection, _ = listener.accept()
        connection.settimeout(None)
        caller = Caller(connection.fileno(), telnet=False, owner=connection)
        confirmation = leave_phrase(caller)
        check([row.rstrip() for row in confirmation[10:13]] == list(PHRASE), "phrase shown back: %r" % confirmation[10:13])
        end_call(caller)
        caller.wait_ended()
        check(b"\xff" not in caller.received_bytes(), "telnet bytes on a plain line")
        code = wait_until(lambda: REAPED.search(relay.stderr()), lambda: "socat to reap the door; its log:\n" + relay.stderr())
        check(code.group(1) == "0", "exit code " + code.group(1))
        check(relay.exit_code() == 0, "socat's exit code")
    finally:
        if caller is not None:
            caller.close()
        listener.close()
        relay.close()
    check_saved_files(node)
    print("ok")


if __name__ == "__main__":
    main()
