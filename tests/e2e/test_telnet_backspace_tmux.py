"""Debian's telnet under tmux presses Backspace (which sends DEL) to correct the phrase; the door
erases the mistake, and the phrase is saved as meant."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Door  # noqa: E402
from e2e_support import PHRASE, Tmux, check, check_saved_files, ecla_binary, node_directory  # noqa: E402


def main():
    node = node_directory()
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    caller = None
    try:
        host, port = door.address().rsplit(":", 1)
        caller = Tmux("telnet %s %s" % (host, port), node)
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        caller.send("Enter")
        caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
        first_row = caller.screen().index("Entrez votre phrase maintenant, vous avez trois lignes.") + 4
        caller.wait_for_cursor((4, first_row))
        caller.type(PHRASE[0] + "xy")
        caller.wait_for("[> " + PHRASE[0] + "xy")
        caller.send("BSpace")
        caller.send("BSpace")
        caller.wait_for_cursor((4 + len(PHRASE[0]), first_row))
        check(caller.screen()[first_row - 1].rstrip() == "[> " + PHRASE[0], "row after Backspace:\n" + caller.text())
        caller.send("Enter")
        caller.wait_for_cursor((4, first_row + 1))
        caller.send("Enter")
        caller.wait_for_cursor((4, first_row + 2))
        caller.type(PHRASE[2])
        caller.send("Enter")
        caller.wait_for("Est-Elle Correcte? - (O)ui (N)on (A)nnuller")
        caller.type("o")
        caller.wait_for("Appuyez [ENTER] Pour Retourner Chez Le Bistrot BBS")
        caller.send("Enter")
        check(door.exit_code() == 0, "exit code")
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_saved_files(node)
    print("ok")


if __name__ == "__main__":
    main()
