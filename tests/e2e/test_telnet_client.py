"""A call from Debian's telnet client, itself under tmux as the caller's terminal, to the door on a
listen line: the title, the door's echo (the client must not echo locally), Backspace (which this
client sends as DEL) erasing a typing mistake, the phrase saved as meant, the door hanging up at
the end."""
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
        check("Les Echos De La Porte!" in caller.text(), "title:\n" + caller.text())
        caller.send("Enter")
        caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
        # The client's terminal (tmux) takes a form feed for a line feed; the door asked it and
        # clears its screen with ESC[2J ESC[H instead. The prompts are followed by the cursor.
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
        check(caller.text().count(PHRASE[0]) == 2, "the phrase typed once and shown back once:\n" + caller.text())
        caller.type("o")
        caller.wait_for("Appuyez [ENTER] Pour Retourner Chez Le Bistrot BBS")
        caller.send("Enter")
        check(door.exit_code() == 0, "exit code")
        caller.wait_for("Connection closed by foreign host.")
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_saved_files(node)
    print("ok")


if __name__ == "__main__":
    main()
