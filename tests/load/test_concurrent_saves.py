"""8 and 16 doors in one node directory, each with its own caller, all confirming at the same moment,
several rounds, with the file calls slowed so that the saves overlap: no bulletin entry is lost,
duplicated or interleaved, both comment files name the same caller, both bulletins list the entries
in the same order, and the call log has one whole line per door."""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, SLOW_IO, check, finish, node_directory, read,  # noqa: E402
                          saved_files, split_entries, start_door, wait_until, write_drop_file)

ROUNDS = ((8, 4), (16, 3))  # (doors, rounds)
SLOW_US = 2000
CONFIRMATION = b"Est-Elle Correcte? - (O)ui (N)on (A)nnuller"


class Output:
    """What a door sends its caller, collected as it comes."""

    def __init__(self, process):
        self.data = bytearray()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._collect, args=(process.stdout,), daemon=True)
        self.thread.start()

    def _collect(self, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                self.data += chunk

    def has(self, text):
        with self.lock:
            return text in self.data


def one_round(node, doors, number, totals):
    """`doors` doors of round `number` confirm at once; gives the callers' expected files."""
    expected = {}
    processes = []
    for k in range(1, doors + 1):
        first, last = "PORTE%d" % k, "TOUR%d" % number
        lines = ("Phrase de la porte %d" % k, "", "tour %d" % number)
        write_drop_file(node, k, first, last)
        expected["%s %s" % (first, last)] = saved_files(first, last, lines)
        keys = b"\r" + b"".join(s.encode("cp437") + b"\r" for s in lines)
        door = start_door(node, k, keys, env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_US": str(SLOW_US),
                                              "ECLA_LOG": os.path.join(node, "calls.log")},
                          stdout=subprocess.PIPE)
        processes.append((door, Output(door)))
    for k, (door, output) in enumerate(processes, 1):
        wait_until(lambda: output.has(CONFIRMATION), "door %d at the confirmation" % k)
    for door, _ in processes:
        door.stdin.write(b"o\r")
        door.stdin.flush()
    for k, (door, _) in enumerate(processes, 1):
        code, err = finish(door)
        check(code == 0, "round %d, door %d: exit %d: %s" % (number, k, code, err))
    totals["doors"] += doors
    return expected


def main():
    check(SLOW_IO and os.path.exists(SLOW_IO), "ECLA_SLOW_IO names no preload library: %r" % SLOW_IO)
    start = time.monotonic()
    node = node_directory()
    totals = {"doors": 0, "rounds": 0, "comments_differ": 0, "orders_differ": 0}
    number = 0
    log_lines = 0
    for doors, rounds in ROUNDS:
        for _ in range(rounds):
            number += 1
            before = {name: read(os.path.join(node, name)) for name in BULLETIN_FILES}
            expected = one_round(node, doors, number, totals)
            orders = {}
            for name in BULLETIN_FILES:
                after = read(os.path.join(node, name))
                what = "round %d (%d doors), %s" % (number, doors, name)
                check(after.startswith(before[name]), what + ": old content changed")
                order = split_entries(after[len(before[name]):], {c: files[name] for c, files in expected.items()})
                check(order is not None, what + ": not made of whole entries: %r" % after[len(before[name]):])
                check(sorted(order) == sorted(expected), what + ": entries %r" % order)
                orders[name] = order
            named = {}
            for name in COMMENT_FILES:
                content = read(os.path.join(node, name))
                callers = [c for c, files in expected.items() if content == files[name]]
                check(callers, "round %d: %s names none of the round's callers whole: %r" % (number, name, content))
                named[name] = callers[0]
            totals["comments_differ"] += named["commentg.bbs"] != named["comment.bbs"]
            totals["orders_differ"] += orders["bltg.bbs"] != orders["blt.bbs"]
            check(named["commentg.bbs"] == named["comment.bbs"], "round %d: the comment files name %r" % (number, named))
            check(orders["bltg.bbs"] == orders["blt.bbs"], "round %d: the bulletins' orders differ: %r" % (number, orders))
            log = read(os.path.join(node, "calls.log")).decode("cp437")
            check(log.endswith("\n"), "round %d: the call log ends in a torn line" % number)
            lines = log.splitlines()[log_lines:]
            log_lines += len(lines)
            check(len(lines) == doors, "round %d: %d log lines for %d doors" % (number, len(lines), doors))
            for caller in expected:
                mine = [line for line in lines if caller in line]
                check(len(mine) == 1 and "saved" in mine[0], "round %d: log lines of %s: %r" % (number, caller, mine))
            totals["rounds"] += 1
    print("ok: %d rounds, %d doors saving at once, %.1f s; rounds whose comment files name different callers: %d, "
          "whose bulletins differ in order: %d" % (totals["rounds"], totals["doors"], time.monotonic() - start,
                                                  totals["comments_differ"], totals["orders_differ"]))


if __name__ == "__main__":
    main()
