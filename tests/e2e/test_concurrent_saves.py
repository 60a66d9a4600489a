"""Eight doors in one node directory confirming at the same moment: both comment files name the
same caller, both bulletins list the entries in the same order, and the shared ECLA_LOG gets one
whole line per door."""
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase  # noqa: E402
from e2e_support import check, ecla_binary, node_directory, read, wait_until  # noqa: E402

DOORS = 8
ROUNDS = 4
NAME_LINE = re.compile(rb"               - JEAN (DUPONT[A-H])")


def dorinfo(n):
    return (b"LE BISTROT BBS\r\nNORDO\r\nVELTA\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nJEAN\r\nDUPONT" +
            bytes([ord("A") + n - 1]) + b"\r\nPARIS\r\n2\r\n50\r\n30\r\n")


def one_round(node, log):
    doors, callers = [], []
    try:
        for n in range(1, DOORS + 1):
            ours, theirs = socket.socketpair()
            doors.append(Door([ecla_binary(), str(n)], node, env={"ECLA_COM1": "stdio", "ECLA_LOG": log},
                              stdin=theirs.fileno(), stdout=theirs.fileno()))
            theirs.close()
            callers.append(Caller(ours.fileno(), telnet=False, owner=ours))
        for caller in callers:
            leave_phrase(caller)
        go = threading.Barrier(DOORS)

        def confirm(caller):
            go.wait()
            end_call(caller)
        threads = [threading.Thread(target=confirm, args=(c,)) for c in callers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for door in doors:
            check(door.exit_code() == 0, "exit code; stderr: " + door.stderr())
    finally:
        for caller in callers:
            caller.close()
        for door in doors:
            door.close()


def main():
    node = node_directory()
    log = os.path.join(node, "calls.log")
    for n in range(1, DOORS + 1):
        with open(os.path.join(node, "DORINFO%d.DEF" % n), "wb") as f:
            f.write(dorinfo(n))
    for r in range(ROUNDS):
        one_round(node, log)
        colour = read(os.path.join(node, "commentg.bbs"))
        plain = read(os.path.join(node, "comment.bbs"))
        colour_name = re.search(rb"JEAN (DUPONT[A-H])", colour).group(1)
        plain_name = re.search(rb"JEAN (DUPONT[A-H])", plain).group(1)
        check(colour_name == plain_name, "round %d: commentg.bbs names %r, comment.bbs %r" % (r, colour_name, plain_name))
        colour_order = re.findall(rb"- JEAN (DUPONT[A-H])", read(os.path.join(node, "bltg.bbs")))
        plain_order = NAME_LINE.findall(read(os.path.join(node, "blt.bbs")))
        check(len(plain_order) == DOORS * (r + 1), "round %d: %d bulletin entries" % (r, len(plain_order)))
        check(colour_order == plain_order, "round %d: bulletins in different orders" % r)
    lines = read(log).decode().splitlines()
    check(len(lines) == DOORS * ROUNDS, "%d log lines" % len(lines))
    for line in lines:
        check(re.match(r'^\S+ node=[1-8] caller="JEAN DUPONT[A-H]" line=stdio end="saved" duration=\S+s$', line),
              "torn or wrong log line %r" % line)
    leftovers = [name for name in os.listdir(node) if ".tmp" in name]
    check(not leftovers, "temporaries left: %r" % leftovers)
    print("ok")


if __name__ == "__main__":
    main()
