"""A drop file that marks the call local. Run from a terminal with the screen named (ECLA_SCREEN=tty),
the call is the sysop's: the port information screen, then the door on the local screen. With no
screen named, the terminal on standard I/O is taken as the caller's line, as a board that bridges its
caller to the door's terminal needs: the door runs as a caller's call there, with no status line,
and the call log says so."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, leave_words_locally, node_directory, read  # noqa: E402

DORINFO_LOCAL = b"LE BISTROT\r\nNORDO\r\nVELTA\r\nCOM0\r\nLOCAL\r\n0\r\nann\r\nlee\r\nLYON\r\n2\r\n10\r\n45\r\n"


def node_with_local_dorinfo():
    node = node_directory()
    with open(os.path.join(node, "DORINFO2.DEF"), "wb") as f:
        f.write(DORINFO_LOCAL)
    return node


def local_call_on_the_named_screen():
    node = node_with_local_dorinfo()
    door = Tmux(ecla_binary() + " 2", node, env={"ECLA_SCREEN": "tty"})
    try:
        door.wait_for("Com port information")
        text = door.text()
        for line in ("        Local: TRUE", "    Time left: 30", "         User: ANN LEE", "      IO Type: FOSSIL"):
            check(line in text, "information screen lacks %r:\n%s" % (line, text))
        door.wait_for("Appuyez [ENTER] Pour Continuer...")
        check(door.screen()[24].startswith("ANN LEE") and "Node 2" in door.screen()[24], "status row")
        leave_words_locally(door, "", "a")
        check(door.exit_code() == 0, "exit code")
        check(not os.path.exists(os.path.join(node, "comment.bbs")), "a cancel writes nothing")
    finally:
        door.close()


def terminal_taken_as_the_caller():
    node = node_with_local_dorinfo()
    log = os.path.join(node, "calls.log")
    door = Tmux(ecla_binary() + " 2", node, env={"ECLA_LOG": log})
    try:
        door.wait_for("Appuyez [ENTER] Pour Continuer...")
        text = door.text()
        for sysops in ("Com port information", "Local: TRUE", "Gate Warden - Node"):
            check(sysops not in text, "the sysop's %r on the caller's terminal:\n%s" % (sysops, text))
        leave_words_locally(door, "", "a")
        check(door.exit_code() == 0, "exit code")
        check("ecla:" not in door.text(), "a line of the door's own on the caller's terminal:\n" + door.text())
    finally:
        door.close()
    logged = read(log).decode()
    check(' caller="ANN LEE" line=stdio ' in logged, "the call log: %r" % logged)
    check(r'said="DORINFO2.DEF line 4 is \x22COM0\x22: the caller is taken on standard I/O' in logged,
          "the call log does not say why: %r" % logged)


def main():
    local_call_on_the_named_screen()
    terminal_taken_as_the_caller()
    print("ok")


if __name__ == "__main__":
    main()
