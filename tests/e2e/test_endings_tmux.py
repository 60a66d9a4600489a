"""How the door's ends read on the sysop's terminal: the last screen stays in the pane after the
door has restored the terminal, the halting message is also on standard error, and ECLA_LOG gets
one line per run naming how it ended."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import address_in_file, connect  # noqa: E402
from e2e_support import Tmux, check, ecla_binary, leave_words_locally, node_directory, read  # noqa: E402

LOG_LINE = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d(?: node=(\d+))? caller="([^"]*)" line=(\S+) '
                      r'(?:terminal=(\S+) )?end="([^"]*)" duration=\d+\.\ds(?: said="[^"]*")?$')


def run_to_end(node, arguments, env=None, pane_text=(), stderr_text=()):
    """Runs the door under tmux until it ends; checks each text in the pane afterwards and on stderr."""
    stderr_path = os.path.join(node, "door.stderr")
    door = Tmux("%s %s 2>%s" % (ecla_binary(), arguments, stderr_path), node, env=env)
    try:
        code = door.exit_code()
        text = door.text()
        for wanted in pane_text:
            check(wanted in text, "%r not left in the pane after the end:\n%s" % (wanted, text))
        errors = read(stderr_path).decode()
        for wanted in stderr_text:
            check(wanted + "\n" in errors, "%r not on stderr: %r" % (wanted, errors))
        return code
    finally:
        door.close()


def log_lines(path):
    lines = read(path).decode().splitlines()
    for line in lines:
        check(LOG_LINE.match(line), "log line not whole: %r" % line)
    return [LOG_LINE.match(line).groups() for line in lines]


def hang_up(node, log):
    """A telnet caller connects to a listening door and hangs up at the title screen."""
    stderr_path = os.path.join(node, "door.stderr")
    os.remove(stderr_path)
    door = Tmux("ECLA_LOG=%s %s 1 2>%s" % (log, ecla_binary(), stderr_path), node,
                env={"ECLA_COM1": "listen:127.0.0.1:0"})
    try:
        address = address_in_file(stderr_path)
        caller = connect(address)
        caller.wait_for("Appuyez [ENTER] Pour Continuer")
        caller.close()
        check(door.exit_code() == 0, "exit code after the hang-up")
        check("Carrier Dropped, returning to BBS." in door.text(), "carrier message left in the pane:\n" + door.text())
        check("ecla: Carrier Dropped, returning to BBS.\n" in read(stderr_path).decode(), "carrier message on stderr")
    finally:
        door.close()


def main():
    node = node_directory()
    log = os.path.join(node, "calls.log")
    env = {"ECLA_LOG": log}
    # Help, piped or not: the options stay readable in the pane and are on stderr.
    check(run_to_end(node, "?", env, ["/L - Local mode", "/S - Sysop Fast-Logon"],
                     ["ecla: /L - Local mode", "ecla: /M - Maintenance (optional)"]) == 0, "help exit code")
    check(run_to_end(node, "/?", env, ["/M - Maintenance (optional)"]) == 0, "help exit code")
    # A node on the command line is a board's run: the screen is there where the sysop names it.
    check(run_to_end(node, "7", dict(env, ECLA_SCREEN="tty"), ["Can't open DORINFO7.DEF"],
                     ["ecla: Can't open DORINFO7.DEF"]) == 0,
          "missing drop file exit code")
    broken = node_directory(b"MAXTIME 30\r\nSTATUS sometimes\r\n")
    check(run_to_end(broken, "/S", {"ECLA_LOG": log}, ["Invalid Parameter, STATUS sometimes"],
                     ["ecla: Invalid Parameter, STATUS sometimes"]) == 0, "configuration error exit code")
    os.mkdir(os.path.join(node, "commentg.bbs"))
    door = Tmux("ECLA_LOG=%s %s /S 2>%s" % (log, ecla_binary(), os.path.join(node, "door.stderr")), node)
    try:
        leave_words_locally(door, "un", "o")
        check(door.exit_code() == 5, "a refused comment file ends with run-time error 5")
        check("Runtime error 5" in door.text(), "run-time error left in the pane:\n" + door.text())
        check("ecla: rewrite commentg.bbs: Is a directory (error 5)\n" in read(os.path.join(node, "door.stderr")).decode(),
              "the failed operation and file on stderr")
    finally:
        door.close()
    os.rmdir(os.path.join(node, "commentg.bbs"))
    for answer, outcome in (("o", "saved"), ("a", "cancelled")):
        door = Tmux("ECLA_LOG=%s %s /S" % (log, ecla_binary()), node)
        try:
            door.wait_for("Appuyez [ENTER] Pour Continuer")
            door.send("Enter")
            door.wait_for("[>")
            door.send("Enter", "Enter", "Enter")
            door.wait_for("Est-Elle Correcte?")
            door.type(answer)
            door.wait_for("Pour Retourner Chez")
            door.send("Enter")
            check(door.exit_code() == 0, outcome + " exit code")
            check("Pour Retourner Chez" in door.text(), "closing prompt left in the pane:\n" + door.text())
        finally:
            door.close()
    hang_up(node, log)

    ends = [fields[4] for fields in log_lines(log)]
    expected = ["help", "help", "missing drop file", "configuration error", "run-time error 5", "saved", "cancelled",
                "hung up"]
    check(ends == expected, "log ends %r, expected %r" % (ends, expected))
    # The node as far as the run knew it: none before the command line was read.
    nodes = [fields[0] for fields in log_lines(log)]
    check(nodes[:4] == [None, None, "7", None], "logged nodes %r" % (nodes[:4],))
    saved = log_lines(log)[5]
    check(saved[0] == "1" and saved[1] == "NORDO VELTA" and saved[2] == "local", "saved call's fields: %r" % (saved,))
    hung = log_lines(log)[7]
    # The scripted caller never answers the door's question about its terminal.
    check(hung[1] == "JEAN DUPONT" and hung[2] == "listen" and hung[3] == "unanswered",
          "hung-up call's fields: %r" % (hung,))
    print("ok")


if __name__ == "__main__":
    main()
