"""Boards as they start doors today. Each row is one board and one way of handing the caller over,
with the drop files that board writes (names in its case, its line ends, its values) in a drop
directory of their own. The test plays the board: it hands the door the caller on a
pseudo-terminal as standard I/O, on an inherited TCP socket or on a Unix socket, with standard
error where the board puts it, and with or without the sysop's ECLA_COM1. A scripted caller saves
a phrase; then the name, node, minutes and colour the door took, the files it wrote, what the
caller received (no sysop screen, no protocol bytes, no "ecla:" line) and how the call ended are
checked."""
import fcntl
import os
import pty
import re
import socket
import struct
import subprocess
import sys
import tempfile
import termios

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, end_call, leave_phrase  # noqa: E402
from e2e_support import (PHRASE, check, check_nothing_saved, check_saved_files, ecla_binary,  # noqa: E402
                         node_directory, read)

CRLF, LF = "\r\n", "\n"


def door32(comm, handle, board, emulation="1", node="3", minutes="25", alias="Jean Dupont"):
    return [str(comm), str(handle), "38400", board, "7", "Jean Dupont", alias, "20", minutes, emulation, node]


def dorinfo(port, speed, graphics="1", minutes="25"):
    return ["LE BISTROT", "NORDO", "VELTA", port, speed, "0", "jean", "dupont", "PARIS", graphics, "20", minutes]


def door_sys(port, node="3", minutes="25", graphics="GR", total=52):
    # Line 4 the node, 10 the caller's name, 15 the security, 19 the minutes, 20 the graphics.
    lines = [port, "38400", "8", node, "Y", "Y", "Y", "Y", "Y", "Jean Dupont", "PARIS", "0102030405",
             "0102030405", "SECRET", "20", "10", "01/01/26", "1500", minutes, graphics]
    return lines + ["0"] * (total - len(lines))


# One row per board and hand-over:
#   cfg       the door's BBSTYPE;  files: drop file name -> (lines, line end);  handle: "{fd}" is
#   replaced by the caller's descriptor number in the door;  how: pty (the caller on a
#   pseudo-terminal as standard input and output, its controlling terminal), tcp or unix (a socket
#   left open for the door, standard input and output /dev/null, or a console pseudo-terminal of
#   the board's);  stderr: "caller" (the caller's terminal too) or "board" (a pipe to the board's
#   log);  env: what the board's door entry sets;  sysop: a terminal of the sysop's as ECLA_SCREEN,
#   "console" for the board's own console on standard I/O, None for none;  telnet: the caller's
#   client speaks telnet;  colour: ANSI expected;  minutes: the minutes the status line shows;
#   log: the line= of the call log.
# Optional keys: args, the door's command line (a node number); node, the node the log names ("3"
# unless given); probe, the caller also presses the sysop's keys (ESC d, what a telnet client sends
# for ALT-D, with COMSPEC set, and Up twice), which must do nothing for them. how may also be
# connect-tcp or connect-unix: the board listens on a socket of its own and the door connects to it
# ("{connect}" in env is the ECLA_COM1 value that names it). sysop may also be "board-pty": standard
# I/O is a pseudo-terminal of the board's that nobody watches, where nothing of the door's may appear.
BOARDS = [
    dict(name="synchronet-stdio", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(0, -1, "Synchronet BBS for Linux  Version 3.21a"), CRLF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio"),
    # The sysop names the terminal the door was started from, which is the caller's: the door runs
    # without a screen and says so in the log only, since standard error is the caller's too.
    dict(name="synchronet-stdio-screen-tty", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(0, -1, "Synchronet BBS for Linux  Version 3.21a"), CRLF)},
         env={"ECLA_COM1": "stdio", "ECLA_SCREEN": "tty"}, sysop=None, minutes=None, log="stdio",
         said="is the caller's terminal, not the sysop's"),
    dict(name="synchronet-socket", cfg="DOOR32", how="tcp", stderr="board", telnet=True, colour=True,
         files={"DOOR32.SYS": (door32(2, "{fd}", "Synchronet BBS for Linux  Version 3.21a"), CRLF)},
         env={}, sysop="pty", minutes=25, log="door32:fd:{fd},telnet"),
    # Standard error on the caller's socket too: what the door has to say there (here that the call
    # log cannot be written) is the sysop's, never the caller's.
    dict(name="synchronet-socket-stderr", cfg="DOOR32", how="tcp", stderr="caller", telnet=True, colour=True,
         files={"DOOR32.SYS": (door32(2, "{fd}", "Synchronet BBS for Linux  Version 3.21a"), CRLF)},
         env={"ECLA_LOG": "/"}, sysop=None, minutes=None, log=None),
    # The board's own terminal as the DOOR32 handle, nothing in the environment.
    dict(name="mystic-pty-handle", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(2, 0, "Mystic BBS v1.12 A48 Linux/64"), CRLF)},
         env={}, sysop=None, minutes=None, log="door32:fd:0,telnet"),
    dict(name="enigma-door32", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"door32.sys": (door32(2, -1, "ENiGMA-BBS"), CRLF),
                "DOOR.SYS": (door_sys("COM1:"), CRLF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio"),
    dict(name="enigma-doorsys", cfg="DOORSYS", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR.SYS": (door_sys("COM1:"), CRLF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio"),
    # WWIV writes every file, lower case, door32.sys with LF, comm type 0 and its socket's number,
    # and the seconds left where the minutes go.
    dict(name="wwiv-stdio", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 9, "WWIV 5.9.0", minutes="1500"), LF),
                "door.sys": (door_sys("COM1"), LF),
                "chain.txt": (["7", "JEAN DUPONT"], LF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=999, log="stdio"),
    dict(name="wwiv-doorsys", cfg="DOORSYS", how="pty", stderr="caller", telnet=False, colour=False,
         files={"door.sys": (door_sys("COM1", graphics="NG"), LF), "door32.sys": (door32(0, 9, "WWIV"), LF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio"),
    # Maximus NG's door32 mode: the session's Unix socket to its telnet bridge, which negotiated,
    # and the board's node console on standard I/O; the emulation is a word.
    dict(name="maximus-door32", cfg="DOOR32", how="unix", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(2, "{fd}", "Maximus NG", emulation="ANSI"), LF),
                "Door.Sys": (door_sys("COM1:", total=31), LF)},
         env={}, sysop="console", minutes=25, log="door32:fd:{fd},telnet"),
    dict(name="maximus-door32-ascii", cfg="DOOR32", how="unix", stderr="board", telnet=False, colour=False,
         files={"door32.sys": (door32(2, "{fd}", "Maximus NG", emulation="ASCII"), LF)},
         env={}, sysop="console", minutes=25, log="door32:fd:{fd},telnet"),
    # Both cases of DOOR32.SYS in the drop directory (a board with a bridge that writes its own): the
    # newer one is the call.
    dict(name="enigma-both-cases", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(2, -1, "old", node="9"), CRLF), "door32.sys": (door32(2, -1, "ENiGMA-BBS"), CRLF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio"),
    # ENiGMA½'s `io: socket` door: it listens on {srvPort}, starts the door with a pseudo-terminal of
    # its own on standard I/O and relays its caller over the connection the door makes; DORINFO
    # with the speed as a bare number.
    dict(name="enigma-io-socket", cfg="QUICK", how="connect-tcp", stderr="board", telnet=False, colour=False,
         files={"DORINFO3.DEF": (dorinfo("COM1", "57600"), CRLF),
                "door32.sys": (door32(0, -1, "ENiGMA-BBS"), CRLF)},
         env={"ECLA_COM1": "{connect}"}, args=["3"], sysop="board-pty", minutes=None, log="connect", probe=True),
    # WWIV's socket doors: sock_port (TCP) and sock_unix (a Unix socket); door32.sys says comm type 0.
    dict(name="wwiv-sock-port", cfg="DOOR32", how="connect-tcp", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 9, "WWIV 5.9.0", minutes="1500"), LF),
                "door.sys": (door_sys("COM1"), LF),
                "chain.txt": (["7", "JEAN DUPONT"], LF)},
         env={"ECLA_COM1": "{connect}"}, sysop="board-pty", minutes=None, log="connect", probe=True),
    dict(name="wwiv-sock-unix", cfg="DOORSYS", how="connect-unix", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 9, "WWIV 5.9.0", minutes="1500"), LF),
                "door.sys": (door_sys("COM1"), LF)},
         env={"ECLA_COM1": "{connect}"}, sysop="pty", minutes=25, log="connect", probe=True),
    # x84 writes the DORINFO speed as a bare number and runs its doors on standard I/O.
    dict(name="x84-dorinfo-bare-speed", cfg="QUICK", how="pty", stderr="caller", telnet=False, colour=False,
         files={"DORINFO3.DEF": (dorinfo("COM1", "57600"), CRLF)},
         env={"ECLA_COM1": "stdio"}, args=["3"], sysop=None, minutes=None, log="stdio", probe=True),
    # Synchronet names the DORINFO file of node 10 by a letter.
    dict(name="synchronet-dorinfo-node-10", cfg="QUICK", how="pty", stderr="caller", telnet=False, colour=False,
         files={"DORINFOA.DEF": (dorinfo("COM1", "38400 BAUD,N,8,1"), CRLF)},
         env={"ECLA_COM1": "stdio"}, args=["10"], node="10", sysop=None, minutes=None, log="stdio", probe=True),
]

CONFIG = "BBSTYPE %s\r\nSYSOPFIRST Nordo\r\nSYSOPLAST Velta\r\nMAXTIME 999\r\n"
LOG_LINE = re.compile(r'node=(\d+) caller="([^"]*)" line=(\S+) end="([^"]*)"')


def open_terminal(columns=80, rows=25):
    """A pseudo-terminal of the given size: (master, slave, slave's path)."""
    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave, os.ttyname(slave)


def make_controlling_terminal():
    """In the door's child, after its new session: standard input becomes its controlling terminal."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Board:
    """Starts the door for one row, the caller handed over as the row says."""

    def __init__(self, row, node):
        self.row = row
        self.keep = []  # descriptors to close once the door has them
        self.sysop = None
        self.sysop_slave = None
        drop = tempfile.mkdtemp(prefix="ecla-e2e-drop-")
        env = dict(os.environ, ECLA_DROP=drop, ECLA_LOG=os.path.join(node, "calls.log"), TERM="xterm")
        for name in ("ECLA_SCREEN", "ECLA_COM1"):
            env.pop(name, None)
        env.update(row["env"])
        popen = dict(cwd=node, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        handle = None
        board_listener = None
        self.console = None
        self.shell_mark = os.path.join(drop, "shell-ran")
        if row.get("probe"):
            shell = os.path.join(drop, "shell.sh")
            with open(shell, "w") as f:
                f.write("#!/bin/sh\necho SHELL-RAN\n: > %s\n" % self.shell_mark)
            os.chmod(shell, 0o755)
            env["COMSPEC"] = shell
        if row["how"].startswith("connect-"):
            if row["how"] == "connect-tcp":
                board_listener = socket.create_server(("127.0.0.1", 0))
                value = "connect:127.0.0.1:%d" % board_listener.getsockname()[1]
            else:
                path = os.path.join(drop, "door.sock")
                board_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                board_listener.bind(path)
                board_listener.listen(1)
                value = "connect:" + path
            for name in env:
                env[name] = env[name].replace("{connect}", value)
        elif row["how"] == "pty":
            master, slave, _ = open_terminal()
            popen.update(stdin=slave, stdout=slave, preexec_fn=make_controlling_terminal)
            if row["stderr"] == "caller":
                popen["stderr"] = slave
            self.keep.append(slave)
            self.caller = Caller(master, telnet=False)
        else:
            if row["how"] == "tcp":
                listener = socket.create_server(("127.0.0.1", 0))
                client = socket.create_connection(listener.getsockname())
                door_end, _ = listener.accept()
                listener.close()
            else:
                client, door_end = socket.socketpair()
            handle = door_end.fileno()
            popen["pass_fds"] = (handle,)
            if row["stderr"] == "caller":
                popen["stderr"] = handle
            self.keep.append(door_end)
            self.caller = Caller(client.fileno(), telnet=row["telnet"], owner=client)
        if row["sysop"] in ("console", "board-pty"):
            master, slave, _ = open_terminal()
            popen.update(stdin=slave, stdout=slave, preexec_fn=make_controlling_terminal)
            self.keep.append(slave)
            if row["sysop"] == "console":
                self.sysop = Caller(master, telnet=False)
            else:
                self.console = Caller(master, telnet=False)
        elif row["sysop"] == "pty":
            master, slave, path = open_terminal()
            env["ECLA_SCREEN"] = path
            # Held open until the end: a pseudo-terminal whose slave nobody holds reads as hung up.
            self.sysop_slave = slave
            self.sysop = Caller(master, telnet=False)
        self.handle = handle
        for name, (lines, end) in row["files"].items():
            text = end.join(line.replace("{fd}", str(handle)) for line in lines) + end
            with open(os.path.join(drop, name), "w", newline="") as f:
                f.write(text)
        # Written in the order given: a later file of the same name in another case is the newer.
        for i, name in enumerate(row["files"]):
            os.utime(os.path.join(drop, name), (1_700_000_000 + i, 1_700_000_000 + i))
        self.process = subprocess.Popen([ecla_binary()] + row.get("args", []), **popen)
        for kept in self.keep:
            kept.close() if hasattr(kept, "close") else os.close(kept)
        if board_listener is not None:
            board_listener.settimeout(30)
            connection, _ = board_listener.accept()
            board_listener.close()
            connection.settimeout(None)
            self.caller = Caller(connection.fileno(), telnet=False, owner=connection)
        self.stderr = b""

    def finish(self, timeout=30.0):
        try:
            _, errors = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("%s: the door did not end" % self.row["name"])
        self.stderr = errors or b""
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.caller.close()
        if self.sysop:
            self.sysop.close()
        if self.console:
            self.console.close()
        if self.sysop_slave is not None:
            os.close(self.sysop_slave)


def check_received(row, board):
    """Nothing of the door's own reached the caller."""
    name = row["name"]
    received = board.caller.received_bytes()
    for unwanted in (b"ecla:", b"IO Type", b"Gate Warden - Node", b"Com port information"):
        check(unwanted not in received, "%s: the caller received %r:\n%r" % (name, unwanted, received))
    if row["telnet"]:
        check(board.caller.negotiation == [], "%s: the door negotiated: %r" % (name, board.caller.negotiation))
    check(b"\xff" not in received, "%s: protocol bytes reached the caller: %r" % (name, received))
    if row.get("probe"):
        check(b"SHELL-RAN" not in received and not os.path.exists(board.shell_mark),
              "%s: the caller's ESC d ran the sysop's shell" % name)
    if board.console:
        shown = board.console.received_bytes()
        check(b"Gate Warden" not in shown and b"Appuyez" not in shown,
              "%s: the door drew a screen on the board's terminal: %r" % (name, shown))


def logged(row, node, board):
    """The call log's node, caller, line and end."""
    log = read(os.path.join(node, "calls.log")).decode()
    match = LOG_LINE.search(log)
    check(match is not None, "%s: the call log: %r" % (row["name"], log))
    expected_line = row["log"].replace("{fd}", str(board.handle))
    check(match.group(3) == expected_line, "%s: line=%s expected in the call log: %r" %
          (row["name"], expected_line, log))
    return match.groups(), log


def check_row(row):
    """The caller saves a phrase."""
    name = row["name"]
    node = node_directory((CONFIG % row["cfg"]).encode())
    board = Board(row, node)
    try:
        if row.get("probe"):
            # The sysop's keys, pressed by the caller at the title screen: ALT-D, then Up twice.
            board.caller.wait_for("Appuyez [ENTER] Pour Continuer...")
            board.caller.type(b"\x1bd")
            board.caller.type(b"\x1b[A\x1b[A")
        confirmation = leave_phrase(board.caller)
        check([r.rstrip() for r in confirmation[10:13]] == list(PHRASE), "%s: the phrase shown back: %r" %
              (name, confirmation[10:13]))
        if board.sysop:
            status = board.sysop.wait_for("Gate Warden - Node 3")
            status_row = board.sysop.row(status)
            check(status_row.startswith("JEAN DUPONT"), "%s: the sysop's status line: %r" % (name, status_row))
            minutes = re.search(r"(\d+):\d+\s*$", status_row)
            check(minutes and int(minutes.group(1)) == row["minutes"] - 1,
                  "%s: %d minutes on the status line: %r" % (name, row["minutes"], status_row))
        end_call(board.caller)
        code = board.finish()
        check(code == 0, "%s: exit code %s; standard error: %r" % (name, code, board.stderr))
        board.caller.wait_ended()  # all the door wrote has been read
        check_received(row, board)
        colours = re.search(rb"\x1b\[[0-9;]*m", board.caller.received_bytes()) is not None
        check(colours == row["colour"], "%s: colour %s expected" % (name, row["colour"]))
    finally:
        board.close()
    check_saved_files(node)
    if row["log"] is None:
        print("%s: ok" % name)
        return
    fields, log = logged(row, node, board)
    check(fields == (row.get("node", "3"), "JEAN DUPONT", fields[2], "saved"), "%s: the call log: %r" % (name, log))
    if "said" in row:
        check(row["said"] in log, "%s: %r not in the call log: %r" % (name, row["said"], log))
        check(row["said"].encode() not in board.stderr, "%s: standard error is the caller's" % name)
    print("%s: ok" % name)


def check_hang_up(row):
    """The caller hangs up at the title screen: the door ends, nothing saved."""
    name = row["name"]
    node = node_directory((CONFIG % row["cfg"]).encode())
    board = Board(row, node)
    try:
        board.caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        check_received(row, board)
        board.caller.close()
        board.caller.close = lambda: None
        code = board.finish()
        check(code == 0, "%s: exit code %s after a hang-up; standard error: %r" % (name, code, board.stderr))
    finally:
        board.close()
    check_nothing_saved(node)
    fields, log = logged(row, node, board)
    check(fields[3] in ("hung up", "terminated"), "%s: the call log after a hang-up: %r" % (name, log))
    # A board that closes the socket the door connected to has lost its caller.
    if row["how"].startswith("connect-"):
        check(fields[3] == "hung up", "%s: the board's closing is no hang-up: %r" % (name, log))
    print("%s, hung up: ok" % name)


# One hang-up for each way of handing the caller over.
HANG_UPS = ("synchronet-stdio", "synchronet-socket", "mystic-pty-handle", "maximus-door32", "enigma-io-socket",
            "wwiv-sock-unix")


def local_calls_nobody_can_type_into():
    """A local call with no terminal: run from a script with no controlling terminal. It ends at once,
    exit code 0, saying why on standard error. (A drop file that marks the call local while
    ECLA_COM1 is set is no local call: the set line carries the caller.)"""
    node = node_directory((CONFIG % "DOORSYS").encode())
    drop = tempfile.mkdtemp(prefix="ecla-e2e-drop-")
    with open(os.path.join(drop, "DOOR.SYS"), "w", newline="") as f:
        f.write(CRLF.join(door_sys("COM0:")) + CRLF)
    env = dict(os.environ, ECLA_DROP=drop, TERM="xterm")
    for name in ("ECLA_SCREEN", "ECLA_COM1"):
        env.pop(name, None)
    cases = [(["/L"], {}, "the command line asks for local mode (/L)")]
    for arguments, extra, why in cases:
        caller, door_end = socket.socketpair()
        run = subprocess.run([ecla_binary()] + arguments, cwd=node, env=dict(env, **extra), start_new_session=True,
                             stdin=door_end, stdout=door_end, stderr=subprocess.PIPE, timeout=30)
        door_end.close()
        caller.close()
        errors = run.stderr.decode()
        check(run.returncode == 0, "%s: exit code %d: %s" % (why, run.returncode, errors))
        check("ecla: " + why + ", so the call is local, but there is no sysop's screen" in errors,
              "%s: standard error says %r" % (why, errors))
    print("local calls without a keyboard: ok")


def connect_refused():
    """A board that is not listening: the door starts no call, and says which address refused and why,
    as a setting error."""
    node = node_directory((CONFIG % "DOOR32").encode())
    bound = socket.socket()
    bound.bind(("127.0.0.1", 0))  # bound, never listening: every connection is refused
    port = bound.getsockname()[1]
    missing = os.path.join(node, "no-board.sock")
    cases = [("connect:127.0.0.1:%d" % port, "cannot connect to 127.0.0.1:%d: Connection refused" % port),
             ("connect:%s,telnet" % missing, "cannot connect to %s: No such file or directory" % missing)]
    log = os.path.join(node, "calls.log")
    env = dict(os.environ, ECLA_LOG=log, TERM="xterm")
    env.pop("ECLA_SCREEN", None)
    for value, reason in cases:
        run = subprocess.run([ecla_binary()], cwd=node, env=dict(env, ECLA_COM1=value), start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        errors = run.stderr.decode()
        check(run.returncode == 2, "%s: exit code %d: %s" % (value, run.returncode, errors))
        check(errors == "ecla: ECLA_COM1: %s\n" % reason, "%s: standard error says %r" % (value, errors))
        check(run.stdout == b"", "%s: standard output got %r" % (value, run.stdout))
    bound.close()
    logged_ends = re.findall(r'end="([^"]*)"', read(log).decode())
    check(logged_ends == ["setting error"] * len(cases), "the call log after refused connections: %r" % logged_ends)
    print("connect: refused: ok")


def main():
    for row in BOARDS:
        check_row(row)
    for row in BOARDS:
        if row["name"] in HANG_UPS:
            check_hang_up(row)
    local_calls_nobody_can_type_into()
    connect_refused()
    print("ok")


if __name__ == "__main__":
    main()
