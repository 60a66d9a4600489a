"""A board that runs ecla as a socket door: a small parent process accepts the caller's telnet
connection on loopback, writes door32.sys (comm type 2, the socket's descriptor) into the node's
drop directory and execs the door with only ECLA_DROP set. The caller saves a phrase; the files are
compared. Then the same board with a handle that is not open: a message, exit code 0, no file
touched."""
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase  # noqa: E402
from e2e_support import (PHRASE, check, check_nothing_saved, check_saved_files, ecla_binary,  # noqa: E402
                         node_directory, read, wait_until)

CONFIG = b"BBSTYPE DOOR32\r\nSYSOPFIRST Nordo\r\nSYSOPLAST Velta\r\nMAXTIME 30\r\n"

# The board: listens, tells the test its port, takes one caller, writes the drop file, becomes the door.
BOARD = r"""
import os, socket, sys
ecla, drop, handle = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
listener.close()
fd = connection.detach()
os.set_inheritable(fd, True)
number = str(fd) if handle == "caller" else handle
with open(os.path.join(drop, "door32.sys"), "w", newline="\r\n") as f:
    f.write("2\n%s\n38400\nTest Board 1.0\n1\nJean Dupont\n\n20\n25\n1\n3\n" % number)
os.execve(ecla, [ecla], {"ECLA_DROP": drop})
"""


def start_board(node, drop, handle):
    """The board process in the node directory; gives it (as a Door) and the caller connected to it."""
    board = Door([sys.executable, "-c", BOARD, ecla_binary(), drop, handle], node, stdout=subprocess.PIPE)
    port = int(board.process.stdout.readline())
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.settimeout(None)
    return board, Caller(sock.fileno(), telnet=True, owner=sock)


def caller_on_the_inherited_socket():
    node = node_directory(CONFIG)
    drop = tempfile.mkdtemp(prefix="ecla-e2e-drop-")
    board, caller = start_board(node, drop, "caller")
    try:
        confirmation = leave_phrase(caller)
        check([row.rstrip() for row in confirmation[10:13]] == list(PHRASE), "phrase shown back: %r" % confirmation[10:13])
        end_call(caller)
        caller.wait_ended()
        check(board.exit_code() == 0, "exit code; standard error:\n" + board.stderr())
        # The board has negotiated with its client already: the door adds no telnet of its own.
        check(caller.negotiation == [], "the door negotiated on the board's socket: %r" % caller.negotiation)
    finally:
        caller.close()
        board.close()
    check_saved_files(node)
    check(not os.path.exists(os.path.join(node, "door32.sys")), "the drop file stays in the drop directory")
    check(b"Jean Dupont" in read(os.path.join(drop, "door32.sys")), "the drop file as the board wrote it")


def handle_that_is_not_open():
    node = node_directory(CONFIG)
    drop = tempfile.mkdtemp(prefix="ecla-e2e-drop-")
    board, caller = start_board(node, drop, "987")
    try:
        check(board.exit_code() == 0, "exit code; standard error:\n" + board.stderr())
        wait_until(lambda: "door32.sys: handle 987 is not an open connection" in board.stderr(),
                   lambda: "the message on standard error; it holds:\n" + board.stderr())
        check(caller.received_bytes() == b"", "the caller heard nothing: %r" % caller.received_bytes())
    finally:
        caller.close()
        board.close()
    check_nothing_saved(node)


def main():
    caller_on_the_inherited_socket()
    handle_that_is_not_open()
    print("ok")


if __name__ == "__main__":
    main()
