"""A caller sending junk: telnet commands of every kind, escape sequences meant for the sysop's
terminal, every byte value, random bytes, then an endless subnegotiation. The door keeps going, the
sysop's terminal is never retitled or redrawn by the caller, and the call ends cleanly."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import DO, DONT, IAC, SB, SE, WILL, WONT, address_in_file, connect  # noqa: E402
from e2e_support import check, door_on_listen_line, node_directory, read  # noqa: E402

TITLE = "sysop-pane"
WINDOW = "sysop-window"
MARKER = b"ZQXJ"
NAWS, TTYPE = 31, 24

# Escape sequences a terminal would act on: retitling, clearing, moving the cursor, switching
# screens, resetting, tmux's own passthrough and rename, 8-bit forms, an endless parameter.
ESCAPES = (b"\x1b]0;PWNED\x07" b"\x1b]2;PWNED\x1b\\" b"\x1bkPWNED\x1b\\" b"\x1b[2J\x1b[H" b"\x1b[?1049l\x1b[?25l"
           b"\x1bc" b"\x1bPtmux;\x1b\x1b]2;PWNED\x07\x1b\\" b"\x9b2J\x9d2;PWNED\x07" b"\x1b[" + b"9" * 80 + b"m"
           b"\x1b[1;1H\x1b[K\x1b[5;5r\x1b#8\x1b(0")


def telnet_commands():
    """Every negotiation verb on every option, the one-byte commands, short subnegotiations."""
    out = bytearray()
    for verb in (DO, DONT, WILL, WONT):
        for option in range(256):
            out += bytes([IAC, verb, option])
    for command in range(241, 250):  # NOP, DM, BRK, IP, AO, AYT, EC, EL, GA
        out += bytes([IAC, command])
    out += bytes([IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE])
    out += bytes([IAC, SB, TTYPE, 0]) + b"ANSI" + bytes([IAC, SE])
    out += bytes([IAC, SB, TTYPE, IAC, IAC, IAC, SE])
    out += bytes([IAC, SE, IAC, 1, IAC, 200])
    return bytes(out)


def data_junk(rng):
    """Bytes the door reads as keys: every value but CR and LF (either would end the input), then random
    ones; a data FFh is doubled by the caller's type()."""
    every = bytes(b for b in range(256) if b not in (0x0D, 0x0A))
    scattered = bytes(rng.choice([b for b in range(256) if b not in (0x0D, 0x0A)]) for _ in range(100))
    return every + ESCAPES + scattered


def check_sysop_terminal(door):
    check(door.query("#{pane_title}") == TITLE, "pane title now %r" % door.query("#{pane_title}"))
    check(door.query("#{window_name}") == WINDOW, "window name now %r" % door.query("#{window_name}"))
    status = door.screen()[24]
    check(status.startswith("JEAN DUPONT") and "Node 1" in status, "status row: %r" % status)


def main():
    rng = random.Random(1995)
    node = node_directory()
    door, stderr_path = door_on_listen_line(node)
    caller = None
    try:
        door.tmux("select-pane", "-t", "door", "-T", TITLE)
        # A program in the pane may rename the window (ESC k): the caller must not reach it.
        door.tmux("set-option", "-w", "-t", "door", "allow-rename", "on")
        door.tmux("rename-window", "-t", "door", WINDOW)
        caller = connect(address_in_file(stderr_path))
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        door.wait_for("JEAN DUPONT")

        # At the title prompt: junk, then a marker whose echo shows the door has read it all.
        start = len(caller.received_bytes())
        caller.send_raw(telnet_commands())
        caller.type(data_junk(rng) + b"    " + MARKER)
        caller.wait_for_bytes(MARKER, start, timeout=60)
        check_sysop_terminal(door)
        # The echo of the escape sequences is text on the sysop's screen; nothing above it was cleared.
        screen = door.screen()
        check("]0;PWNED" in door.text() and screen[4].strip() == "\u2502      Les Echos De La Porte!      \u2502",
              "the sysop's screen:\n" + door.text())

        caller.enter()
        caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
        check_sysop_terminal(door)

        # Raw random bytes (telnet commands unescaped, CRs among them), then a subnegotiation
        # that never ends: the door drops the call.
        caller.send_raw(bytes(rng.randrange(256) for _ in range(300)))
        caller.send_raw(bytes([IAC, SB, TTYPE]) + b"A" * 65536)
        check(door.exit_code() == 0, "exit code")
        check(door.query("#{pane_title}") == TITLE, "pane title now %r" % door.query("#{pane_title}"))
        caller.wait_ended()
    finally:
        if caller is not None:
            caller.close()
        door.close()

    errors = read(stderr_path).decode("utf-8", "replace").splitlines()
    # The listen notice, then the carrier message unless the bytes happened to end the call themselves.
    check(len(errors) in (1, 2) and errors[1:] in ([], ["ecla: Carrier Dropped, returning to BBS."]),
          "standard error: %r" % errors)
    # The random bytes may have saved a phrase: whatever they typed is plain text in the files.
    for name in ("comment.bbs", "blt.bbs"):
        path = os.path.join(node, name)
        if os.path.exists(path):
            strange = set(read(path)) - set(range(0x20, 0x7F)) - {0x09, 0x0D, 0x0A, 0x85}
            check(not strange, "%s holds %r" % (name, sorted(strange)))
    print("ok")


if __name__ == "__main__":
    main()
