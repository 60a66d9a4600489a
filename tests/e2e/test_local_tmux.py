"""The door in local mode on the sysop's terminal: names, title box, phrase, confirmation, files."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import CRLF, Tmux, check, ecla_binary, node_directory, read  # noqa: E402

BOX_TOP = " " * 22 + "\u250c" + "\u2500" * 34 + "\u2510"
BOX_SIDE = " " * 22 + "\u2502" + " " * 34 + "\u2502"
BOX_BOTTOM = " " * 22 + "\u2514" + "\u2500" * 34 + "\u2518"


def main():
    node = node_directory()
    door = Tmux(ecla_binary() + " /L", node)
    try:
        door.wait_for("Please enter your first name:")
        door.type("jean")
        door.send("Enter")
        door.wait_for("Please enter your last name:")
        door.type("dupont")
        door.send("Enter")
        door.wait_for("Appuyez [ENTER] Pour Continuer...")
        screen = door.screen()
        check(screen[2].rstrip() == BOX_TOP, "row 3: %r" % screen[2])
        check(screen[3].rstrip() == BOX_SIDE, "row 4: %r" % screen[3])
        check(screen[4].rstrip() == " " * 22 + "\u2502      Les Echos De La Porte!      \u2502", "row 5: %r" % screen[4])
        check(screen[6].rstrip() == " " * 22 + "\u2502            Version 1.1           \u2502", "row 7: %r" % screen[6])
        check(screen[8].rstrip() == BOX_BOTTOM, "row 9: %r" % screen[8])
        check(screen[24].startswith("JEAN DUPONT") and "Gate Warden - Node 1" in screen[24], "status row: %r" % screen[24])
        door.send("Enter")
        door.wait_for("Entrez votre phrase maintenant")
        door.type("Salut la compagnie")
        door.send("Enter")
        door.wait_for("[> Salut la compagnie")
        door.send("Enter")
        door.type("A la prochaine")
        door.send("Enter")
        door.wait_for("Est-Elle Correcte?")
        door.type("o")
        door.wait_for("Pour Retourner Chez Le Bistrot BBS")
        door.send("Enter")
        check(door.exit_code() == 0, "exit code")
    finally:
        door.close()

    phrase = b"   Salut la compagnie" + CRLF + b"   " + CRLF + b"   A la prochaine" + CRLF
    expected_plain = (CRLF + b"JEAN DUPONT Lors de son dernier appel a dit:" + CRLF + CRLF + phrase + CRLF +
                      b"Qu'avez-vous de mieux \x85 dire??" + CRLF + CRLF + CRLF + b"ECLA.EXE Version 1.1 Par: XQ" + CRLF)
    expected_colour = (CRLF + b"\x1b[1;34mJEAN DUPONT\x1b[33m Lors de son dernier appel a dit:" + CRLF + CRLF +
                       b"  \x1b[33m Salut la compagnie" + CRLF + b"   " + CRLF + b"   A la prochaine" + CRLF + CRLF +
                       b"\x1b[37mQu'avez-vous de mieux \x85 dire??" + CRLF + CRLF + CRLF +
                       b"\x1b[0;32mECLA.EXE\x1b[37m Version 1.1 Par: XQ" + CRLF)
    expected_colour_bulletin = (CRLF + b"  \x1b[1;31m Salut la compagnie" + CRLF + b"   " + CRLF + b"   A la prochaine" + CRLF +
                                CRLF + b"\x1b[1;34m               - JEAN DUPONT\x1b[0;36m" + CRLF + CRLF + CRLF)
    expected_plain_bulletin = CRLF + phrase + CRLF + b"               - JEAN DUPONT" + CRLF + CRLF + CRLF
    check(read(os.path.join(node, "comment.bbs")) == expected_plain, "comment.bbs: %r" % read(os.path.join(node, "comment.bbs")))
    check(read(os.path.join(node, "commentg.bbs")) == expected_colour, "commentg.bbs")
    check(read(os.path.join(node, "bltg.bbs")) == expected_colour_bulletin, "bltg.bbs: %r" % read(os.path.join(node, "bltg.bbs")))
    check(read(os.path.join(node, "blt.bbs")) == expected_plain_bulletin, "blt.bbs")
    print("ok")


if __name__ == "__main__":
    main()
