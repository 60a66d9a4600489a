"""A telnet call on a listen line: the door under tmux (the sysop's screen), a scripted ANSI-BBS
terminal as the caller; what the caller sees, the status row, the exit code and the four files."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import (BINARY, CLOSING_PROMPT, DO, ECHO, SGA, TERMINAL_TYPE, WILL, address_in_file, connect,  # noqa: E402
                            end_call, wait_for_line_prompt)
from e2e_support import (PHRASE, check, check_saved_files, door_on_listen_line, node_directory,  # noqa: E402
                         wait_until)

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
    door, stderr_path = door_on_listen_line(node)
    caller = None
    try:
        caller = connect(address_in_file(stderr_path))
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        rows = caller.rows()
        check_rows(rows, dict(enumerate(BOX, 3)), "title box")
        check_rows(rows, {1: "", 2: "", 10: "", 13: "", 15: " " * 25 + "Appuyez [ENTER] Pour Continuer..."}, "title screen")
        # Agreed once, with no negotiation loop: the door echoes, both sides go binary without go-ahead,
        # and the client is asked its terminal type.
        check(caller.negotiation == [(WILL, ECHO), (WILL, SGA), (DO, SGA), (WILL, BINARY), (DO, BINARY),
                                     (DO, TERMINAL_TYPE)],
              "negotiation: %r" % caller.negotiation)
        check(caller.cursor() == (59, 15), "cursor after the title prompt: %r" % (caller.cursor(),))
        box_corner = caller.screen.buffer[2][22]
        title_letter = caller.screen.buffer[4][29]
        check(box_corner.fg == "red" and box_corner.bold, "box colour: %r" % (box_corner,))
        check(title_letter.data == "L" and title_letter.fg == "green" and not title_letter.bold, "title colour: %r" % (title_letter,))

        # The sysop's screen: the same title box, and the caller on the status row.
        wait_until(lambda: door.screen()[2:9] == BOX, lambda: "the sysop's title box; last screen:\n" + door.text())
        wait_until(lambda: door.screen()[24].startswith("JEAN DUPONT") and "Node 1" in door.screen()[24],
                   lambda: "the status row; last screen:\n" + door.text())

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
        wait_until(lambda: door.screen()[8] == "Votre Phrase Est:" and door.screen()[14].startswith("Est-Elle Correcte?"),
                   lambda: "the sysop's confirmation screen; last screen:\n" + door.text())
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
