"""The sysop's side under tmux: the status row and its countdown, ALT-H and back, a short chat."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, node_directory, wait_until  # noqa: E402


def countdown(door):
    match = re.search(r"(\d+):(\d+)\s*$", door.screen()[24])
    return match.group(0).strip() if match else None


def main():
    node = node_directory()
    door = Tmux(ecla_binary() + " /S", node)
    try:
        door.wait_for("Appuyez [ENTER] Pour Continuer...")
        status = door.screen()[24]
        check(status.startswith("NORDO VELTA"), "names at column 1: %r" % status)
        check(status[29:49] == "Gate Warden - Node 1", "title centred at column 30: %r" % status)
        first = wait_until(lambda: countdown(door), "the countdown")
        check(first.startswith("119:"), "120 minutes for a local call: %r" % first)
        wait_until(lambda: countdown(door) not in (None, first), "the countdown to move from " + first)

        before = door.screen()[:24]
        door.send("M-h")
        door.wait_for("- - - Gate Warden Help - - -")
        check(any("ALT-D  Drop to DOS" in row for row in door.screen()), "help lines")
        door.type("x")
        wait_until(lambda: "Gate Warden Help" not in door.text(), "the help screen to go")
        after = door.screen()[:24]
        # The screen comes back as it was, with the stand-by notice the door wrote before the help.
        check(after[:15] == before[:15], "screen after help:\n" + "\n".join(after))
        check(after[15].startswith("Sysop using system, please stand-by...."), "notice row: %r" % after[15])
        check(after[16:] == before[16:], "rows below the notice")

        door.send("M-c")
        door.wait_for("Chat mode enabled. ESC exits.")
        door.type("bonjour la compagnie")
        door.wait_for("bonjour la compagnie")
        door.send("Escape")
        door.wait_for("bonjour la compagnie\u2190")  # the ESC that ends the chat is echoed as its glyph
        door.send("Enter")
        door.wait_for("Entrez votre phrase maintenant")
        door.send("Up")
        door.send("Up")
        wait_until(lambda: (countdown(door) or "").startswith("123:"), "the two Up arrows to give four minutes")
    finally:
        door.close()
    print("ok")


if __name__ == "__main__":
    main()
