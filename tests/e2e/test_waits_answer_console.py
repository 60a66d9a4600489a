"""A door answers `ecla --nodes` at every one of its waits, not only at a key wait: while it waits for
the node's save lock that another door holds, and while the sysop's shell (ALT-D from an attached
console) runs. A headless door that sleeps until its next minute shows its countdown second by
second again as soon as a console attaches. Each door runs headless, as a board starts it (the
caller on a socket as its standard input and output)."""
import fcntl
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import end_call, leave_phrase  # noqa: E402
from e2e_support import check, check_saved_files, node_directory, wait_until  # noqa: E402
from test_console_attach import TITLE, Board  # noqa: E402


def door_row(board):
    """The one door's --nodes row, answered or not."""
    rows = board.nodes()
    check(len(rows) == 1, "one door: %r" % rows)
    return rows[0]


def check_answered(board, pid, during):
    row = door_row(board)
    check(row[1] == str(pid), "the door listed: %r" % (row,))
    check(row[0] == "1" and row[2] == "JEAN DUPONT", "the door did not answer %s: %r" % (during, row))


def holds_open(pid, path):
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def during_the_lock_wait(board):
    node = node_directory()
    lock_path = os.path.join(node, "ecla.lck")
    # Another door of the node saving: it holds the lock until it is done.
    held = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.lockf(held, fcntl.LOCK_EX)
    try:
        caller = board.call(node)
        pid = int(wait_until(lambda: [r for r in board.nodes() if r[0] == "1"], "the door to answer")[0][1])
        leave_phrase(caller)
        end_call(caller)
        wait_until(lambda: holds_open(pid, lock_path), "the door to wait for the lock")
        check_answered(board, pid, "while it waits for the lock")
    finally:
        os.close(held)
    wait_until(lambda: os.path.exists(os.path.join(node, "comment.bbs")), "the save once the lock is free")
    caller.wait_ended()
    check_saved_files(node)


def during_the_shell(board):
    node = node_directory()
    caller = board.call(node)
    pane = board.console(1)
    try:
        pane.wait_for(TITLE)
        pid = int(wait_until(lambda: [r for r in board.nodes() if r[6].startswith("attached")],
                             "--nodes to show the console")[0][1])
        pane.send("M-d")
        pane.wait_for("SHELL-ON-THE-SYSOP-TERMINAL")
        check_answered(board, pid, "while the sysop's shell runs")
        check(not os.path.exists(board.comspec + ".answer"), "the shell ended before the question")
        pane.type("oui")
        pane.send("Enter")
        wait_until(lambda: os.path.exists(board.comspec + ".answer"), "the shell to end")
        pane.wait_for(TITLE)
        caller.wait_for("Sysop dropping to Dos, please stand-by....")
    finally:
        pane.close()


def countdown_once_attached(board):
    node = node_directory()
    caller = board.call(node)
    # The door has gone to sleep at the title prompt, with nobody to see its countdown.
    wait_until(lambda: [r for r in board.nodes() if r[0] == "1" and r[4] != "-"], "the door to count its minutes")
    pane = board.console(1)
    try:
        pane.wait_for(TITLE)
        seen = set()

        def counting():
            match = re.search(r"(\d+:\d+)\s*$", pane.screen()[24])
            if match:
                seen.add(match.group(1))
            return len(seen) >= 3
        # Nobody watching, the door wakes once a minute; three values within the wait are seconds.
        wait_until(counting, lambda: "the countdown to move every second: %r" % sorted(seen), timeout=20.0)
    finally:
        pane.close()
    caller.enter()
    caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")


def main():
    for scenario in (during_the_lock_wait, during_the_shell, countdown_once_attached):
        board = Board()
        try:
            scenario(board)
        finally:
            board.close()
    print("ok")


if __name__ == "__main__":
    main()
