"""The caller's side of the end-to-end tests: a scripted ANSI-BBS terminal on a socket, pipe or tty,
and the door started for one call."""
import os
import re
import select
import socket
import subprocess
import threading

import pyte

from e2e_support import PHRASE, read, wait_until

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TERMINAL_TYPE = 24
ECHO, BINARY, SGA = 1, 0, 3
FORM_FEED = "\x0c"
# The options a caller's terminal takes up when the door offers or asks for them.
ACCEPTED_WILL = {ECHO, BINARY, SGA}
ACCEPTED_DO = {BINARY, SGA}


class _BbsScreen(pyte.Screen):
    """An ANSI-BBS terminal: form feed clears the screen and homes the cursor."""

    def form_feed(self):
        self.erase_in_display(2)
        self.cursor_position()


class _BbsStream(pyte.Stream):
    basic = dict(pyte.Stream.basic, **{FORM_FEED: "form_feed"})


class Caller:
    """The caller's terminal on descriptor `fd`: every byte received is shown on an 80x25 screen in
    code page 437; with `telnet` the negotiation is answered and stripped first."""

    def __init__(self, fd, telnet=True, width=80, height=25, owner=None, screen=None, stream=None, decode=None):
        self.fd = fd
        self.telnet = telnet
        self.owner = owner  # keeps a socket object alive as long as its descriptor is used
        # Another terminal may be given: its screen, its stream and how it decodes the bytes.
        self.screen = screen or _BbsScreen(width, height)
        self.stream = stream or _BbsStream(self.screen)
        self._decode = decode or (lambda data: data.decode("cp437"))
        self.received = bytearray()  # data bytes, protocol removed
        self.negotiation = []        # (command, option) pairs the door sent
        self.ended = False           # the far end closed or reset the connection
        self._lock = threading.Lock()
        self._state = "data"
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # --- receiving
    def _read_loop(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while not self._stop.is_set():
            if not poller.poll(50):
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self.ended = True
                return
            data = self._strip_telnet(chunk) if self.telnet else chunk
            with self._lock:
                self.received += data
                self.stream.feed(self._decode(data))

    def _strip_telnet(self, chunk):
        data = bytearray()
        for byte in chunk:
            state = self._state
            if state == "data":
                if byte == IAC:
                    self._state = "iac"
                else:
                    data.append(byte)
            elif state == "iac":
                if byte == IAC:
                    data.append(IAC)
                    self._state = "data"
                elif byte in (DO, DONT, WILL, WONT):
                    self._state = byte
                elif byte == SB:
                    self._state = "sb"
                else:
                    self._state = "data"
            elif state in (DO, DONT, WILL, WONT):
                self.negotiation.append((state, byte))
                self._answer(state, byte)
                self._state = "data"
            elif state == "sb":
                self._state = "sb-iac" if byte == IAC else "sb"
            elif state == "sb-iac":
                self._state = "data" if byte == SE else "sb"
        return bytes(data)

    def _answer(self, command, option):
        if command == WILL:
            reply = DO if option in ACCEPTED_WILL else DONT
        elif command == DO:
            reply = WILL if option in ACCEPTED_DO else WONT
        else:
            return
        self.send_raw(bytes([IAC, reply, option]))

    # --- sending
    def send_raw(self, data):
        """Puts the bytes on the wire as they are; False once the door has gone."""
        view = memoryview(data)
        while view:
            try:
                written = os.write(self.fd, view)
            except (BrokenPipeError, ConnectionResetError):
                return False
            view = view[written:]
        return True

    def type(self, text):
        """Types text (str in code page 437, or bytes), a data FFh doubled in telnet."""
        data = text.encode("cp437") if isinstance(text, str) else bytes(text)
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff")
        return self.send_raw(data)

    def enter(self):
        return self.send_raw(b"\r\n" if self.telnet else b"\r")

    # --- looking
    def rows(self):
        """The screen, one string per row (row 1 first), trailing blanks kept."""
        with self._lock:
            return list(self.screen.display)

    def row(self, number):
        return self.rows()[number - 1]

    def text(self):
        return "\n".join(self.rows())

    def cursor(self):
        """(column, row), 1-based."""
        with self._lock:
            return self.screen.cursor.x + 1, self.screen.cursor.y + 1

    def received_bytes(self):
        with self._lock:
            return bytes(self.received)

    def wait_for(self, text, timeout=30.0):
        """Waits until `text` is on the screen; gives the number of the first row holding it."""
        def found():
            for number, row in enumerate(self.rows(), 1):
                if text in row:
                    return number
            return None
        return wait_until(found, lambda: repr(text) + " on the caller's screen; last screen:\n" + self.text(), timeout)

    def wait_for_bytes(self, data, start=0, timeout=30.0):
        """Waits until `data` arrives at or after offset `start` of the data received; gives the
        offset just after it."""
        def found():
            at = self.received_bytes().find(data, start)
            return at + len(data) if at >= 0 else None
        return wait_until(found, lambda: repr(data) + " from the door; received:\n" + repr(self.received_bytes()[start:]), timeout)

    def wait_ended(self, timeout=30.0):
        wait_until(lambda: self.ended, "the door to close the line", timeout)

    def close(self):
        self._stop.set()
        self._reader.join(5)
        if self.owner is not None:
            try:
                self.owner.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.owner.close()
        else:
            os.close(self.fd)


def connect(address, telnet=True):
    """A caller on the door's listen line at "HOST:PORT"."""
    host, port = address.rsplit(":", 1)
    sock = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
    sock.settimeout(None)
    return Caller(sock.fileno(), telnet=telnet, owner=sock)


WAITING = re.compile(r"waiting for a caller on (\S+)")


def waiting_address(stderr_text):
    match = WAITING.search(stderr_text)
    return match.group(1) if match else None


def address_in_file(path, timeout=30.0):
    """The address the door printed in its standard error file `path` once it listens."""
    def address():
        return waiting_address(read(path).decode("utf-8", "replace")) if os.path.exists(path) else None
    return wait_until(address, "the door to listen (its standard error in %s)" % path, timeout)


class Door:
    """The door as a child process with no terminal of its own (ECLA_SCREEN=none unless `env` says
    otherwise); its standard error is collected as it comes."""

    def __init__(self, argv, cwd, env=None, **popen):
        full_env = dict(os.environ)
        full_env.setdefault("ECLA_SCREEN", "none")
        full_env.update(env or {})
        popen.setdefault("stdin", subprocess.DEVNULL)
        popen.setdefault("stdout", subprocess.DEVNULL)
        self.process = subprocess.Popen(argv, cwd=cwd, env=full_env, stderr=subprocess.PIPE, **popen)
        self._stderr = bytearray()
        self._lock = threading.Lock()
        self._collector = threading.Thread(target=self._collect, daemon=True)
        self._collector.start()

    def _collect(self):
        for chunk in iter(lambda: self.process.stderr.read1(4096), b""):
            with self._lock:
                self._stderr += chunk

    def stderr(self):
        with self._lock:
            return self._stderr.decode("utf-8", "replace")

    def address(self, timeout=30.0):
        return wait_until(lambda: waiting_address(self.stderr()), lambda: "the door to listen; its standard error:\n" +
                          self.stderr(), timeout)

    def exit_code(self, timeout=30.0):
        """Once the door has ended and all it wrote to standard error has been collected."""
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the door did not end; its standard error:\n" + self.stderr())
        self._collector.join(timeout)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._collector.join(5)


def wait_for_line_prompt(caller, row, timeout=30.0):
    """Waits until the line input on `row` of the entry screen is ready: "[> " there, the cursor after it."""
    wait_until(lambda: caller.cursor() == (4, row) and caller.row(row).startswith("[> "),
               lambda: "the line prompt on row %d; last screen:\n%s" % (row, caller.text()), timeout)


def leave_phrase(caller, phrase=PHRASE):
    """From the title screen to the closing prompt: ENTER, the three lines of `phrase`, "o" to save.
    Gives the screen at the confirmation question."""
    caller.wait_for("Appuyez [ENTER] Pour Continuer...")
    caller.enter()
    caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
    for row, line in zip((5, 6, 7), phrase):
        wait_for_line_prompt(caller, row)
        caller.type(line)
        caller.enter()
    caller.wait_for("Est-Elle Correcte? - (O)ui (N)on (A)nnuller")
    confirmation = caller.rows()
    caller.type("o")
    return confirmation


CLOSING_PROMPT = "              Appuyez [ENTER] Pour Retourner Chez Le Bistrot BBS"


def end_call(caller):
    """At the closing prompt (row 18), ENTER."""
    wait_until(lambda: caller.row(18).rstrip() == CLOSING_PROMPT and caller.cursor() == (len(CLOSING_PROMPT) + 1, 18),
               lambda: "the closing prompt on row 18; last screen:\n" + caller.text())
    caller.enter()
