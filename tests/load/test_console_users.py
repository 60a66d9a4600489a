"""The sysop's console on a machine shared with other users, and under load. Another user's planted
run directory and sockets are neither listed nor handed anything (the planted server records every
descriptor it receives); root attaching to another user's door passes no terminal, the door's own
user gets a shell; root's --nodes finds the doors the shipped inetd line and systemd unit run as
other users, a listen: door waiting for its caller and an ASK door asking for the name. ALT-D from
a console gives a real shell: Ctrl-C and Ctrl-Z reach `sleep`, and a killed console hangs the shell
up and gives the door back to its caller. A flood of console keys leaves the door's memory bounded
and its echo to the caller coming; --nodes with one stopped door among ten lists the other nine.
Acting as other users needs root (setpriv); without it the test says so and is skipped."""
import functools
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from load_support import (check, ecla_binary, node_directory, wait_until, write_drop_file)  # noqa: E402
from caller_support import Caller  # noqa: E402
from e2e_support import Tmux  # noqa: E402

SKIP = 77
# Users with no entry of their own, picked apart from other runs on the machine.
SYSOP = 30000 + os.getpid() % 10000
ATTACKER = SYSOP + 10000
DOOR_USER = SYSOP + 20000
SERVICE_USER = SYSOP + 30000
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TITLE = "Appuyez [ENTER] Pour Continuer..."
NODE_ROW = re.compile(r"^(\S+)\s+(\d+)\s+(.*?)\s+(COM\d|local)\s+(\S+)\s+(\d+:\d\d)\s+(.*)$")
SILENT_ROW = re.compile(r"^\?\s+(\d+)\s+\((.*)\)$")
# A key the door takes and ignores: 0 and scan code 1.
IGNORED_KEY = b"\x00\x01"
# The door's resident memory under a flood of console keys grows by less than this (an unbounded
# queue grew it by well over 100 MB).
FLOOD_RSS_GROWTH_BOUND_KB = 32 * 1024

_cleanups = []


def scratch(prefix, mode=0o755):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, mode)
    _cleanups.append(lambda: shutil.rmtree(path, ignore_errors=True))
    return path


@functools.lru_cache(maxsize=None)
def binary_for_any_user():
    """The door copied where every user may run it: the build tree may sit under a private directory."""
    return shutil.copy(ecla_binary(), os.path.join(scratch("ecla-bin-"), "ecla"))


def as_user(uid, argv):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


def plain_env(**settings):
    """The environment of a user with no run-directory settings of their own."""
    env = {k: v for k, v in os.environ.items() if k not in ("ECLA_RUN", "XDG_RUNTIME_DIR", "LD_PRELOAD")}
    env.update(HOME="/", ECLA_SCREEN="none")
    env.update(settings)
    return env


def ecla(argv, env, uid=None):
    command = [binary_for_any_user()] + argv
    return subprocess.run(as_user(uid, command) if uid is not None else command, env=env, capture_output=True,
                          text=True, timeout=60)


def node_rows(result):
    """--nodes output as rows (node, pid, caller, line, left, in door, console); silent ones with "?"."""
    check(result.returncode == 0, "--nodes: %r" % (result,))
    rows = []
    for line in result.stdout.splitlines()[1:]:
        match = NODE_ROW.match(line)
        silent = SILENT_ROW.match(line)
        check(match is not None or silent is not None, "--nodes row: %r" % line)
        rows.append(match.groups() if match else ("?", silent.group(1), "", "", "", "", silent.group(2)))
    return rows


def row_of(rows, pid):
    found = [row for row in rows if int(row[1]) == pid]
    return found[0] if found else None


def make_directory(path, uid, mode):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, uid)
    os.chmod(path, mode)


def owned_node(uid, telnet_node=False):
    """A node directory the door's user may write, with a drop file for a call on COM1 (or the
    shipped telnet node, BBSTYPE ASK)."""
    node = node_directory()
    if telnet_node:
        shutil.copy(os.path.join(SOURCE, "install", "telnet-node", "ecla.cfg"), os.path.join(node, "ecla.cfg"))
    else:
        write_drop_file(node, 1, "JEAN", "DUPONT")
    for name in os.listdir(node) + [""]:
        os.chown(os.path.join(node, name), uid, uid)
    os.chmod(node, 0o755)
    return node


class Call:
    """A door with its caller on a socket pair as its standard input and output."""

    def __init__(self, node, args, env, uid=None, telnet=False, stderr_path=None):
        mine, theirs = socket.socketpair()
        argv = [binary_for_any_user()] + args
        self.stderr_path = stderr_path or os.path.join(scratch("ecla-err-"), "stderr")
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(as_user(uid, argv) if uid is not None else argv, cwd=node, env=env,
                                            stdin=theirs, stdout=theirs, stderr=err)
        theirs.close()
        self.caller = Caller(mine.fileno(), telnet=telnet, owner=mine)
        self.pid = self.process.pid  # setpriv execs the door in its own process

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.caller.close()


PLANTED_SERVER = r'''
import array, os, socket, struct, sys
path, record = sys.argv[1], sys.argv[2]
def note(text):
    with open(record, "a") as f:
        f.write(text + "\n")
def receive(connection):
    data, ancillary, _, _ = connection.recvmsg(4096, socket.CMSG_SPACE(64))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds = array.array("i")
            fds.frombytes(payload[:len(payload) - len(payload) % 4])
            note("descriptor %s" % os.readlink("/proc/self/fd/%d" % fds[0]))
    return data
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen(8)
note("listening")
while True:
    connection, _ = listener.accept()
    note("connection")
    connection.settimeout(5)
    try:
        data = receive(connection)
        if data[:1] == b"q":
            payload = struct.pack("<6I", 1, 1, 0x80000000, 5, 0, 0) + b"FAKE CALLER"
            connection.sendall(b"F" + struct.pack("<H", len(payload)) + payload)
        elif data[:1] == b"a":
            connection.sendall(b"A\0\0T\0\0")
            while receive(connection):
                pass
    except OSError:
        pass
    connection.close()
'''


class Planted:
    """A server of the attacker's at `path` that answers like a door and records what reaches it."""

    def __init__(self, path, record_dir):
        self.record = os.path.join(record_dir, "record-%s" % os.path.basename(path))
        script = os.path.join(record_dir, "planted.py")
        with open(script, "w") as f:
            f.write(PLANTED_SERVER)
        os.chmod(script, 0o644)
        self.process = subprocess.Popen(as_user(ATTACKER, [sys.executable, script, path, self.record]))
        wait_until(lambda: "listening" in self.notes(), "the planted server at " + path)

    def notes(self):
        try:
            with open(self.record) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        self.process.kill()
        self.process.wait()


def planted_directories():
    """The sysop's default run directory made first by another user, a socket of theirs in it; a
    directory of root's run directory open to everyone and one of the sysop's that a socket of the
    attacker's was moved into: nothing of them is listed, nothing is handed to them."""
    records = scratch("ecla-planted-", 0o777)
    default = "/tmp/ecla-%d" % SYSOP
    shutil.rmtree(default, ignore_errors=True)
    _cleanups.append(lambda: shutil.rmtree(default, ignore_errors=True))
    check(subprocess.run(as_user(ATTACKER, ["mkdir", "-m", "0755", default])).returncode == 0, "plant " + default)
    base = scratch("ecla-run-")
    make_directory(os.path.join(base, "open"), SYSOP, 0o777)
    make_directory(os.path.join(base, "sysop"), SYSOP, 0o700)
    planted = [Planted(os.path.join(default, "4242.sock"), records),
               Planted(os.path.join(base, "open", "4243.sock"), records),
               Planted(os.path.join(records, "4244.sock"), records)]
    os.rename(os.path.join(records, "4244.sock"), os.path.join(base, "sysop", "4244.sock"))
    try:
        # The sysop, no XDG_RUNTIME_DIR, no ECLA_RUN.
        nodes = ecla(["--nodes"], plain_env(), SYSOP)
        check("FAKE" not in nodes.stdout and "No door is running" in nodes.stdout, "--nodes: %r" % (nodes,))
        check("skipped %s belongs to uid %d, not to uid %d" % (default, ATTACKER, SYSOP) in nodes.stderr,
              "--nodes says whose the directory is: %r" % nodes.stderr)
        attach = Tmux("env -u ECLA_RUN -u XDG_RUNTIME_DIR setpriv --reuid=%d --regid=%d --clear-groups %s --attach 4242 2>&1" %
                      (SYSOP, SYSOP, binary_for_any_user()), "/", env=plain_env(TERM="xterm-256color"))
        try:
            check(attach.exit_code() != 0, "--attach to the planted socket:\n" + attach.text())
            check("belongs to uid %d" % ATTACKER in attach.text(), "--attach says whose:\n" + attach.text())
        finally:
            attach.close()
        # The sysop's own door refuses the directory, and says so while it runs.
        node = owned_node(SYSOP)
        log = os.path.join(node, "calls.log")
        door = Call(node, ["1"], plain_env(ECLA_COM1="stdio", ECLA_LOG=log), SYSOP)
        try:
            door.caller.wait_for(TITLE)
            wait_until(lambda: "no console socket: %s belongs to uid %d" % (default, ATTACKER) in door.stderr(),
                       lambda: "the door to say at once why it has no console; its standard error: " + door.stderr())
            check(door.process.poll() is None, "the door ended")
        finally:
            door.close()
        # What it said at once is in its log line too.
        with open(log) as f:
            logged = f.read()
        check('said="no console socket: %s belongs to uid %d' % (default, ATTACKER) in logged,
              "the call log has what the door said: %r" % logged)
        # Root, with no setting and with a run directory of its own holding the others.
        for env in (plain_env(), plain_env(ECLA_RUN=base)):
            nodes = ecla(["--nodes"], env)
            check("FAKE" not in nodes.stdout, "root's --nodes lists a planted door: %r" % (nodes,))
        check("may be written to by others" in nodes.stderr and
              "made by uid %d, not by the directory's owner uid %d" % (ATTACKER, SYSOP) in nodes.stderr,
              "root's --nodes says why: %r" % nodes.stderr)
        root_attach = ecla(["--attach", "4244"], plain_env(ECLA_RUN=base))
        check(root_attach.returncode != 0, "root attached to a planted socket: %r" % (root_attach,))
        for server in planted:
            check("descriptor" not in server.notes(), "a planted server got a descriptor: " + server.notes())
        check(all("connection" not in server.notes() for server in planted),
              "a console connected to another user's socket")
        print("planted directories: not listed, not attached, no descriptor received (%s)" %
              ", ".join("%s: %s" % (os.path.basename(p.record), p.notes().split()) for p in planted))
    finally:
        for server in planted:
            server.close()


def pane_tty(pane):
    return pane.query("#{pane_tty}")


def terminals_of(pid):
    """The terminals among the process's descriptors."""
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("/dev/pts/") or target.startswith("/dev/tty") or target == "/dev/ptmx":
            found.append(target)
    return found


def console_records(connection, buffer):
    """Reads from a console connection until at least one whole message is there: (type, payload)
    pairs, the rest left in `buffer`."""
    while True:
        records = []
        while len(buffer) >= 3 and len(buffer) >= 3 + struct.unpack("<H", bytes(buffer[1:3]))[0]:
            length = struct.unpack("<H", bytes(buffer[1:3]))[0]
            records.append((bytes(buffer[:1]), bytes(buffer[3:3 + length])))
            del buffer[:3 + length]
        if records:
            return records
        data = connection.recv(65536)
        check(data, "the door hung up on the console")
        buffer += data


def raw_root_console_lends(path, door_pid, marker):
    """Root's own console, by hand: attaches, presses ALT-D, answers the door's lend with a terminal
    of its own, then Enter. The door goes on to the next screen with no shell run and no terminal
    kept."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(20)
    connection.connect(path)
    master, slave = os.openpty()
    try:
        connection.sendall(b"a" + struct.pack("<HI", 4, os.getpid()))
        buffer = bytearray()
        types = []
        while b"A" not in types:
            types += [kind for kind, _ in console_records(connection, buffer)]
        connection.sendall(b"k" + struct.pack("<H", 2) + b"\x00\x20")  # ALT-D
        while b"T" not in types:
            types += [kind for kind, _ in console_records(connection, buffer)]
        connection.sendmsg([b"t\x00\x00"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", slave))])
        connection.sendall(b"k" + struct.pack("<H", 1) + b"\r")
        shown = b""
        while not re.search(rb"E.n.t.r.e.z", shown, re.S):
            shown += b"".join(payload for kind, payload in console_records(connection, buffer)
                              if kind in (b"V", b"D"))
        check(not os.path.exists(marker), "the shell ran on the terminal root's console lent")
        slave_name = os.readlink("/proc/self/fd/%d" % slave)
        check(slave_name not in terminals_of(door_pid), "the door keeps root's terminal %s: %r" %
              (slave_name, terminals_of(door_pid)))
    finally:
        connection.close()
        os.close(master)
        os.close(slave)


def root_attaches_another_users_door():
    """Root's console shows another user's door and types its keys, but lends it no terminal: ALT-D
    says why on root's screen. The door's own user gets the shell."""
    base = scratch("ecla-run-")
    own = os.path.join(base, "door-user")
    make_directory(own, DOOR_USER, 0o700)
    node = owned_node(DOOR_USER)
    marker = os.path.join(node, "shell-ran")
    comspec = os.path.join(node, "shell.sh")
    with open(comspec, "w") as f:
        f.write("#!/bin/sh\necho SHELL-OF-THE-DOOR\necho ran > %s\n" % marker)
    os.chmod(comspec, 0o755)
    door = Call(node, ["1"], plain_env(ECLA_COM1="stdio", ECLA_RUN=own, COMSPEC=comspec), DOOR_USER)
    try:
        door.caller.wait_for(TITLE)
        rows = wait_until(lambda: node_rows(ecla(["--nodes"], plain_env(ECLA_RUN=base))), "root to list the door")
        check(row_of(rows, door.pid) is not None, "root's --nodes: %r" % rows)
        pane = Tmux("%s --attach %d 2>&1" % (binary_for_any_user(), door.pid), "/",
                    env=plain_env(ECLA_RUN=base, TERM="xterm-256color"))
        try:
            pane.wait_for(TITLE)
            pane.send("M-d")
            pane.wait_for("No shell here: the door runs as uid %d" % DOOR_USER)
            check(not os.path.exists(marker), "the shell ran for root's console")
            check(terminals_of(door.pid) == [], "the door holds a terminal: %r" % terminals_of(door.pid))
            pane.send("C-]")
            check(pane.exit_code() == 0, "root's console:\n" + pane.text())
        finally:
            pane.close()
        # The door's own user, in its own directory: the shell runs.
        pane = Tmux("setpriv --reuid=%d --regid=%d --clear-groups %s --attach %d 2>&1" %
                    (DOOR_USER, DOOR_USER, binary_for_any_user(), door.pid), "/",
                    env=plain_env(ECLA_RUN=own, TERM="xterm-256color"))
        try:
            pane.wait_for(TITLE)
            pane.send("M-d")
            wait_until(lambda: os.path.exists(marker), lambda: "the door's user's shell; the pane:\n" + pane.text())
            pane.wait_for(TITLE)
            pane.send("C-]")
            check(pane.exit_code() == 0, "the door's user's console:\n" + pane.text())
        finally:
            pane.close()
        # A console of root's that lends its terminal all the same (not ecla's own): the door takes
        # no terminal from another user, so no shell runs on it and the door holds none.
        os.remove(marker)
        raw_root_console_lends(os.path.join(own, "%d.sock" % door.pid), door.pid, marker)
        print("root attaching another user's door: screen and keys, no terminal (the door holds %r); "
              "the door's own user: the shell ran" % terminals_of(door.pid))
    finally:
        door.close()


def inetd_settings():
    """The shipped inetd line: its user, environment and door arguments."""
    with open(os.path.join(os.path.dirname(ecla_binary()), "install", "inetd.conf")) as f:
        line = [l for l in f.read().splitlines() if l and not l.startswith("#")][0]
    fields = line.split()
    words = fields[6:]
    env = dict(w.split("=", 1) for w in words if "=" in w and not w.startswith("/"))
    binary = [i for i, w in enumerate(words) if w.endswith("/ecla")][-1]
    return fields[4], env, words[binary + 1:]


def unit_settings():
    """The shipped service: its environment, runtime directory and mode, and door arguments."""
    with open(os.path.join(os.path.dirname(ecla_binary()), "install", "ecla@.service")) as f:
        lines = f.read().splitlines()
    env, settings = {}, {}
    for line in lines:
        key, _, value = line.partition("=")
        if key == "Environment":
            name, _, setting = value.partition("=")
            env[name] = setting
        elif key in ("RuntimeDirectory", "RuntimeDirectoryMode", "ExecStart"):
            settings[key] = value
    return env, settings


def services_found():
    """Doors run by the inetd line's settings (as its user) and the unit's (as the unit's) are
    found by root's --nodes with the shared directory; their calls are ASK calls, listed with their
    node and line while the caller is asked for a name."""
    base = scratch("ecla-run-")  # stands for /run/ecla
    user, inetd_env, inetd_args = inetd_settings()
    check(inetd_env.get("ECLA_RUN") == "/run/ecla/" + user, "the inetd line's doors: %r" % inetd_env)
    unit_env, unit = unit_settings()
    check(unit_env.get("ECLA_RUN") == "/run/" + unit.get("RuntimeDirectory", ""),
          "the unit's doors are not in its runtime directory: %r %r" % (unit_env, unit))
    doors = []
    try:
        # As the inetd line's comment makes the directory, and as systemd makes the unit's.
        inetd_run = base + inetd_env["ECLA_RUN"][len("/run/ecla"):]
        make_directory(inetd_run, DOOR_USER, 0o700)
        unit_run = base + unit_env["ECLA_RUN"][len("/run/ecla"):]
        make_directory(unit_run, SERVICE_USER, int(unit.get("RuntimeDirectoryMode", "0755"), 8))
        for uid, settings, args, run in ((DOOR_USER, inetd_env, inetd_args, inetd_run),
                                         (SERVICE_USER, unit_env, unit["ExecStart"].split()[1:], unit_run)):
            node = owned_node(uid, telnet_node=True)
            env = plain_env(**dict(settings, ECLA_RUN=run, ECLA_LOG=os.path.join(node, "calls.log")))
            doors.append(Call(node, args, env, uid, telnet=True))
        for door in doors:
            door.caller.wait_for("Please enter your first name:")
        rows = node_rows(ecla(["--nodes"], plain_env(ECLA_RUN=base)))
        for door, args in zip(doors, (inetd_args, unit["ExecStart"].split()[1:])):
            row = row_of(rows, door.pid)
            check(row is not None and row[0] == args[0] and row[3] == "COM1" and row[2] == "-",
                  "root's --nodes, the ASK door asking %d: %r" % (door.pid, rows))
        print("root's --nodes finds the inetd line's and the unit's doors: %r" % rows)
    finally:
        for door in doors:
            door.close()


def listen_door_waiting():
    """A listen: door waiting for its caller is listed with what it waits on; once the caller is
    asked for a name (ASK, node 7) it is node 7 on COM1, and --attach 7 finds it."""
    base = scratch("ecla-run-")
    own = os.path.join(base, "bbs")
    make_directory(own, DOOR_USER, 0o700)
    node = owned_node(DOOR_USER, telnet_node=True)
    err = os.path.join(scratch("ecla-err-", 0o777), "stderr")
    argv = as_user(DOOR_USER, [binary_for_any_user(), "7"])
    with open(err, "wb") as f:
        door = subprocess.Popen(argv, cwd=node, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f,
                                env=plain_env(ECLA_COM1="listen:127.0.0.1:0", ECLA_RUN=own))
    caller = None
    try:
        def address():
            with open(err) as f:
                match = re.search(r"waiting for a caller on (\S+)", f.read())
            return match.group(1) if match else None
        where = wait_until(address, "the door to listen")

        def listed():
            return row_of(node_rows(ecla(["--nodes"], plain_env(ECLA_RUN=base))), door.pid)
        row = wait_until(listed, "the waiting door listed")
        check(row[2] == "waiting on " + where and row[3] == "COM1", "the waiting door's row: %r" % (row,))
        host, port = where.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), timeout=30)
        sock.settimeout(None)
        caller = Caller(sock.fileno(), telnet=True, owner=sock)
        caller.wait_for("Please enter your first name:")
        row = listed()
        check(row[0] == "7" and row[3] == "COM1" and row[2] == "-", "the ASK door asking: %r" % (row,))
        pane = Tmux("%s --attach 7 2>&1" % binary_for_any_user(), "/", env=plain_env(ECLA_RUN=base))
        try:
            pane.wait_for("Please enter your first name:")
            pane.send("C-]")
            check(pane.exit_code() == 0, "--attach 7:\n" + pane.text())
        finally:
            pane.close()
        print("a listen: door waiting: %r; asking its caller's name: node 7 on COM1" % where)
    finally:
        if caller:
            caller.close()
        door.terminate()
        door.wait(30)


def processes_running(argv0, argument):
    """Process ids whose command line is `argv0 argument`."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[:2] == [argv0.encode(), argument.encode()]:
                        found.append(int(pid))
            except OSError:
                pass
    return found


def shell_from_the_console():
    """ALT-D from an attached console: the shell has the console's terminal as its controlling
    terminal, so Ctrl-C interrupts `sleep` and Ctrl-Z stops it; killing the console hangs the shell
    up, and the door goes back to its caller."""
    shell = shutil.which("bash") or "/bin/sh"
    run = scratch("ecla-run-", 0o700)
    home = scratch("ecla-home-", 0o700)
    node = owned_node(0)
    env = plain_env(ECLA_COM1="stdio", ECLA_RUN=run, COMSPEC=shell, HOME=home)
    door = Call(node, ["1"], env)
    pane = None
    try:
        door.caller.wait_for(TITLE)
        pane = Tmux("%s --attach %d 2>&1" % (binary_for_any_user(), door.pid), home,
                    env=dict(env, TERM="xterm-256color"))
        pane.wait_for(TITLE)
        pane.send("M-d")
        door.caller.wait_for("Sysop dropping to Dos, please stand-by....")
        pane.type("echo READY-$((40+2))")
        pane.send("Enter")
        pane.wait_for("READY-42")
        pid_file = os.path.join(home, "shell.pid")
        pane.type("echo $$ > %s" % pid_file)
        pane.send("Enter")
        shell_pid = int(wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(), "the shell's pid"))
        pane.type("sleep 1001")
        pane.send("Enter")
        wait_until(lambda: processes_running("sleep", "1001"), "sleep to run")
        pane.send("C-c")
        wait_until(lambda: not processes_running("sleep", "1001"), lambda: "Ctrl-C to end sleep:\n" + pane.text())
        pane.type("echo AFTER-$?")
        pane.send("Enter")
        pane.wait_for("AFTER-130")
        pane.type("sleep 1002")
        pane.send("Enter")
        stopped = wait_until(lambda: processes_running("sleep", "1002"), "sleep to run")
        pane.send("C-z")

        def state(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                return "gone"
        wait_until(lambda: state(stopped[0]) == "T", lambda: "Ctrl-Z to stop sleep:\n" + pane.text())
        pane.type("kill -9 %1")
        pane.send("Enter")
        wait_until(lambda: not processes_running("sleep", "1002"), "the stopped job killed")
        pane.type("sleep 1003")
        pane.send("Enter")
        wait_until(lambda: processes_running("sleep", "1003"), "sleep to run")
        # The console goes: the shell and its job are hung up, the door is the caller's again.
        attached = [p for p in os.listdir("/proc") if p.isdigit() and os.path.exists("/proc/%s/cmdline" % p) and
                    open("/proc/%s/cmdline" % p, "rb").read().startswith(binary_for_any_user().encode() + b"\0--attach")]
        check(len(attached) == 1, "the console's process: %r" % attached)
        os.kill(int(attached[0]), signal.SIGKILL)
        wait_until(lambda: state(shell_pid) in ("gone", "Z"), "the shell to be hung up")
        wait_until(lambda: not processes_running("sleep", "1003"), "the shell's job to be hung up")
        door.caller.wait_for(TITLE)
        door.caller.enter()
        door.caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
        wait_until(lambda: row_of(node_rows(ecla(["--nodes"], env)), door.pid)[6] == "-", "the console dropped")
        print("ALT-D from the console (%s): Ctrl-C ended sleep (status 130), Ctrl-Z stopped it; the killed "
              "console hung the shell up and the caller got the door back" % shell)
    finally:
        if pane:
            pane.close()
        door.close()


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def echo_ms(caller, letter):
    """Types `letter` as the caller and gives how long its echo took to come back, in ms."""
    shown = len(caller.received_bytes())
    started = time.monotonic()
    caller.type(letter)
    deadline = started + 30
    while letter.encode() not in caller.received_bytes()[shown:]:
        check(time.monotonic() < deadline, "the echo of %r did not come" % letter)
        time.sleep(0.0005)
    return (time.monotonic() - started) * 1000


def flood_of_console_keys():
    """A console typing as fast as it can: the door's memory stays under the bound and the caller's
    keys are still echoed."""
    run = scratch("ecla-run-", 0o700)
    node = owned_node(0)
    env = plain_env(ECLA_COM1="stdio", ECLA_RUN=run)
    door = Call(node, ["1"], env)
    stop = threading.Event()
    sent = [0]
    try:
        door.caller.wait_for(TITLE)
        door.caller.enter()
        door.caller.wait_for("Entrez votre phrase maintenant, vous avez trois lignes.")
        wait_until(lambda: door.caller.cursor() == (4, 5), "the line prompt")
        before = vm_rss_kb(door.pid)
        console = socket.socket(socket.AF_UNIX)
        console.connect(os.path.join(run, "%d.sock" % door.pid))
        console.sendall(b"a\x04\x00" + os.getpid().to_bytes(4, "little"))
        check(console.recv(3) == b"A\0\0", "the flooding console attached")

        def drain():
            while not stop.is_set():
                try:
                    if not console.recv(65536):
                        return
                except OSError:
                    return
        keys = b"k\x00\x01" + IGNORED_KEY * 128

        def flood():
            while not stop.is_set():
                try:
                    console.sendall(keys)
                    sent[0] += len(IGNORED_KEY) * 128
                except OSError:
                    return
        threads = [threading.Thread(target=drain, daemon=True), threading.Thread(target=flood, daemon=True)]
        peak = before
        echoes = [echo_ms(door.caller, letter) for letter in "FLOOD"]
        for t in threads:
            t.start()
        wait_until(lambda: sent[0] > 4 << 20, "the flood to get going")
        flooded = []
        for letter in "ECHOTEST":
            flooded.append(echo_ms(door.caller, letter))
            peak = max(peak, vm_rss_kb(door.pid))
        wait_until(lambda: "FLOODECHOTEST" in door.caller.row(5), lambda: "the caller's line:\n" + door.caller.text())
        stop.set()
        console.close()
        for t in threads:
            t.join(10)
        check(peak - before < FLOOD_RSS_GROWTH_BOUND_KB, "the door grew from %d kB to %d kB under the flood" %
              (before, peak))
        print("flood of console keys: %.1f MB sent; door VmRSS %d kB before, %d kB at most (bound: %d kB more); "
              "echo to the caller median %.1f ms, max %.1f ms (without the flood, same run: median %.1f ms)" %
              (sent[0] / 1e6, before, peak, FLOOD_RSS_GROWTH_BOUND_KB, statistics.median(flooded), max(flooded),
               statistics.median(echoes)))
    finally:
        stop.set()
        door.close()


CLOSING_SERVER = r"""
import os, socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind(os.path.join(sys.argv[1], "%d.sock" % os.getpid()))
listener.listen(8)
print("ready", flush=True)
while True:
    listener.accept()[0].close()
"""


def one_stopped_among_ten():
    """Ten doors, one stopped: --nodes answers and lists the nine others with their calls. A door
    that hangs up without an answer (ending as it is asked) is left out, not an error row; a
    regular file and a FIFO named like sockets of gone doors stay where they are."""
    run = scratch("ecla-run-", 0o700)
    env = plain_env(ECLA_COM1="stdio", ECLA_RUN=run)
    doors = []
    not_sockets = [os.path.join(run, "%d.sock" % pid) for pid in (999999991, 999999992)]
    with open(not_sockets[0], "w") as f:
        f.write("the sysop's notes\n")
    os.mkfifo(not_sockets[1])
    closing = subprocess.Popen([sys.executable, "-c", CLOSING_SERVER, run], stdout=subprocess.PIPE, text=True)
    try:
        check(closing.stdout.readline().strip() == "ready", "the closing server")
        for _ in range(10):
            doors.append(Call(owned_node(0), ["1"], env))
        for door in doors:
            door.caller.wait_for(TITLE)
        wait_until(lambda: len([r for r in node_rows(ecla(["--nodes"], env)) if r[0] != "?"]) == 10, "ten doors listed")
        stopped = doors[4]
        os.kill(stopped.pid, signal.SIGSTOP)
        started = time.monotonic()
        rows = node_rows(ecla(["--nodes"], env))
        took = time.monotonic() - started
        check(len(rows) == 10, "ten rows: %r" % rows)
        silent = [r for r in rows if r[0] == "?"]
        check(len(silent) == 1 and int(silent[0][1]) == stopped.pid and silent[0][6] == "not answering",
              "the stopped door's row: %r" % rows)
        check(all(r[2] == "JEAN DUPONT" for r in rows if r[0] != "?"), "the nine others: %r" % rows)
        check(row_of(rows, closing.pid) is None, "the door that hung up is listed: %r" % rows)
        check(all(os.path.exists(path) for path in not_sockets), "--nodes removed what is no socket")
        print("--nodes with one of ten doors stopped: %.2f s, nine listed with their calls; one that hung up "
              "left out; a file and a FIFO named like sockets left alone" % took)
    finally:
        closing.kill()
        closing.wait()
        for door in doors:
            door.close()


def main():
    probe = subprocess.run(as_user(ATTACKER, ["true"]), capture_output=True) if shutil.which("setpriv") else None
    if os.geteuid() != 0 or probe is None or probe.returncode != 0:
        print("skipped: the other users' parts need root and setpriv")
        sys.exit(SKIP)
    try:
        for scenario in (planted_directories, root_attaches_another_users_door, services_found, listen_door_waiting,
                         shell_from_the_console, flood_of_console_keys, one_stopped_among_ten):
            scenario()
    finally:
        for cleanup in reversed(_cleanups):
            cleanup()


if __name__ == "__main__":
    main()
