"""The door in local mode on the sysop's terminal: names, title box, phrase, confirmation, files."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import log_on_locally, PHRASE, Tmux, check, check_saved_files, ecla_binary, node_directory  # noqa: E402

BOX_TOP = " " * 22 + "\u250c" + "\u2500" * 34 + "\u2510"
BOX_SIDE = " " * 22 + "\u2502" + " " * 34 + "\u2502"
BOX_BOTTOM = " " * 22 + "\u2514" + "\u2500" * 34 + "\u2518"


def main():
    node = node_directory()
    door = Tmux(ecla_binary() + " /L", node)
    try:
        log_on_locally(door)
        screen = door.screen()
        check(screen[2].rstrip() == BOX_TOP, "row 3: %r" % screen[2])
        check(screen[3].rstrip() == BOX_SIDE, "row 4: %r" % screen[3])
        check(screen[4].rstrip() == " " * 22 + "\u2502      Les Echos De La Porte!      \u2502", "row 5: %r" % screen[4])
        check(screen[6].rstrip() == " " * 22 + "\u2502            Version 1.1           \u2502", "row 7: %r" % screen[6])
        check(screen[8].rstrip() == BOX_BOTTOM, "row 9: %r" % screen[8])
        check(screen[24].startswith("JEAN DUPONT") and "Gate Warden - Node 1" in screen[24], "status row: %r" % screen[24])
        door.send("Enter")
        door.wait_for("Entrez votre phrase maintenant")
        door.type(PHRASE[0])
        door.send("Enter")
        door.wait_for("[> " + PHRASE[0])
        door.send("Enter")
        door.type(PHRASE[2])
        door.send("Enter")
        door.wait_for("Est-Elle Correcte?")
        door.type("o")
        door.wait_for("Pour Retourner Chez Le Bistrot BBS")
        door.send("Enter")
        check(door.exit_code() == 0, "exit code")
    finally:
        door.close()

    check_saved_files(node)
    print("ok")


if __name__ == "__main__":
    main()
