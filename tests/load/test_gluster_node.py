"""One node directory on a network file system, as nodes on several machines share it: a GlusterFS
volume on a loopback brick, served by a glusterd this test starts with a working directory of its
own, mounted twice through FUSE, each mount a client with its own caches (the volume's and the
mount's default options). Doors split over the two mounts then
- save at once, 16 in a round, 3 rounds: every entry is once in both bulletins, in the same order,
  and both comment files name the same caller, whichever mount reads them;
- are killed at each rename of a save on one mount (before it and after it), and the next door's
  start on the other mount finds the four files agreeing, the save completed when it had begun;
- meet a stale handle (ESTALE, made once by the preloaded library) at the rename over a comment
  file and at the read of a record the other mount's door left, and save all the same;
- wait for the lock held through the other mount by a door stopped in its save with SIGSTOP: the
  wait ends at SIGTERM, and gives up after its 30 s bound; the holder, let go, then saves.
Everything the test started is stopped and unmounted at its end, failed or not. It needs root,
FUSE and a glusterd that can run here; without them it says which is missing and is skipped."""
import atexit
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, EXAMPLES, INTENT_RECORD, SLOW_IO, check,  # noqa: E402
                          finish, keys_to_save, read, saved_files, split_entries, start_door, wait_until,
                          write_drop_file)
from test_concurrent_saves import CONFIRMATION, Output  # noqa: E402

SKIP = 77
PREFIX = "ecla-gluster-"  # the test's scratch directory: its processes and mounts are found by it
GLUSTERD_PORT = 24007  # where glusterd's bricks and clients look for it
DOORS, ROUNDS = 16, 3
HOLDER_US = 200000  # per file call of the door stopped while it holds the lock
MESSAGE_FILES = COMMENT_FILES + BULLETIN_FILES


class Skipped(Exception):
    pass


def run(command, what, timeout=120):
    """Runs a setup command; a failure means the environment cannot run the volume: skipped."""
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Skipped("%s: %s" % (what, error))
    if result.returncode != 0:
        raise Skipped("%s: %s" % (what, (result.stderr or result.stdout).strip()))
    return result.stdout


def processes_naming(text):
    """The processes (other than this one) whose command line names `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(text.encode() in arg for arg in args):
            found.append((int(entry), args))
    return found


def mounts_under(prefix):
    with open("/proc/mounts") as f:
        return [line.split()[1] for line in f if line.split()[1].startswith(prefix)]


def stop_processes(pids):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % p) and not zombie(p) for p in pids):
            time.sleep(0.05)


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


def brick_sockets(processes):
    """The sockets bricks were told to listen on (glusterd puts them in the system's run directory)."""
    sockets = []
    for _, args in processes:
        for i, arg in enumerate(args[:-1]):
            if arg == b"-S":
                sockets.append(args[i + 1].decode())
    return sockets


def tear_down(scratch, run_dir_before):
    """Unmounts and stops everything started from `scratch` (a directory of this test's), and
    removes what glusterd left in the system's run directory."""
    for mount in mounts_under(scratch):
        if subprocess.run(["umount", mount], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", mount], capture_output=True)
    started = processes_naming(scratch)
    sockets = brick_sockets(started)
    stop_processes([pid for pid, _ in started])
    for path in sockets:
        if os.path.exists(path):
            os.remove(path)
    if run_dir_before is not None and os.path.isdir("/var/run/gluster"):
        for name in set(os.listdir("/var/run/gluster")) - run_dir_before:
            path = os.path.join("/var/run/gluster", name)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
    shutil.rmtree(scratch, ignore_errors=True)


def leftovers_of_killed_runs():
    """A run of this test killed before its end leaves its glusterd and mounts: they are stopped,
    once the run that made them is gone."""
    for name in os.listdir(tempfile.gettempdir()):
        scratch = os.path.join(tempfile.gettempdir(), name)
        if not name.startswith(PREFIX) or not os.path.isdir(scratch):
            continue
        try:
            owner = int(read(os.path.join(scratch, "owner")))
        except (OSError, ValueError):
            owner = None
        if owner is None or zombie(owner):
            try:
                run_dir_before = set(read(os.path.join(scratch, "run-dir-before")).decode().split("\n")) - {""}
            except OSError:
                run_dir_before = None
            tear_down(scratch, run_dir_before)


class Volume:
    """glusterd with a working directory of its own, one volume on a loopback brick, two mounts."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix=PREFIX)
        self.run_dir_before = set(os.listdir("/var/run/gluster")) if os.path.isdir("/var/run/gluster") else set()
        atexit.register(tear_down, self.scratch, self.run_dir_before)
        with open(self.path("owner"), "w") as f:
            f.write(str(os.getpid()))
        with open(self.path("run-dir-before"), "w") as f:
            f.write("\n".join(sorted(self.run_dir_before)))
        for sub in ("work", "run", "log", "brick", "m1", "m2", "doors"):
            os.mkdir(os.path.join(self.scratch, sub))
        self.socket = self.path("run", "glusterd.socket")
        self.name = "ecla%d" % os.getpid()
        self.host = socket.gethostname()
        self.addresses = []
        self.mounts = [os.path.join(self.scratch, "m1"), os.path.join(self.scratch, "m2")]

    def resolve_host(self):
        """glusterd takes no loopback name for a brick: the machine's own name, wherever it leads."""
        try:
            self.addresses = sorted(set(socket.gethostbyname_ex(self.host)[2]) - {"127.0.0.1"})
        except OSError as error:
            raise Skipped("this machine's name %r does not resolve (%s): glusterd needs it for the brick" % (
                self.host, error))

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def gluster(self, *args, what):
        return run(["gluster", "--mode=script", "--glusterd-sock=" + self.socket,
                    "--log-file=" + self.path("log", "cli.log")] + list(args), what)

    def start(self):
        volfile = self.path("glusterd.vol")
        with open(volfile, "w") as f:
            f.write("volume management\n    type mgmt/glusterd\n"
                    "    option working-directory %s\n    option run-directory %s\n"
                    "    option logging-directory %s\n    option glusterd-sockfile %s\n"
                    "    option transport-type socket\n    option transport.socket.listen-port %d\n"
                    "    option ping-timeout 0\n    option event-threads 1\nend-volume\n" %
                    (self.path("work"), self.path("run"), self.path("log"), self.socket, GLUSTERD_PORT))
        log = open(self.path("log", "glusterd.out"), "wb")
        self.glusterd = subprocess.Popen(["glusterd", "-N", "-f", volfile, "-p", self.path("run", "glusterd.pid"),
                                          "-l", self.path("log", "glusterd.log")], stdout=log, stderr=log)
        deadline = time.monotonic() + 60
        while True:
            if self.glusterd.poll() is not None:
                raise Skipped("glusterd cannot run here (exit %d): %s" % (
                    self.glusterd.returncode, self.log_tail("glusterd.log")))
            probe = subprocess.run(["gluster", "--mode=script", "--glusterd-sock=" + self.socket,
                                    "--log-file=" + self.path("log", "cli.log"), "volume", "list"],
                                   capture_output=True, text=True, timeout=60)
            if probe.returncode == 0:
                break
            if time.monotonic() > deadline:
                raise Skipped("glusterd did not answer within 60 s: %s" % self.log_tail("glusterd.log"))
            time.sleep(0.2)
        self.gluster("volume", "create", self.name, "%s:%s" % (self.host, self.path("brick", "b")), "force",
                     what="creating a volume on a loopback brick")
        # Only this machine's clients may mount it while it runs (through the loopback or the
        # host name's address); its file-system options stay the defaults.
        self.gluster("volume", "set", self.name, "auth.allow", ",".join(["127.0.0.1"] + self.addresses),
                     what="limiting the volume to this host")
        self.gluster("volume", "start", self.name, what="starting the volume")
        for mount, log_name in zip(self.mounts, ("m1.log", "m2.log")):
            run(["mount", "-t", "glusterfs", "-o", "log-file=" + self.path("log", log_name),
                 "%s:/%s" % (self.host, self.name), mount], "mounting the volume through FUSE", timeout=60)
        # A new mount reaches its brick a moment after it is made: each writes a file the other reads.
        for k, (mine, other) in enumerate((self.mounts, self.mounts[::-1])):
            wait_until(lambda: self.try_write(os.path.join(mine, "probe%d" % k)), "a file written through " + mine)
            wait_until(lambda: os.path.exists(os.path.join(other, "probe%d" % k)), "the file seen through " + other)
            os.remove(os.path.join(mine, "probe%d" % k))

    @staticmethod
    def try_write(path):
        try:
            with open(path, "wb") as f:
                f.write(b"probe")
            return True
        except OSError:
            return False

    def log_tail(self, name):
        try:
            return read(self.path("log", name)).decode("utf-8", "replace").strip().splitlines()[-3:]
        except OSError:
            return "(no log)"


def environment_missing():
    """Why the volume cannot run here, or None."""
    if os.geteuid() != 0:
        return "glusterd and FUSE mounts need root"
    for tool in ("glusterd", "gluster", "glusterfs", "mount.glusterfs"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool) and \
                not os.path.exists("/sbin/" + tool):
            return "%s is not installed (Debian's glusterfs-server and glusterfs-client)" % tool
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return "FUSE is not usable here: /dev/fuse: %s" % error.strerror
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", GLUSTERD_PORT))
        except OSError:
            return "port %d is taken: a glusterd already runs on this machine" % GLUSTERD_PORT
    return None


class Doors:
    """The doors of the test, each on one mount; any still running at the end is killed."""

    def __init__(self, volume):
        self.volume = volume
        self.running = []
        self.env = {"ECLA_RUN": volume.path("doors")}

    def start(self, mount, node, number, keys, env=None, stdout=subprocess.DEVNULL):
        full = dict(self.env)
        full.update(env or {})
        door = start_door(os.path.join(mount, node), number, keys, env=full, stdout=stdout)
        self.running.append(door)
        return door

    def kill_all(self):
        for door in self.running:
            if door.poll() is None:
                door.kill()
                door.wait()


def node_files(volume, node, where):
    """The message files as `where` reads them: "brick" for the server's own copy, or a mount;
    None while a mount's client still holds a file that another one replaced (ESTALE)."""
    base = volume.path("brick", "b", node) if where == "brick" else os.path.join(where, node)
    try:
        return {n: read(os.path.join(base, n)) if os.path.exists(os.path.join(base, n)) else None
                for n in MESSAGE_FILES}
    except OSError as error:
        if error.errno != errno.ESTALE or where == "brick":
            raise
        return None


def seen_alike(volume, node):
    """Both mounts come to read what the brick holds (each client's cached view lasts a moment)."""
    truth = node_files(volume, node, "brick")
    for mount in volume.mounts:
        wait_until(lambda: node_files(volume, node, mount) == truth, "%s to read what the brick holds" % mount)
    return truth


def new_node(volume, name):
    """A copy of the example node (bulletins enabled and empty) on the volume."""
    path = os.path.join(volume.mounts[0], name)
    os.mkdir(path)
    for entry in os.listdir(EXAMPLES):
        shutil.copy(os.path.join(EXAMPLES, entry), path)
    return name


def concurrent_saves(volume, doors):
    """DOORS doors, odd ones on the first mount and even ones on the second, confirm at the same
    moment, ROUNDS rounds. Gives the rounds' figures; checked after the last round."""
    node = new_node(volume, "together")
    figures = []
    previous = seen_alike(volume, node)
    for number in range(1, ROUNDS + 1):
        expected, processes = {}, []
        for k in range(1, DOORS + 1):
            first, last = "PORTE%d" % k, "TOUR%d" % number
            lines = ("Phrase de la porte %d" % k, "", "tour %d" % number)
            write_drop_file(os.path.join(volume.mounts[0], node), k, first, last)
            expected["%s %s" % (first, last)] = saved_files(first, last, lines)
        for k in range(1, DOORS + 1):
            lines = ("Phrase de la porte %d" % k, "", "tour %d" % number)
            keys = b"\r" + b"".join(s.encode("cp437") + b"\r" for s in lines)
            door = doors.start(volume.mounts[(k - 1) % 2], node, k, keys, stdout=subprocess.PIPE)
            processes.append((door, Output(door)))
        for k, (door, output) in enumerate(processes, 1):
            wait_until(lambda: output.has(CONFIRMATION) or door.poll() is not None, "door %d at the confirmation" % k,
                       timeout=120)
        ended = [None] * DOORS

        def await_end(i, door):
            door.wait()
            ended[i] = time.monotonic()

        waiters = [threading.Thread(target=await_end, args=(i, door)) for i, (door, _) in enumerate(processes)]
        sent = time.monotonic()
        for door, _ in processes:
            door.stdin.write(b"o\r")
            door.stdin.flush()
        for t in waiters:
            t.start()
        codes = []
        for door, _ in processes:
            codes.append(finish(door, timeout=180))
        for t in waiters:
            t.join()
        after = seen_alike(volume, node)
        callers = list(expected)
        row = {"round": number, "exits": [c for c, _ in codes], "errors": [e for c, e in codes if c != 0]}
        for name in BULLETIN_FILES:
            entries = {c: files[name] for c, files in expected.items()}
            row[name + " kept"] = sum(1 for c in callers if entries[c] in after[name])
            row[name + " old kept"] = after[name].startswith(previous[name])
            row[name + " order"] = split_entries(after[name][len(previous[name]):], entries)
        row["comments"] = [[c for c in callers if after[n] == expected[c][n]] for n in COMMENT_FILES]
        for mount in (0, 1):
            times = [ended[i] - sent for i in range(mount, DOORS, 2)]
            row["save s, mount %d" % (mount + 1)] = (sum(times) / len(times), max(times))
        figures.append(row)
        previous = after
    return figures


def check_concurrent(figures):
    for row in figures:
        what = "round %d of %d doors" % (row["round"], DOORS)
        check(row["exits"] == [0] * DOORS, "%s: exits %r: %r" % (what, row["exits"], row["errors"]))
        for name in BULLETIN_FILES:
            check(row[name + " old kept"], "%s: %s lost what it held before the round" % (what, name))
            check(row[name + " kept"] == DOORS, "%s: %s kept %d of %d entries" % (what, name, row[name + " kept"],
                                                                                   DOORS))
            order = row[name + " order"]
            check(order is not None and sorted(order) == sorted(set(order)) and len(order) == DOORS,
                  "%s: %s is not every entry once: %r" % (what, name, order))
        check(row["bltg.bbs order"] == row["blt.bbs order"], "%s: the bulletins' orders differ" % what)
        check(len(row["comments"][0]) == 1 and row["comments"] == [row["comments"][0]] * 2,
              "%s: the comment files name %r" % (what, row["comments"]))


def describe(figures):
    parts = []
    for row in figures:
        parts.append("round %d: %d/%d and %d/%d entries kept, save %.2f s (max %.2f) on mount 1, %.2f s (max %.2f) "
                     "on mount 2" % ((row["round"], row["bltg.bbs kept"], DOORS, row["blt.bbs kept"], DOORS) +
                                     row["save s, mount 1"] + row["save s, mount 2"]))
    return "; ".join(parts)


class Caller:
    """The callers of one node one after another, each with a phrase of their own."""

    def __init__(self, volume, node):
        self.volume, self.node, self.count = volume, node, 0

    def next(self, first="APPELANT"):
        self.count += 1
        last = "NUMERO%d" % self.count
        lines = ("Les mots %d" % self.count, "", "la fin %d" % self.count)
        write_drop_file(os.path.join(self.volume.mounts[0], self.node), 1, first, last)
        return "%s %s" % (first, last), lines, saved_files(first, last, lines)


def kills_at_renames(volume, doors):
    """A save killed at each rename on one mount, completed (or found not begun) by the next door's
    start on the other. Gives the number of kills and how many saves the next door completed."""
    node = new_node(volume, "killed")
    callers = Caller(volume, node)
    trace = volume.path("trace")
    entries, order = {}, []
    # A whole save on each mount, the first traced: where its renames are.
    lone = []
    for mount in volume.mounts:
        caller, lines, files = callers.next()
        entries[caller] = files
        env = {"LD_PRELOAD": SLOW_IO}
        if not lone:
            env["ECLA_SLOW_IO_TRACE"] = trace
        started = time.monotonic()
        code, err = finish(doors.start(mount, node, 1, keys_to_save(lines), env=env))
        check(code == 0, "a whole save through %s: exit %d: %s" % (mount, code, err))
        lone.append(time.monotonic() - started)
        order.append(caller)
    calls = read(trace).decode().splitlines()
    os.remove(trace)
    renames = [int(line.split()[0]) for line in calls if line.split()[1] == "rename"]
    # The record's, then each comment file's: the last three renames of the save.
    check(len(renames) >= 3, "a save made only %d renames: %r" % (len(renames), calls))
    completed = kills = 0
    # The kill before the record's rename goes last: the temporary it leaves would be removed by the
    # next save, one more file call before its renames.
    points = [(c, a) for c in renames[-3:] for a in (0, 1)]
    points = points[1:] + points[:1]
    for n, (call, after_it) in enumerate(points):
        killed_on, next_on = volume.mounts[n % 2], volume.mounts[1 - n % 2]
        what = "killed at rename %d (%s it) on %s" % (call, "after" if after_it else "before", killed_on)
        before = seen_alike(volume, node)
        caller, lines, files = callers.next()
        entries[caller] = files
        code, err = finish(doors.start(killed_on, node, 1, keys_to_save(lines),
                                       env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_KILL": str(call),
                                            "ECLA_SLOW_IO_KILL_AFTER": str(after_it), "ECLA_SLOW_IO_TRACE": trace}))
        check(code == -9, "%s: exit %d: %s" % (what, code, err))
        last = read(trace).decode().splitlines()[-1]
        os.remove(trace)
        check(last == "%d rename" % call, "%s: the door was killed at %r" % (what, last))
        kills += 1
        left = os.path.exists(volume.path("brick", "b", node, INTENT_RECORD))
        _, cancel_lines, _ = callers.next("SUIVANT")
        code, err = finish(doors.start(next_on, node, 1, b"\r\r\r\ra\r"))
        check(code == 0, "%s, the next door on %s: exit %d: %s" % (what, next_on, code, err))
        after = seen_alike(volume, node)
        check(not os.path.exists(volume.path("brick", "b", node, INTENT_RECORD)), "%s: the record outlived the next "
                                                                                  "door" % what)
        new = {n: files[n] if n in COMMENT_FILES else before[n] + files[n] for n in MESSAGE_FILES}
        state = "new" if after == new else "old" if after == before else None
        check(state is not None, "%s: the four files disagree after the next door: %r" % (what, after))
        check(state == ("new" if left else "old"), "%s: a record %s left, and the files are %s" % (
            what, "was" if left else "was not", state))
        if state == "new":
            order.append(caller)
            completed += left
        for name in BULLETIN_FILES:
            got = split_entries(after[name], {c: f[name] for c, f in entries.items()})
            check(got == order, "%s: %s lists %r, not %r" % (what, name, got, order))
    check(completed == kills - 1, "%d of %d kills left a save for the next door to complete, not all but the one "
                                  "before the record's rename" % (completed, kills))
    return kills, completed, lone


def stale_handles(volume, doors):
    """A network client answers ESTALE for a name another machine replaced: a rename over a comment
    file that gives it once is made again, and so is the read of a record a door on the other mount
    left."""
    node = new_node(volume, "stale")
    callers = Caller(volume, node)
    before = seen_alike(volume, node)
    caller, lines, files = callers.next()
    code, err = finish(doors.start(volume.mounts[0], node, 1, keys_to_save(lines),
                                   env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_ESTALE_RENAME": "commentg.bbs"}))
    check(code == 0, "a stale handle at the rename over commentg.bbs: exit %d: %s" % (code, err))
    after = seen_alike(volume, node)
    new = {n: files[n] if n in COMMENT_FILES else before[n] + files[n] for n in MESSAGE_FILES}
    check(after == new, "a stale handle at the rename over commentg.bbs: %r" % after)
    # A save killed after its record's rename, before any file changed (a traced save says where
    # that is); the next door's first open of the record is a stale handle.
    trace = volume.path("stale.trace")
    caller, lines, files = callers.next()
    code, err = finish(doors.start(volume.mounts[0], node, 1, keys_to_save(lines),
                                   env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_TRACE": trace}))
    renames = [int(line.split()[0]) for line in read(trace).decode().splitlines() if line.endswith(" rename")]
    os.remove(trace)
    check(code == 0 and len(renames) >= 3, "a traced save: exit %d: %s" % (code, err))
    before = seen_alike(volume, node)
    caller, lines, files = callers.next()
    code, err = finish(doors.start(volume.mounts[0], node, 1, keys_to_save(lines),
                                   env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_KILL": str(renames[-3]),
                                        "ECLA_SLOW_IO_KILL_AFTER": "1"}))
    check(code == -9 and os.path.exists(volume.path("brick", "b", node, INTENT_RECORD)),
          "killed after its record's rename: exit %d, record %s" % (
              code, os.path.exists(volume.path("brick", "b", node, INTENT_RECORD))))
    callers.next("SUIVANT")
    code, err = finish(doors.start(volume.mounts[1], node, 1, b"\r\r\r\ra\r",
                                   env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_ESTALE_OPEN": INTENT_RECORD}))
    check(code == 0, "a stale handle at the record's read: exit %d: %s" % (code, err))
    after = seen_alike(volume, node)
    new = {n: files[n] if n in COMMENT_FILES else before[n] + files[n] for n in MESSAGE_FILES}
    check(after == new and not os.path.exists(volume.path("brick", "b", node, INTENT_RECORD)),
          "a stale handle at the record's read: the save was not completed: %r" % after)


def held_lock(volume, doors):
    """A door holds the save's lock through the first mount, stopped in its save with SIGSTOP;
    doors on the second mount wait for it: one ends at SIGTERM, one gives up after its bound. The
    holder, let go, then saves. Gives how long each wait took."""
    node = new_node(volume, "held")
    callers = Caller(volume, node)
    before = seen_alike(volume, node)
    holder_trace, waiter_trace = volume.path("holder.trace"), volume.path("waiter.trace")
    _, lines, held_files = callers.next("DETENTEUR")
    holder = doors.start(volume.mounts[0], node, 1, keys_to_save(lines),
                         env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_US": str(HOLDER_US),
                              "ECLA_SLOW_IO_TRACE": holder_trace})
    # Its first open for writing is the lock file's at its start (the door checks it can lock the
    # directory), the next the lock file's at its save, the third its record's: by then it holds the
    # lock.
    wait_until(lambda: holder.poll() is not None or (os.path.exists(holder_trace) and
                                                       read(holder_trace).count(b" open") >= 3),
               "the holder in its save", timeout=60)
    if holder.poll() is not None:
        raise AssertionError("the holder ended before it was stopped: %r" % holder.stderr.read())
    holder.send_signal(signal.SIGSTOP)
    took = {}
    try:
        for how in ("SIGTERM", "bound"):
            _, wait_lines, _ = callers.next("ATTENTE")
            if os.path.exists(waiter_trace):
                os.remove(waiter_trace)
            log = volume.path("waiter.log")
            started = time.monotonic()
            waiter = doors.start(volume.mounts[1], node, 1, keys_to_save(wait_lines),
                                 env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_TRACE": waiter_trace, "ECLA_LOG": log})
            wait_until(lambda: waiter.poll() is not None or (os.path.exists(waiter_trace) and
                                                               read(waiter_trace).count(b" open") >= 2),
                       "the door at the lock", timeout=60)
            if how == "SIGTERM":
                if waiter.poll() is not None:
                    raise AssertionError("the door did not wait for the lock: exit %d: %r" % (
                        waiter.returncode, waiter.stderr.read()))
                sent = time.monotonic()
                waiter.send_signal(signal.SIGTERM)
                code, err = finish(waiter, timeout=60)
                took[how] = time.monotonic() - sent
                check(code == 0, "SIGTERM at the held lock: exit %d: %s" % (code, err))
                check(took[how] < 10, "SIGTERM at the held lock: the door ended %.1f s later" % took[how])
                check('end="terminated"' in read(log).decode("cp437"), "SIGTERM at the held lock: the call log says "
                                                                       "%r" % read(log))
            else:
                code, err = finish(waiter, timeout=120)
                took[how] = time.monotonic() - started
                check(code == 5 and "held by another program for 30 s" in err and node in err,
                      "the lock held from the other mount: exit %d: %s" % (code, err))
                check(took[how] >= 30, "the door gave up after %.1f s, before its 30 s bound" % took[how])
            os.remove(log)
            check(node_files(volume, node, "brick") == before, "%s at the held lock: the files changed" % how)
    finally:
        holder.send_signal(signal.SIGCONT)
    code, err = finish(holder, timeout=120)
    check(code == 0, "the holder, let go: exit %d: %s" % (code, err))
    after = seen_alike(volume, node)
    check(after == {n: held_files[n] if n in COMMENT_FILES else before[n] + held_files[n] for n in MESSAGE_FILES},
          "the holder's save, let go: %r" % after)
    return took


def main():
    check(SLOW_IO and os.path.exists(SLOW_IO), "ECLA_SLOW_IO names no preload library: %r" % SLOW_IO)
    if os.geteuid() == 0:
        leftovers_of_killed_runs()  # whose glusterd would hold the port
    why = environment_missing()
    if why is not None:
        print("skipped: %s" % why)
        sys.exit(SKIP)
    # A termination (ctest's time-out) still stops what the test started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by SIGTERM"))
    volume = Volume()
    doors = Doors(volume)
    start = time.monotonic()
    try:
        try:
            volume.resolve_host()
            volume.start()
        except Skipped as reason:
            print("skipped: %s" % reason)
            sys.exit(SKIP)
        figures = concurrent_saves(volume, doors)
        print("%d doors over two mounts saving at once: %s" % (DOORS, describe(figures)))
        check_concurrent(figures)
        kills, completed, lone = kills_at_renames(volume, doors)
        stale_handles(volume, doors)
        took = held_lock(volume, doors)
    finally:
        doors.kill_all()
        tear_down(volume.scratch, volume.run_dir_before)
    check(not mounts_under(volume.scratch) and not processes_naming(volume.scratch), "something outlived the test")
    print("ok: %d rounds of %d doors over two mounts of one GlusterFS volume, every entry kept once in both bulletins "
          "in one order; %d kills at a save's renames, %d saves completed by the next door on the other mount; a "
          "stale handle at a rename and at a record's read each tried again; a "
          "whole call with a lone save %.2f s on mount 1, %.2f s on mount 2; a lock held on one mount: SIGTERM ended "
          "the wait on the other %.2f s later, the wait gave up after %.1f s; %.1f s" % (
              ROUNDS, DOORS, kills, completed, lone[0], lone[1], took["SIGTERM"], took["bound"],
              time.monotonic() - start))

if __name__ == "__main__":
    main()
