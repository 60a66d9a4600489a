"""Boards as they start doors today. Each row is one board and one way of handing the caller over,
with the drop files that board writes (names in its case, its line ends, its values) in a drop
directory of their own. The test plays the board: it hands the door the caller on a
pseudo-terminal as standard I/O, on an inherited TCP socket or on a Unix socket, with standard
error where the board puts it, and with or without the sysop's ECLA_COM1. A scripted caller saves
a phrase; then the name, node, minutes and colour the door took, the files it wrote, what the
caller received (no sysop screen, no protocol bytes, no "ecla:" line) and how the call ended are
checked. In every row the caller also presses what would be the sysop's keys (ESC d, which a
telnet client sends for ALT-D, with COMSPEC set, and Up twice): none of them is the sysop's."""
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
import threading

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, end_call, leave_phrase  # noqa: E402
from e2e_support import (PHRASE, check, check_nothing_saved, check_saved_files, ecla_binary,  # noqa: E402
                         node_directory, read, wait_until)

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
#   the board's), serial (the caller on a pseudo-terminal's master, the door given its slave as a
#   serial device, standard I/O /dev/null) or pipes (standard input, output and error three pipes
#   the board copies to and from the caller);  stderr: "caller" (the caller's terminal too),
#   "board" (a pipe to the board's log) or "screen" (the sysop's terminal named as ECLA_SCREEN);
#   env: what the board's door entry sets ("{tty}": the pseudo-terminal the caller is on, "{link}":
#   a link to it);  sysop: a terminal of the sysop's as
#   ECLA_SCREEN, "console" for the board's own console on standard I/O (the sysop's side is drawn
#   there only when "drawn" says so), None for none;  telnet: the caller's client speaks telnet;
#   colour: ANSI expected;  minutes: the minutes the status line shows;  log: the line= of the call
#   log;  said: in the call log, not on standard error;  stderr_says: on standard error;
#   screen_says: on the sysop's screen after the end (standard error there);  shell: the
#   sysop presses ALT-D at the sysop's screen, and the shell must run there.
# Optional keys: args, the door's command line (a node number); node, the node the log names ("3"
# unless given). how may also be connect-tcp or connect-unix: the board listens on a socket of its
# own and the door connects to it ("{connect}" in env is the ECLA_COM1 value that names it). sysop
# may also be "board-pty": standard I/O is a pseudo-terminal of the board's that nobody watches,
# where nothing of the door's may appear.
# The sysop's side (status line, sysop keys, shell) is drawn only on a screen the sysop named, or on
# the terminal of a door whose caller is on a line the door opened (listen, serial, pty); a board's
# terminal on standard I/O is its caller's, and a drop file that says the call is local, with no
# line set, makes standard I/O the caller's line.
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
    # and the board's node console on standard I/O; the emulation is a word. The console is not a
    # screen the door knows to be the sysop's: nothing is drawn there unless the sysop names it.
    dict(name="maximus-door32", cfg="DOOR32", how="unix", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(2, "{fd}", "Maximus NG", emulation="ANSI"), LF),
                "Door.Sys": (door_sys("COM1:", total=31), LF)},
         env={}, sysop="console", minutes=None, log="door32:fd:{fd},telnet"),
    dict(name="maximus-door32-ascii", cfg="DOOR32", how="unix", stderr="board", telnet=False, colour=False,
         files={"door32.sys": (door32(2, "{fd}", "Maximus NG", emulation="ASCII"), LF)},
         env={}, sysop="console", minutes=None, log="door32:fd:{fd},telnet"),
    # Both cases of DOOR32.SYS in the drop directory (a board with a bridge that writes its own): the
    # newer one is the call.
    dict(name="enigma-both-cases", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(2, -1, "old", node="9"), CRLF), "door32.sys": (door32(2, -1, "ENiGMA-BBS"), CRLF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio"),
    # The sysop's screen named by its device path beside a stdio caller: the sysop's ALT-D runs the
    # shell on that terminal, never on the door's standard I/O, which is the caller's.
    dict(name="synchronet-stdio-screen-device-shell", cfg="DOOR32", how="pty", stderr="caller", telnet=False,
         colour=True, files={"DOOR32.SYS": (door32(0, -1, "Synchronet BBS for Linux  Version 3.21a"), CRLF)},
         env={"ECLA_COM1": "stdio"}, sysop="pty", minutes=25, log="stdio", shell=True),
    # Standard error on the sysop's named screen beside a stdio caller: the door's own lines (here
    # that the call log cannot be written) are the sysop's, and reach that screen.
    dict(name="synchronet-stdio-stderr-on-screen", cfg="DOOR32", how="pty", stderr="screen", telnet=False,
         colour=True, files={"DOOR32.SYS": (door32(0, -1, "Synchronet BBS for Linux  Version 3.21a"), CRLF)},
         env={"ECLA_COM1": "stdio", "ECLA_LOG": "/"}, sysop="pty", minutes=25, log=None,
         screen_says="ecla: ECLA_LOG: /: "),
    # A serial line's own device named as the screen, through a link: it is the caller's.
    dict(name="serial-device-named-as-screen", cfg="DOOR32", how="serial", stderr="board", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(1, 0, "Serial board"), CRLF)},
         env={"ECLA_COM1": "serial:{link}", "ECLA_SCREEN": "{tty}"}, sysop=None, minutes=None, log="serial",
         stderr_says="is the caller's terminal, not the sysop's"),
    # Started getty-style on the device (setsid -c ecla 1 <A >A, ECLA_COM1=serial:A): the terminal
    # the door was started from is its serial line, so there is no sysop's screen.
    dict(name="serial-getty-start", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(1, 0, "Serial board"), CRLF)},
         env={"ECLA_COM1": "serial:{tty}"}, sysop=None, minutes=None, log="serial"),
    # Boards that bridge their caller to a pseudo-terminal, run the door on it with nothing in the
    # environment and write comm type 0: standard I/O is taken as the caller's line.
    dict(name="wwiv-local-bridged", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 9, "WWIV 5.9.0", minutes="1500"), LF),
                "door.sys": (door_sys("COM1"), LF),
                "chain.txt": (["7", "JEAN DUPONT"], LF)},
         env={}, sysop=None, minutes=None, log="stdio", said="the caller is taken on standard I/O"),
    dict(name="x84-local-bridged", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 0, "x/84"), LF)},
         env={}, sysop=None, minutes=None, log="stdio", said="the caller is taken on standard I/O"),
    dict(name="vision3-local-bridged", cfg="DOOR32", how="pty", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(0, 0, "ViSiON/3"), CRLF)},
         env={}, sysop=None, minutes=None, log="stdio", said="the caller is taken on standard I/O"),
    # ViSiON/3 copying separate standard output and standard error pipes to the caller: what the
    # door says on standard error is the caller's to read, so it stays in the call log.
    dict(name="vision3-pipes", cfg="DOOR32", how="pipes", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(0, 0, "ViSiON/3"), CRLF)},
         env={}, sysop=None, minutes=None, log="stdio", said="the caller is taken on standard I/O"),
    # The same pipes where the door cannot make its console socket, with the line set and without:
    # that is said as the door starts, and still only in the call log.
    dict(name="vision3-pipes-no-console", cfg="DOOR32", how="pipes", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(0, 0, "ViSiON/3"), CRLF)},
         env={"ECLA_RUN": "/dev/null"}, sysop=None, minutes=None, log="stdio", said="no console socket"),
    dict(name="vision3-pipes-stdio-no-console", cfg="DOOR32", how="pipes", stderr="caller", telnet=False, colour=True,
         files={"DOOR32.SYS": (door32(0, 0, "ViSiON/3"), CRLF)},
         env={"ECLA_COM1": "stdio", "ECLA_RUN": "/dev/null"}, sysop=None, minutes=None, log="stdio",
         said="no console socket"),
    # Magicka: comm type 2 with its live socket, while standard I/O is a pseudo-terminal it bridges to
    # the same caller: the socket is the line, and nothing of the sysop's side goes to the terminal.
    dict(name="magicka-socket-and-terminal", cfg="DOOR32", how="tcp", stderr="board", telnet=True, colour=True,
         files={"door32.sys": (door32(2, "{fd}", "Magicka BBS"), LF)},
         env={}, sysop="console", minutes=None, log="door32:fd:{fd},telnet"),
    # The board's console named as the screen: the sysop's side is drawn there.
    dict(name="maximus-door32-screen-tty", cfg="DOOR32", how="unix", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(2, "{fd}", "Maximus NG", emulation="ANSI"), LF)},
         env={"ECLA_SCREEN": "tty"}, sysop="console", drawn=True, minutes=25, log="door32:fd:{fd},telnet"),
    # ENiGMA½'s `io: socket` door: it listens on {srvPort}, starts the door with a pseudo-terminal of
    # its own on standard I/O and relays its caller over the connection the door makes; DORINFO
    # with the speed as a bare number.
    dict(name="enigma-io-socket", cfg="QUICK", how="connect-tcp", stderr="board", telnet=False, colour=False,
         files={"DORINFO3.DEF": (dorinfo("COM1", "57600"), CRLF),
                "door32.sys": (door32(0, -1, "ENiGMA-BBS"), CRLF)},
         env={"ECLA_COM1": "{connect}"}, args=["3"], sysop="board-pty", minutes=None, log="connect"),
    # WWIV's socket doors: sock_port (TCP) and sock_unix (a Unix socket); door32.sys says comm type 0.
    dict(name="wwiv-sock-port", cfg="DOOR32", how="connect-tcp", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 9, "WWIV 5.9.0", minutes="1500"), LF),
                "door.sys": (door_sys("COM1"), LF),
                "chain.txt": (["7", "JEAN DUPONT"], LF)},
         env={"ECLA_COM1": "{connect}"}, sysop="board-pty", minutes=None, log="connect"),
    dict(name="wwiv-sock-unix", cfg="DOORSYS", how="connect-unix", stderr="board", telnet=False, colour=True,
         files={"door32.sys": (door32(0, 9, "WWIV 5.9.0", minutes="1500"), LF),
                "door.sys": (door_sys("COM1"), LF)},
         env={"ECLA_COM1": "{connect}"}, sysop="pty", minutes=25, log="connect"),
    # x84 writes the DORINFO speed as a bare number and runs its doors on standard I/O.
    dict(name="x84-dorinfo-bare-speed", cfg="QUICK", how="pty", stderr="caller", telnet=False, colour=False,
         files={"DORINFO3.DEF": (dorinfo("COM1", "57600"), CRLF)},
         env={"ECLA_COM1": "stdio"}, args=["3"], sysop=None, minutes=None, log="stdio"),
    # Synchronet names the DORINFO file of node 10 by a letter.
    dict(name="synchronet-dorinfo-node-10", cfg="QUICK", how="pty", stderr="caller", telnet=False, colour=False,
         files={"DORINFOA.DEF": (dorinfo("COM1", "38400 BAUD,N,8,1"), CRLF)},
         env={"ECLA_COM1": "stdio"}, args=["10"], node="10", sysop=None, minutes=None, log="stdio"),
]

# What COMSPEC runs: it says which terminal it is on, and answers one line.
SHELL_SCRIPT = '#!/bin/sh\ntty > "$0.ran"\necho SHELL-RAN\nread answer\necho "SHELL-GOT-$answer"\n'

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


class PipeBridge:
    """A board that runs the door on three pipes and copies its standard output and standard error
    to the caller, and the caller's keys to its standard input: the caller is on `caller_end`."""

    def __init__(self):
        self.caller_end, self.board_end = socket.socketpair()
        self.stdin_read, self.stdin_write = os.pipe()
        self.stdout_read, self.stdout_write = os.pipe()
        self.stderr_read, self.stderr_write = os.pipe()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._to_caller, args=(fd,), daemon=True)
                        for fd in (self.stdout_read, self.stderr_read)]
        self.threads.append(threading.Thread(target=self._to_door, daemon=True))

    def start(self):
        """Once the door has its ends of the pipes."""
        for fd in (self.stdin_read, self.stdout_write, self.stderr_write):
            os.close(fd)
        for thread in self.threads:
            thread.start()

    def _to_caller(self, fd):
        while True:
            data = os.read(fd, 65536)
            if not data:
                break
            with self.lock:
                try:
                    self.board_end.sendall(data)
                except OSError:
                    pass  # the caller has gone: what the door still writes is drained
        os.close(fd)
        # The call is over for the caller once both of the door's outputs have closed.
        with self.lock:
            self.closed = getattr(self, "closed", 0) + 1
            if self.closed == 2:
                self.board_end.shutdown(socket.SHUT_RDWR)

    def _to_door(self):
        while True:
            try:
                data = self.board_end.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            try:
                os.write(self.stdin_write, data)
            except OSError:
                break
        os.close(self.stdin_write)


class Board:
    """Starts the door for one row, the caller handed over as the row says."""

    def __init__(self, row, node):
        self.row = row
        self.keep = []  # descriptors to close once the door has them
        self.sysop = None
        self.sysop_slave = None
        self.sysop_path = None
        drop = tempfile.mkdtemp(prefix="ecla-e2e-drop-")
        self.shell = os.path.join(drop, "shell.sh")
        with open(self.shell, "w") as f:
            f.write(SHELL_SCRIPT)
        os.chmod(self.shell, 0o755)
        env = dict(os.environ, ECLA_DROP=drop, ECLA_LOG=os.path.join(node, "calls.log"), TERM="xterm",
                   COMSPEC=self.shell)
        for name in ("ECLA_SCREEN", "ECLA_COM1"):
            env.pop(name, None)
        env.update(row["env"])
        popen = dict(cwd=node, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        handle = None
        bridge = None
        serial_slave = None
        board_listener = None
        self.console = None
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
        elif row["how"] in ("pty", "serial"):
            master, slave, path = open_terminal()
            link = os.path.join(drop, "ttyS0")
            os.symlink(path, link)
            for name, value in row["env"].items():
                env[name] = value.replace("{tty}", path).replace("{link}", link)
            if row["how"] == "pty":
                popen.update(stdin=slave, stdout=slave, preexec_fn=make_controlling_terminal)
                if row["stderr"] == "caller":
                    popen["stderr"] = slave
                self.keep.append(slave)
            else:
                # Held until the door has opened the device: a pseudo-terminal whose slave nobody
                # holds reads as hung up.
                serial_slave = slave
            self.caller = Caller(master, telnet=False)
        elif row["how"] == "pipes":
            bridge = PipeBridge()
            popen.update(stdin=bridge.stdin_read, stdout=bridge.stdout_write, stderr=bridge.stderr_write)
            self.caller = Caller(bridge.caller_end.fileno(), telnet=False, owner=bridge.caller_end)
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
            self.sysop_path = path
            if row["stderr"] == "screen":
                popen["stderr"] = slave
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
        if bridge:
            bridge.start()
        if serial_slave is not None:
            wait_until(lambda: self.caller.received_bytes() or self.process.poll() is not None,
                       "the door on the serial device")
            os.close(serial_slave)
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
    for unwanted in (b"ecla:", b"IO Type", b"Gate Warden - Node", b"Com port information", b"SHELL-"):
        check(unwanted not in received, "%s: the caller received %r:\n%r" % (name, unwanted, received))
    if row["telnet"]:
        check(board.caller.negotiation == [], "%s: the door negotiated: %r" % (name, board.caller.negotiation))
    check(b"\xff" not in received, "%s: protocol bytes reached the caller: %r" % (name, received))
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


def sysop_shell(row, board):
    """The sysop presses ALT-D at the sysop's screen: the shell runs on that terminal, and answers
    there."""
    name = row["name"]
    board.sysop.wait_for("Gate Warden - Node 3")
    board.sysop.send_raw(b"\x1bd")
    start = board.sysop.wait_for_bytes(b"SHELL-RAN")
    board.sysop.type("42")
    board.sysop.enter()
    board.sysop.wait_for_bytes(b"SHELL-GOT-42", start)
    ran_on = wait_until(lambda: os.path.exists(board.shell + ".ran") and read(board.shell + ".ran").strip(),
                        "the shell's terminal")
    check(ran_on.decode() == board.sysop_path, "%s: the shell ran on %r, not on the sysop's %s" %
          (name, ran_on, board.sysop_path))


def press_sysop_keys(board):
    """At the title screen the caller presses what would be ALT-D and Up twice at the sysop's
    keyboard."""
    board.caller.wait_for("Appuyez [ENTER] Pour Continuer...")
    board.caller.send_raw(b"\x1bd")
    board.caller.send_raw(b"\x1b[A\x1b[A")


def check_row(row):
    """The caller saves a phrase."""
    name = row["name"]
    node = node_directory((CONFIG % row["cfg"]).encode())
    board = Board(row, node)
    drawn = row.get("drawn", row["sysop"] == "pty")
    try:
        if row.get("shell"):
            sysop_shell(row, board)
        press_sysop_keys(board)
        confirmation = leave_phrase(board.caller)
        check([r.rstrip() for r in confirmation[10:13]] == list(PHRASE), "%s: the phrase shown back: %r" %
              (name, confirmation[10:13]))
        if drawn:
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
        if board.sysop and not drawn:
            console = board.sysop.received_bytes()
            check(b"Gate Warden - Node" not in console and b"ecla:" not in console,
                  "%s: the sysop's side on the board's terminal: %r" % (name, console))
        if not row.get("shell"):
            check(not os.path.exists(board.shell + ".ran"), "%s: the caller's ESC d ran the shell" % name)
        if "screen_says" in row:
            board.sysop.wait_for_bytes(row["screen_says"].encode())
        if "stderr_says" in row:
            check(row["stderr_says"].encode() in board.stderr, "%s: standard error %r" % (name, board.stderr))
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
HANG_UPS = ("synchronet-stdio", "synchronet-socket", "mystic-pty-handle", "maximus-door32", "wwiv-local-bridged",
            "vision3-pipes", "enigma-io-socket", "wwiv-sock-unix")


def local_calls_nobody_can_type_into():
    """A local call with no terminal: run from a script with no controlling terminal. It ends at once,
    exit code 0, saying why on standard error and in the call log. (A drop file that marks the call
    local while ECLA_COM1 is set is no local call: the set line carries the caller.)"""
    node = node_directory((CONFIG % "DOORSYS").encode())
    drop = tempfile.mkdtemp(prefix="ecla-e2e-drop-")
    with open(os.path.join(drop, "DOOR.SYS"), "w", newline="") as f:
        f.write(CRLF.join(door_sys("COM0:")) + CRLF)
    log = os.path.join(node, "calls.log")
    env = dict(os.environ, ECLA_DROP=drop, TERM="xterm", ECLA_LOG=log)
    for name in ("ECLA_SCREEN", "ECLA_COM1"):
        env.pop(name, None)
    cases = [(["/L"], {}, "the command line asks for local mode (/L)", True)]
    for arguments, extra, why, on_stderr in cases:
        if os.path.exists(log):
            os.remove(log)
        caller, door_end = socket.socketpair()
        run = subprocess.run([ecla_binary()] + arguments, cwd=node, env=dict(env, **extra), start_new_session=True,
                             stdin=door_end, stdout=door_end, stderr=subprocess.PIPE, timeout=30)
        door_end.close()
        caller.close()
        errors = run.stderr.decode()
        check(run.returncode == 0, "%s: exit code %d: %s" % (why, run.returncode, errors))
        said = why + ", so the call is local, but there is no sysop's screen"
        check(("ecla: " + said in errors) == on_stderr, "%s: standard error says %r" % (why, errors))
        logged = read(log).decode()
        check(re.search(r' said="[^"]*' + re.escape(said.replace('"', "\\x22")), logged),
              "%s: the call log %r" % (why, logged))
    print("local calls without a keyboard: ok")


def setting_error_beside_pipes():
    """A setting error where a board copies the door's standard output and error pipes to its caller
    and sets no line (a drop file that says the call is local would make standard I/O the caller's):
    the message stays in the call log, nothing of it in the pipes. On the sysop's own command line
    (/L), or with no call log to keep it, it is said on standard error."""
    node = node_directory((CONFIG % "DOOR32").encode())
    log = os.path.join(node, "calls.log")
    env = dict(os.environ, TERM="xterm", ECLA_LOG=log, ECLA_VIDEO="hercules")
    for name in ("ECLA_SCREEN", "ECLA_COM1"):
        env.pop(name, None)
    no_log = dict(env)
    no_log.pop("ECLA_LOG")
    for arguments, run_env, on_stderr in ((["1"], env, False), ([], env, False), (["1", "/L"], env, True),
                                          (["1"], no_log, True)):
        if os.path.exists(log):
            os.remove(log)
        run = subprocess.run([ecla_binary()] + arguments, cwd=node, env=run_env, start_new_session=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        check(run.returncode == 2, "%s: exit code %d: %r" % (arguments, run.returncode, run.stderr))
        check((b"ecla: ECLA_VIDEO" in run.stderr) == on_stderr and b"ecla:" not in run.stdout,
              "%s: standard error %r, standard output %r" % (arguments, run.stderr, run.stdout))
        if run_env is env:
            check("ECLA_VIDEO" in read(log).decode(), "%s: the call log %r" % (arguments, read(log)))
    print("setting error beside a board's pipes: ok")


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
    setting_error_beside_pipes()
    connect_refused()
    print("ok")


if __name__ == "__main__":
    main()
