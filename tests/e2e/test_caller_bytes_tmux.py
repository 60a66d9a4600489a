"""Every byte a caller can send, echoed by the chat onto the sysop's screen, arrives there as a glyph:
nothing moves the sysop's cursor, retitles the window or clears the screen."""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, node_directory, wait_until  # noqa: E402

# Bytes read_key keeps for itself (NUL, Ctrl-A, Ctrl-N) or that end the chat (ESC) are left out.
KEPT_BACK = {0x00, 0x01, 0x0E, 0x1B}
# The screen library acts on these four; every other byte must show as its code page 437 glyph.
ACTING = {0x07, 0x08, 0x0A, 0x0D}


def cp437(b):
    if b == 0x7F:
        return "\u2302"
    return bytes([b]).decode("cp437") if b >= 0x20 else "\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc"[b - 1]


def main():
    node = node_directory()
    # ",del": the caller's DEL reaches the chat as DEL, not as the BS it arrives as by default.
    door = Tmux("ECLA_COM1=listen:127.0.0.1:0,raw,del " + ecla_binary() + " 1 2>" + os.path.join(node, "stderr.txt"), node)
    try:
        def listening():
            try:
                with open(os.path.join(node, "stderr.txt")) as f:
                    return re.search(r"on (127\.0\.0\.1):(\d+)", f.read())
            except FileNotFoundError:
                return None
        address = wait_until(listening, "the door to listen")
        caller = socket.create_connection((address.group(1), int(address.group(2))))
        door.wait_for("Appuyez [ENTER] Pour Continuer...")
        title_before = subprocess.run(["tmux", "-L", door.socket, "display-message", "-p", "#{pane_title}"],
                                      capture_output=True, text=True).stdout
        door.send("M-c")
        door.wait_for("Chat mode enabled. ESC exits.")
        sent = [b for b in range(256) if b not in KEPT_BACK and b not in ACTING]
        # Hostile sequences too: a retitle, a full reset, a clear screen and a cursor move.
        sent += list(b"\x9b2J\x9d0;pwned\x9c\x1b")[:-1] + list(b"c\x9b10;10H")
        # A blank every 30 bytes keeps the chat's word wrap from retyping one endless word.
        payload = b" ".join(bytes(sent[i:i + 30]) for i in range(0, len(sent), 30))
        caller.sendall(payload)
        # Blanks (20h, and FFh, a no-break space) are left out of the comparison on both sides.
        glyphs = "".join(cp437(b) for b in sent if b not in (0x20, 0xFF))
        on_screen = lambda: "".join(row for row in door.screen()[:24]).replace(" ", "").replace("\u00a0", "")
        wait_until(lambda: glyphs[-12:] in on_screen(), "the last glyphs on screen; last screen:\n" + door.text())
        shown = on_screen()
        check(glyphs in shown, "every glyph in order on the sysop's screen:\n%r\n%r" % (glyphs, shown))
        status = door.screen()[24]
        check(status.startswith("JEAN DUPONT") and "Gate Warden - Node 1" in status, "status row intact: %r" % status)
        title_after = subprocess.run(["tmux", "-L", door.socket, "display-message", "-p", "#{pane_title}"],
                                     capture_output=True, text=True).stdout
        check(title_after == title_before, "pane title changed: %r -> %r" % (title_before, title_after))
        # An Up key whose bytes arrive 15 ms apart is one key: the chat goes on (an ESC alone
        # would end it, echoed as its glyph).
        for byte in b"\x1b[A":
            caller.sendall(bytes([byte]))
            time.sleep(0.015)  # the caller's own pacing, not a wait for the door
        caller.sendall(b"zq")
        wait_until(lambda: on_screen().endswith("zq"), lambda: "the chat's echo after a split arrow:\n" + door.text())
        check("\u2190" not in on_screen(), "a split arrow ended the chat:\n" + door.text())
        caller.sendall(b"\x1b")
        door.wait_for("\u2190")  # the ESC that ends the chat, echoed as its glyph
        caller.close()
        check(door.exit_code() == 0, "the door ends with code 0 when the caller leaves")
    finally:
        door.close()
    print("ok")


if __name__ == "__main__":
    main()
