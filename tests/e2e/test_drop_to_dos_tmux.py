"""ALT-D with a shell that does not end by itself, and a signal meanwhile. SIGTERM and SIGHUP end the
door through its exit chain (exit code 0, the call-log line "terminated") and take the shell with
them, even one that ignores its hang-up. SIGINT and SIGQUIT sent to the door end nothing: the shell
runs on, the door comes back when it ends and carries on. Ctrl-C typed in the shell is the shell's:
its program ends, the door does not."""
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, node_directory, read, wait_until  # noqa: E402

# The shell records its pid, then waits for a line on its FIFO; `trap` is its first command.
SHELL = """#!/bin/sh
%s
echo $$ > shell.pid
read answer < shell.fifo
echo "$answer" > shell.ended
"""
IGNORES_HANG_UP = "trap '' HUP"


ENDING = (signal.SIGTERM, signal.SIGHUP)

# name, the shell's first command, what is done while the shell runs (signals sent to the door, or
# keys typed in the shell), and, when that does not end the door, how the shell ends: "answered"
# (the test answers on its FIFO) or "ended" (by what was done).
CASES = [
    ("SIGTERM", "", [signal.SIGTERM], None),
    ("SIGHUP", "", [signal.SIGHUP], None),
    ("SIGTERM, the shell ignores SIGHUP", IGNORES_HANG_UP, [signal.SIGTERM], None),
    ("SIGHUP, the shell ignores SIGHUP", IGNORES_HANG_UP, [signal.SIGHUP], None),
    ("SIGINT and SIGQUIT", "", [signal.SIGINT, signal.SIGQUIT], "answered"),
    ("Ctrl-C in the shell", "", "C-c", "ended"),
]


def log_ends(log):
    lines = read(log).decode().splitlines() if os.path.exists(log) else []
    return [re.search(r' end="([^"]*)"', line).group(1) for line in lines]


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def run_case(name, trap, action, shell_end):
    node = node_directory()
    shell = os.path.join(node, "shell.sh")
    with open(shell, "w") as f:
        f.write(SHELL % trap)
    os.chmod(shell, 0o755)
    fifo = os.path.join(node, "shell.fifo")
    os.mkfifo(fifo)
    log = os.path.join(node, "calls.log")
    stderr_path = os.path.join(node, "door.stderr")
    command = "echo \\$\\$ > door.pid; exec env COMSPEC=%s ECLA_LOG=%s %s /S 2>%s" % (shell, log, ecla_binary(),
                                                                                     stderr_path)
    # Ctrl-C reaches every process in the terminal's foreground group: the wrapper that reports the
    # door's exit code survives it as a board would.
    door = Tmux("trap : INT; sh -c \"%s\"" % command, node)
    door_pid = shell_pid = None
    try:
        door.wait_for("Appuyez [ENTER] Pour Continuer")
        door_pid = int(wait_until(lambda: read(os.path.join(node, "door.pid")).strip(), "the door's pid"))
        door.send("M-d")
        pid_file = os.path.join(node, "shell.pid")
        shell_pid = int(wait_until(lambda: os.path.exists(pid_file) and read(pid_file).strip(), name + ": the shell"))
        if isinstance(action, str):
            door.send(action)
        else:
            for sig in action:
                os.kill(door_pid, sig)
        ends_the_door = not isinstance(action, str) and action[-1] in ENDING
        ended_by = action[-1] if ends_the_door else signal.SIGTERM
        if ends_the_door:
            code = door.exit_code()
            check(code == 0, "%s: exit code %r; standard error: %r" % (name, code, read(stderr_path)))
            check(gone(shell_pid), "%s: the shell is still running" % name)
            check(not os.path.exists(os.path.join(node, "shell.ended")), "%s: the shell ran to its end" % name)
        else:
            if shell_end == "answered":
                check(not gone(shell_pid), "%s: the shell has gone" % name)
                with open(fifo, "w") as f:
                    f.write("fini\n")
                wait_until(lambda: os.path.exists(os.path.join(node, "shell.ended")), name + ": the shell's end")
            wait_until(lambda: gone(shell_pid), name + ": the shell to be reaped")
            # The door is back from the shell and carries on with the call.
            door.wait_for("Appuyez [ENTER] Pour Continuer")
            door.send("Enter")
            door.wait_for("Entrez votre phrase maintenant")
            check(log_ends(log) == [], "%s: the door logged an end: %r" % (name, log_ends(log)))
            os.kill(door_pid, ended_by)
            code = door.exit_code()
            check(code == 0, "%s: exit code %r after SIGTERM; standard error: %r" % (name, code, read(stderr_path)))
        check(log_ends(log) == ["terminated"], "%s: the call log says %r" % (name, log_ends(log)))
        check(("ecla: ended by %s\n" % ended_by.name).encode() in read(stderr_path),
              "%s: standard error: %r" % (name, read(stderr_path)))
    finally:
        # A door that failed to end leaves nothing running behind the test.
        for pid in (shell_pid, door_pid):
            if pid and not gone(pid):
                os.kill(pid, signal.SIGKILL)
        door.close()


def main():
    for case in CASES:
        run_case(*case)
    print("ok")


if __name__ == "__main__":
    main()
