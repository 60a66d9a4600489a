"""Shared pieces of the load and fault tests: node directories with callers of their own, the door
run on a pipe with its keys typed ahead, what the message files must hold, and the door's CPU and
memory as the kernel counts them."""
import os
import atexit
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_support import CRLF, EXAMPLES, check, ecla_binary, read, wait_until  # noqa: E402,F401

SLOW_IO = os.environ.get("ECLA_SLOW_IO", "")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


_scratch = []
atexit.register(lambda: [shutil.rmtree(path, ignore_errors=True) for path in _scratch])


def node_directory(parent=None):
    """A copy of the example node (bulletins enabled and empty) in a new directory under `parent`,
    removed when the test ends."""
    path = tempfile.mkdtemp(prefix="ecla-load-", dir=parent)
    _scratch.append(path)
    for name in os.listdir(EXAMPLES):
        shutil.copy(os.path.join(EXAMPLES, name), path)
    return path


def write_drop_file(node, number, first, last):
    """DORINFO<number>.DEF for a remote call on COM1 by `first` `last`."""
    lines = read(os.path.join(EXAMPLES, "DORINFO1.DEF")).split(CRLF)
    lines[6], lines[7] = first.encode("cp437"), last.encode("cp437")
    with open(os.path.join(node, "DORINFO%d.DEF" % number), "wb") as f:
        f.write(CRLF.join(lines))


def phrase_rows(first_indent, lines):
    """The phrase rows of a message file, after the rule for the middle line."""
    l1, l2, l3 = (s.encode("cp437") for s in lines)
    rows = b""
    if l1:
        rows += first_indent + l1 + CRLF
    if l2 or (l1 and l3):
        rows += b"   " + l2 + CRLF
    if l3:
        rows += b"   " + l3 + CRLF
    return rows


def saved_files(first, last, lines):
    """What one save by `first` `last` of `lines` writes: the two comment files whole, and the
    entry it appends to each bulletin."""
    name = ("%s %s" % (first, last)).encode("cp437")
    return {
        "commentg.bbs": (CRLF + b"\x1b[1;34m" + name + b"\x1b[33m Lors de son dernier appel a dit:" + CRLF + CRLF +
                         phrase_rows(b"  \x1b[33m ", lines) + CRLF + b"\x1b[37mQu'avez-vous de mieux \x85 dire??" +
                         CRLF + CRLF + CRLF + b"\x1b[0;32mECLA.EXE\x1b[37m Version 1.1 Par: XQ" + CRLF),
        "comment.bbs": (CRLF + name + b" Lors de son dernier appel a dit:" + CRLF + CRLF + phrase_rows(b"   ", lines) +
                        CRLF + b"Qu'avez-vous de mieux \x85 dire??" + CRLF + CRLF + CRLF +
                        b"ECLA.EXE Version 1.1 Par: XQ" + CRLF),
        "bltg.bbs": (CRLF + phrase_rows(b"  \x1b[1;31m ", lines) + CRLF + b"\x1b[1;34m               - " + name +
                     b"\x1b[0;36m" + CRLF + CRLF + CRLF),
        "blt.bbs": CRLF + phrase_rows(b"   ", lines) + CRLF + b"               - " + name + CRLF + CRLF + CRLF,
    }


COMMENT_FILES = ("commentg.bbs", "comment.bbs")
LOCK_FILE = "ecla.lck"  # the save's lock file, which stays in the node directory
INTENT_RECORD = "ecla.jnl"  # a save's intent record, there only while the save runs or after a crash
BULLETIN_FILES = ("bltg.bbs", "blt.bbs")
MESSAGE_FILES = COMMENT_FILES + BULLETIN_FILES


def keys_to_save(lines):
    """Everything a caller types from the title screen to the end of a saved call."""
    return b"\r" + b"".join(s.encode("cp437") + b"\r" for s in lines) + b"o\r"


def door_env(extra=None):
    env = dict(os.environ)
    env.update({"ECLA_COM1": "stdio", "ECLA_SCREEN": "none"})
    env.pop("LD_PRELOAD", None)
    env.update(extra or {})
    return env


def standard_error_file():
    """A regular file for the door's standard error, as a board's log: with the caller on standard
    I/O, a pipe there would be the caller's to read, and the door would leave its lines in the
    call log only. Gives the file the door writes to and one that reads it from the start."""
    fd, path = tempfile.mkstemp(prefix="ecla-load-stderr-")
    os.close(fd)
    writer, reader = open(path, "ab"), open(path, "rb")
    os.unlink(path)
    return writer, reader


def start_door(node, number, keys=b"", env=None, stdout=subprocess.DEVNULL):
    """The door for the caller of DORINFO<number>.DEF, the caller on a pipe as its standard input
    and `keys` typed ahead; the pipe stays open, so the call lasts until the door ends it. Its
    standard error is read through `process.stderr`."""
    writer, reader = standard_error_file()
    process = subprocess.Popen([ecla_binary(), str(number)], cwd=node, env=door_env(env), stdin=subprocess.PIPE,
                               stdout=stdout, stderr=writer)
    writer.close()
    process.stderr = reader
    if keys:
        process.stdin.write(keys)
        process.stdin.flush()
    return process


def finish(process, timeout=60):
    """Waits for the door, its standard input left open (closing it would hang up); gives its exit
    code (negative for a signal) and its standard error."""
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError("the door did not end within %d s; its standard error:\n%s" %
                             (timeout, process.stderr.read().decode("utf-8", "replace")))
    err = process.stderr.read().decode("utf-8", "replace")
    process.stdin.close()
    process.stderr.close()
    return process.returncode, err


def temporary_files(node):
    """Files in the node directory that are neither the example's, a message file nor the lock file."""
    known = set(os.listdir(EXAMPLES)) | set(MESSAGE_FILES) | {LOCK_FILE}
    return sorted(n for n in os.listdir(node) if n not in known and not re.match(r"DORINFO\d+\.DEF$", n))


def split_entries(data, entries):
    """`data` cut into the whole entries of `entries` (bytes by caller); None when it is not made
    of whole entries only. Gives the callers in file order."""
    order = []
    by_length = sorted(entries.items(), key=lambda item: -len(item[1]))
    at = 0
    while at < len(data):
        for caller, entry in by_length:
            if data.startswith(entry, at):
                order.append(caller)
                at += len(entry)
                break
        else:
            return None
    return order


def cpu_seconds(pid):
    """User and system CPU time of a running process."""
    fields = read("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def peak_memory(pid):
    """The peak resident set of a running process, in bytes."""
    match = re.search(rb"VmHWM:\s+(\d+) kB", read("/proc/%d/status" % pid))
    return int(match.group(1)) * 1024


def running(pid):
    """True while the process runs (not yet ended, or ended but not yet reaped)."""
    try:
        return read("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def reap(process, timeout=30):
    """Waits for `process` to end; gives its exit code, CPU seconds and peak resident set in bytes."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return process.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024
        check(time.monotonic() < deadline, "the process did not end within %d s" % timeout)
        time.sleep(0.05)


def ended_within(process, seconds):
    """True when `process` ends within `seconds`."""
    try:
        process.wait(seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def elapsed(since):
    return time.monotonic() - since
