"""A telnet call on a listen line: the door under tmux (the sysop's screen), a scripted ANSI-BBS
terminal as the caller; what the caller sees, the status row, the exit code and the four files."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import (CLOSING_PROMPT, address_in_file, connect, end_call,  # noqa: E402
                            wait_for_line_prompt)
from e2e_support import PHRASE, Tmux, check, check_saved_files, ecla_binary, node_directory  # noqa: E402

BOX = [" " * 22 + "\u250c" + "\u2500" * 34 + "\u2510",
       " " * 22 + "\u2502" + " " * 34 + "\u2502",
       " " * 22 + "\u2502      Les Echos De La Porte!      \u2502",
       " " * 22 + "\u2502" + " " * 34 + "\u2502",
       " " * 22 + "\u2502            Version 1.1           \u2502",
       " " * 22 + "\u2502" + " " * 34 + "\u2502",
       " " * 22 + "\u2514" + "\u2500" * 34 + "\u2518"]


def check_rows(rows, expected, what):
    """`expected` maps row numbers to their text; every row shown is padded to 80 columns."""
    for number, text in expected.items():
        check(rows[number - 1] == text.ljust(80), "%s, row %d: %r" % (what, number, rows[number - 1]))


def main():
    node = node_directory()
    stderr_path = os.path.join(node, "door.stderr")
    door = Tmux("%s 1 2>%s" % (ecla_binary(), stderr_path), node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    caller = None
    try:
        caller = connect(address_in_file(stderr_path))
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        rows = caller.rows()
        check_rows(rows, dict(enumerate(BOX, 3)), "title box")
        check_rows(rows, {1: "", 2: "", 10: "", 13: "", 15: " " * 25 + "Appuyez [ENTER] Pour Continuer..."}, "title screen")
        check(caller.cursor() == (59, 15), "cursor after the title prompt: %r" % (caller.cursor(),))
        box_corner = caller.screen.buffer[2][22]
        title_letter = caller.screen.buffer[4][29]
        check(box_corner.fg == "red" and box_corner.bold, "box colour: %r" % (box_corner,))
        check(title_letter.data == "L" and title_letter.fg == "green" and not title_letter.bold, "title colour: %r" % (title_letter,))

        door.wait_for("Les Echos De La Porte!")
        check(door.screen()[2:9] == BOX, "the sysop's title box: %r" % door.screen()[2:9])
        door.wait_for("JEAN DUPONT")
        status = door.screen()[24]
        check(status.startswith("JEAN DUPONT") and "Node 1" in status, "status row: %r" % status)

        caller.enter()
        caller.wait_for("Entrez votre phrase maintenant")
        wait_for_line_prompt(caller, 5)
        check_rows(caller.rows(), {1: "", 2: "Entrez votre phrase maintenant, vous avez trois lignes.",
                                   3: "Vous devez faire un [ENTER] \u00e0 la fin des lignes", 4: "", 5: "[> "}, "entry screen")
        for row, line in zip((5, 6, 7), PHRASE):
            wait_for_line_prompt(caller, row)
            caller.type(line)
            caller.enter()
        caller.wait_for("Est-Elle Correcte?")
        check_rows(caller.rows(), {6: "[> ", 7: "[> " + PHRASE[2], 8: "", 9: "Votre Phrase Est:", 10: "",
                                   11: PHRASE[0], 12: "", 13: PHRASE[2], 14: "",
                                   15: "Est-Elle Correcte? - (O)ui (N)on (A)nnuller", 16: ""}, "confirmation")
        door.wait_for("Est-Elle Correcte?")
        check(door.screen()[8].startswith("Votre Phrase Est:"), "the sysop's confirmation: %r" % door.screen()[8])
        caller.type("o")
        caller.wait_for("Pour Retourner Chez")
        check_rows(caller.rows(), {18: CLOSING_PROMPT}, "closing prompt")
        end_call(caller)
        check(door.exit_code() == 0, "exit code")
        caller.wait_ended()
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_saved_files(node)
    print("ok")


if __name__ == "__main__":
    main()
