"""A drop file that marks the call local: the port information screen, then the door on the local screen."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, leave_words_locally, node_directory  # noqa: E402

DORINFO_LOCAL = b"LE BISTROT\r\nNORDO\r\nVELTA\r\nCOM0\r\nLOCAL\r\n0\r\nann\r\nlee\r\nLYON\r\n2\r\n10\r\n45\r\n"


def main():
    node = node_directory()
    with open(os.path.join(node, "DORINFO2.DEF"), "wb") as f:
        f.write(DORINFO_LOCAL)
    door = Tmux(ecla_binary() + " 2", node)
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
    print("ok")


if __name__ == "__main__":
    main()
