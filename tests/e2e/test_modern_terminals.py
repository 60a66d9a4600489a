"""Callers on today's terminals: Enter as CR LF and Backspace as DEL on plain lines, cursor keys whose
bytes arrive apart on both serial back ends, a UTF-8 terminal, and keepalive on the TCP line."""
import os
import socket
import subprocess
import sys
import time

import pyte

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, connect, end_call, wait_for_line_prompt  # noqa: E402
from e2e_support import EXAMPLES, PHRASE, check, check_saved_files, ecla_binary, node_directory, read, wait_until  # noqa: E402

CONFIG = read(os.path.join(EXAMPLES, "ecla.cfg"))
BACK_ENDS = {"fossil": CONFIG, "internal": CONFIG + b"INTERNAL\r\n"}


def raw_listen_caller(node, line="listen:127.0.0.1:0,raw"):
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": line})
    return door, connect(door.address(), telnet=False)


def stdio_caller(node):
    listener = socket.create_server(("127.0.0.1", 0))
    relay = Door(["socat", "EXEC:%s 1" % ecla_binary(), "TCP:127.0.0.1:%d" % listener.getsockname()[1]], node,
                 env={"ECLA_COM1": "stdio"})
    listener.settimeout(30)
    connection, _ = listener.accept()
    listener.close()
    connection.settimeout(None)
    return relay, Caller(connection.fileno(), telnet=False, owner=connection)


def save_with_crlf_and_del(caller):
    """The phrase typed with a mistake corrected by DEL, each line ended by CR LF; saved with "o"."""
    caller.wait_for("Appuyez [ENTER] Pour Continuer...")
    caller.send_raw(b"\r\n")
    caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
    for row, line in zip((5, 6, 7), PHRASE):
        wait_for_line_prompt(caller, row)
        caller.send_raw((line + "zz\x7f\x7f").encode("cp437") + b"\r\n")
    caller.wait_for("Est-Elle Correcte? - (O)ui (N)on (A)nnuller")
    check([row.rstrip() for row in caller.rows()[10:13]] == list(PHRASE), "phrase shown back:\n" + caller.text())
    caller.type("o")
    end_call(caller)
    caller.wait_ended()


def check_enter_and_backspace():
    for name, start in (("raw listen line", raw_listen_caller), ("stdio line", stdio_caller)):
        node = node_directory()
        door, caller = start(node)
        try:
            save_with_crlf_and_del(caller)
            check(door.exit_code() == 0, name + ": exit code")
        finally:
            caller.close()
            door.close()
        check_saved_files(node)


# Gaps between the bytes of ESC [ A, in seconds: well inside the door's 20 ms wait after an ESC,
# with room for a sleep that overshoots on a loaded machine and, at 2400 bit/s, a byte time.
GAPS = (0.001, 0.005, 0.010)


def send_apart(caller, data, gap):
    for byte in data:
        caller.send_raw(bytes([byte]))
        time.sleep(gap)  # the caller's own pacing, not a wait for the door


# The lines each back end is tried on; the last paces the internal driver's UART at 2400 bit/s,
# where the sequence's bytes also arrive a byte time apart from the UART.
SPLIT_ARROW_LINES = (("listen:127.0.0.1:0,raw", None), ("listen:127.0.0.1:0,raw,pace", None),
                     ("listen:127.0.0.1:0,raw,pace", b"2400 BAUD,N,8,1"))


def node_at_speed(cfg, speed_line):
    """A node directory whose drop file gives `speed_line` in place of the example's 38400."""
    node = node_directory(cfg)
    if speed_line is not None:
        path = os.path.join(node, "DORINFO1.DEF")
        content = read(path).replace(b"38400 BAUD,N,8,1", speed_line)
        with open(path, "wb") as f:
            f.write(content)
    return node


def check_split_arrows():
    for back_end, cfg in BACK_ENDS.items():
        for line, speed_line in SPLIT_ARROW_LINES:
            if speed_line is not None and back_end != "internal":
                continue  # the FOSSIL has no UART to pace
            node = node_at_speed(cfg, speed_line)
            door, caller = raw_listen_caller(node, line)
            try:
                caller.wait_for("Appuyez [ENTER] Pour Continuer...")
                # At the title prompt an Up key is one key, echoed as "." (no "[A" typed as text).
                send_apart(caller, b"\x1b[A", GAPS[-1])
                caller.type("t")
                wait_until(lambda: caller.row(15).rstrip().endswith("Continuer....t"),
                           lambda: "%s %s: the title prompt's echo; screen:\n%s" % (back_end, line, caller.text()))
                check("[A" not in caller.text(), "%s %s: split arrow typed as text:\n%s" % (back_end, line, caller.text()))
                caller.send_raw(b"\r")
                caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
                wait_for_line_prompt(caller, 5)
                for gap in GAPS:
                    send_apart(caller, b"\x1b[A", gap)
                    caller.type(str(int(gap * 1000) % 10))
                expected = "[> " + "".join("." + str(int(gap * 1000) % 10) for gap in GAPS)
                wait_until(lambda: caller.row(5).rstrip() == expected,
                           lambda: "%s %s: row 5 %r, not %r" % (back_end, line, caller.row(5).rstrip(), expected))
            finally:
                caller.close()
                door.close()


def check_utf8_caller():
    node = node_directory()
    door = Door([ecla_binary(), "1"], node, env={"ECLA_COM1": "listen:127.0.0.1:0,raw,utf8"})
    host, port = door.address().rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    screen = pyte.Screen(80, 25)
    stream = pyte.ByteStream(screen)  # decodes UTF-8; a form feed would be no more than a line feed
    received = bytearray()

    def pump():
        sock.settimeout(0.05)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return
        received.extend(chunk)
        stream.feed(chunk)

    def wait_text(text):
        def seen():
            pump()
            return any(text in row for row in screen.display)
        wait_until(seen, lambda: repr(text) + " on the UTF-8 screen:\n" + "\n".join(screen.display))

    try:
        wait_text("Appuyez [ENTER] Pour Continuer...")
        box = screen.display[2:9]
        check(box[0].strip() == "\u250c" + "\u2500" * 34 + "\u2510" and box[6].strip() == "\u2514" + "\u2500" * 34 + "\u2518",
              "title box:\n" + "\n".join(box))
        check(all(row.strip()[0] in "\u250c\u2502\u2514" for row in box), "title box sides:\n" + "\n".join(box))
        check(b"\x0c" not in received, "a form feed went to a UTF-8 terminal")
        sock.sendall(b"\r")
        wait_text("Vous devez faire un [ENTER] \u00e0 la fin des lignes")
        check(not any("Les Echos De La Porte!" in row for row in screen.display),
              "the title screen was not cleared:\n" + "\n".join(screen.display))
        sock.sendall("\u00e9t\u00e9\r".encode("utf-8"))
        wait_text("[> .t.")  # "é" arrives as its CP437 byte, which the line editor shows as "."
    finally:
        sock.close()
        door.close()


def check_keepalive():
    node = node_directory()
    door, caller = raw_listen_caller(node)
    try:
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        port = caller.owner.getsockname()[1]
        shown = subprocess.run(["ss", "-tno", "state", "established", "( dport = :%d )" % port], capture_output=True,
                               text=True).stdout
        check("keepalive" in shown, "no keepalive timer on the door's end:\n" + shown)
    finally:
        caller.close()
        door.close()


def main():
    check_enter_and_backspace()
    check_split_arrows()
    check_utf8_caller()
    check_keepalive()
    print("ok")


if __name__ == "__main__":
    main()
