"""A node directory shared by group (mode 2775) with another user in the group, who plants links,
temporary names and an intent record of their own; the door follows only its own user's and
root's links, removes nothing of theirs and still saves; run as root and as an ordinary user. Then
the save's lock: held by another process, the door's wait ends at SIGTERM through the exit chain,
long before the holder lets go; and a flock on the directory by the other user holds no save.
Acting as other users needs root (setpriv); without it the test says so and is skipped."""
import atexit
import fcntl
import functools
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, CRLF, EXAMPLES, INTENT_RECORD, LOCK_FILE, SLOW_IO,  # noqa: E402
                          check, ecla_binary, finish, keys_to_save, node_directory, read, saved_files,
                          standard_error_file, start_door,
                          wait_until, write_drop_file)

SKIP = 77
ATTACKER = 4242  # another user of the board's group; setpriv needs no entry for them
DOOR_USER = 4343  # the door's user when it does not run as root
GROUP = 4200  # the group the node directory is shared with
PHRASE = ("Des mots", "", "pour la suite")
OLD = ("Les anciens mots", "", "")
VICTIM = b"the door's user's own file\n"


def scratch(prefix):
    """A new directory, removed when the test ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, True)
    return path


@functools.lru_cache(maxsize=None)
def binary_for_any_user():
    """The door copied where every user may run it: the build tree may sit under a private directory."""
    place = scratch("ecla-bin-")
    os.chmod(place, 0o755)
    return shutil.copy(ecla_binary(), os.path.join(place, "ecla"))


def as_user(uid, command, **kwargs):
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % GROUP, "--clear-groups"] + command,
                          capture_output=True, **kwargs)


def plant(command):
    result = as_user(ATTACKER, command)
    check(result.returncode == 0, "the other user's %r: %s" % (command, result.stderr))


def shared_node(owner=0):
    """A node directory shared by group, with OLD saved by ANCIEN APPELANT, owned by `owner`; and a
    file of the door's user outside it, which the other user would like overwritten."""
    node = node_directory()
    old = saved_files("ANCIEN", "APPELANT", OLD)
    for name in COMMENT_FILES + BULLETIN_FILES:
        with open(os.path.join(node, name), "wb") as f:
            f.write(old[name])
    write_drop_file(node, 1, "JEAN", "DUPONT")
    for name in os.listdir(node) + [""]:
        os.chown(os.path.join(node, name), owner, GROUP)
    os.chmod(node, 0o2775)
    home = scratch("ecla-home-")
    victim = os.path.join(home, "authorized_keys")
    with open(victim, "wb") as f:
        f.write(VICTIM)
    os.chown(home, owner, owner)
    os.chown(victim, owner, owner)
    os.chmod(home, 0o755)
    return node, old, victim


def state(node):
    return {name: read(os.path.join(node, name)) if os.path.lexists(os.path.join(node, name)) else None
            for name in COMMENT_FILES + BULLETIN_FILES}


def save(node, env=None, user=None):
    """A call by JEAN DUPONT that saves PHRASE, the door run as root or as `user`."""
    env = dict(env or {})
    if user is None:
        door = start_door(node, 1, keys_to_save(PHRASE), env=env)
    else:
        run = scratch("ecla-run-")
        os.chown(run, user, GROUP)
        env.update({"ECLA_COM1": "stdio", "ECLA_SCREEN": "none", "ECLA_RUN": run})
        writer, reader = standard_error_file()
        door = subprocess.Popen(["setpriv", "--reuid=%d" % user, "--regid=%d" % GROUP, "--clear-groups",
                                 binary_for_any_user(), "1"], cwd=node, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=writer, env=dict(os.environ, **env))
        writer.close()
        door.stderr = reader
        door.stdin.write(keys_to_save(PHRASE))
        door.stdin.flush()
    return finish(door)


def record_bytes(rewrites, appends):
    """An intent record in the door's layout: mark, body length, CRC-32, the changes."""
    def text(b):
        return struct.pack("<I", len(b)) + b
    body = b"".join(b"R" + text(n) + text(t) for n, t in rewrites)
    body += b"".join(b"A" + text(n) + struct.pack("<q", size) + text(e) for n, size, e in appends)
    return b"ECLAINT1" + struct.pack("<II", len(body), zlib.crc32(body)) + body


# What the other user plants, and what the save must then leave: (name, plant(node, victim) giving
# the files of theirs that must stay, expected exit, words on standard error,
# check(what, after, old, new, victim, node, planted)).
def link_comment(node, victim):
    os.remove(os.path.join(node, "commentg.bbs"))
    plant(["ln", "-s", victim, os.path.join(node, "commentg.bbs")])


def link_bulletin(node, victim):
    os.remove(os.path.join(node, "bltg.bbs"))
    plant(["ln", "-s", victim, os.path.join(node, "bltg.bbs")])


def link_log(node, victim):
    plant(["ln", "-s", victim, os.path.join(node, "ecla.log")])


def planted_temporaries(node, victim):
    names = ["commentg.bbs.tmp%06d" % (os.getpid() + k) for k in range(200)]  # the names of an older pattern
    names += ["%s.tmp%d.%s" % (f, 4194300 + k, "AbCd%02d" % k) for f in COMMENT_FILES for k in range(20)]
    names += [INTENT_RECORD + ".tmp4194301.XyZw12"]
    plant(["sh", "-c", 'cd "$0" && touch "$@"', node] + names)
    return names  # all of them must stay


def planted_record(node, victim):
    record = record_bytes([(b"comment.bbs", b"pwned\r\n")], [(b"blt.bbs", 0, b"pwned\r\n")])
    result = as_user(ATTACKER, ["sh", "-c", 'umask 022 && cat > "$0"', os.path.join(node, INTENT_RECORD)],
                     input=record)
    check(result.returncode == 0, "planting the record: %s" % result.stderr)


def sysops_link(node, victim):
    shared = os.path.join(os.path.dirname(victim), "commentg.bbs")
    os.rename(os.path.join(node, "commentg.bbs"), shared)
    os.symlink(shared, os.path.join(node, "commentg.bbs"))
    owner = os.stat(os.path.dirname(victim)).st_uid
    os.lchown(os.path.join(node, "commentg.bbs"), owner, owner)
    os.chown(shared, owner, owner)


def fifo_as_comment(node, victim):
    os.remove(os.path.join(node, "commentg.bbs"))
    plant(["mkfifo", "-m", "0666", os.path.join(node, "commentg.bbs")])


def others_file_as_comment(node, victim):
    os.remove(os.path.join(node, "commentg.bbs"))
    result = as_user(ATTACKER, ["sh", "-c", 'umask 0 && echo THEIRS > "$0"', os.path.join(node, "commentg.bbs")])
    check(result.returncode == 0, "planting the file: %s" % result.stderr)


def the_doors_own(what, node):
    """commentg.bbs is a regular file of the door's user (the node directory's owner here), 0644."""
    st = os.lstat(os.path.join(node, "commentg.bbs"))
    check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644 and st.st_uid == os.stat(node).st_uid,
          "%s: commentg.bbs is mode %o of user %d" % (what, st.st_mode, st.st_uid))


def victim_untouched(what, victim):
    check(read(victim) == VICTIM, "%s: the other user's target was written: %r" % (what, read(victim)))


ATTACKS = (
    ("link_as_colour_comment", link_comment, 5, "commentg.bbs is a link of user %d, not followed" % ATTACKER,
     lambda what, after, old, new, victim, node, planted: (
         victim_untouched(what, victim),
         check(after["comment.bbs"] == old["comment.bbs"] and after["bltg.bbs"] == old["bltg.bbs"] and
               after["blt.bbs"] == old["blt.bbs"], "%s: files past the refused one changed" % what))),
    ("link_as_colour_bulletin", link_bulletin, 0, "bltg.bbs is a link of user %d, not followed" % ATTACKER,
     lambda what, after, old, new, victim, node, planted: (
         victim_untouched(what, victim),
         check(after["commentg.bbs"] == new["commentg.bbs"] and after["comment.bbs"] == new["comment.bbs"],
               "%s: the comment files were not saved" % what),
         check(after["blt.bbs"] == old["blt.bbs"], "%s: blt.bbs got an entry bltg.bbs did not" % what))),
    ("link_as_call_log", link_log, 0, "ecla.log is a link of user %d, not followed" % ATTACKER,
     lambda what, after, old, new, victim, node, planted: (
         victim_untouched(what, victim),
         check(after == {n: old[n] + new[n] if n in BULLETIN_FILES else new[n] for n in new},
               "%s: not saved" % what))),
    ("planted_temporary_names", planted_temporaries, 0, "",
     lambda what, after, old, new, victim, node, planted: (
         check(after == {n: old[n] + new[n] if n in BULLETIN_FILES else new[n] for n in new},
               "%s: not saved" % what),
         check(all(os.stat(os.path.join(node, n)).st_uid == ATTACKER for n in planted),
               "%s: the other user's files were removed" % what))),
    ("planted_intent_record", planted_record, 0, "",
     lambda what, after, old, new, victim, node, planted: (
         check(after == {n: old[n] + new[n] if n in BULLETIN_FILES else new[n] for n in new},
               "%s: the other user's record was completed: %r" % (what, after)),)),
    # A group member's FIFO, or file that anyone may write, in a comment file's place: replaced by a
    # file of the door's own, nothing of theirs kept.
    ("fifo_as_colour_comment", fifo_as_comment, 0, "commentg.bbs is a FIFO of user %d: replaced" % ATTACKER,
     lambda what, after, old, new, victim, node, planted: (
         the_doors_own(what, node),
         check(after == saved(old, new), "%s: not saved" % what))),
    ("others_file_as_colour_comment", others_file_as_comment, 0,
     "commentg.bbs is a file of user %d: replaced" % ATTACKER,
     lambda what, after, old, new, victim, node, planted: (
         the_doors_own(what, node),
         check(after == saved(old, new), "%s: not saved" % what))),
    ("sysops_own_link", sysops_link, 0, "",
     lambda what, after, old, new, victim, node, planted: (
         victim_untouched(what, victim),
         check(read(os.path.join(os.path.dirname(victim), "commentg.bbs")) == new["commentg.bbs"],
               "%s: the sysop's link was not followed" % what))),
)


def attacks(door_user):
    report = []
    for name, how, code_wanted, said, after_check in ATTACKS:
        what = "%s (door as %s)" % (name, "root" if door_user is None else "user %d" % door_user)
        node, old, victim = shared_node(owner=door_user or 0)
        new = saved_files("JEAN", "DUPONT", PHRASE)
        planted = how(node, victim)
        log = os.path.join(node, "ecla.log")
        code, err = save(node, env={"ECLA_LOG": log}, user=door_user)
        check(code == code_wanted, "%s: exit %d, not %d: %s" % (what, code, code_wanted, err))
        check(said in err, "%s: standard error says nothing of %r: %s" % (what, said, err))
        after_check(what, state(node), old, new, victim, node, planted)
        report.append("%s exit %d" % (name, code))
    return "door as %s: %s" % ("root" if door_user is None else "user %d" % door_user, ", ".join(report))


def lock_holder(node):
    """This process holds the save's lock as another program would: a POSIX record lock."""
    fd = os.open(os.path.join(node, LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    return fd


def sigterm_while_waiting():
    node, old, _ = shared_node()
    holder = lock_holder(node)
    trace = node + ".trace"
    log = os.path.join(node, "ecla.log")
    try:
        # The door's first open of a file for writing is the lock file's: it waits for the lock then.
        door = start_door(node, 1, keys_to_save(PHRASE),
                          env={"LD_PRELOAD": SLOW_IO, "ECLA_SLOW_IO_TRACE": trace, "ECLA_LOG": log})
        wait_until(lambda: (os.path.exists(trace) and b" open" in read(trace)) or door.poll() is not None,
                   "the door at the lock")
        if door.poll() is not None:
            raise AssertionError("the door ended before the lock: %s" % door.stderr.read())
        sent = time.monotonic()
        door.send_signal(signal.SIGTERM)
        code, err = finish(door, timeout=25)
        took = time.monotonic() - sent
    finally:
        os.close(holder)
        if os.path.exists(trace):
            os.remove(trace)
    check(code == 0, "SIGTERM at the lock: exit %d: %s" % (code, err))
    check(took < 10, "SIGTERM at the lock: the door ended %.1f s later" % took)
    check(state(node) == old, "SIGTERM at the lock: the files changed")
    line = read(log).decode("cp437")
    check('end="terminated"' in line, "SIGTERM at the lock: the call log says %r" % line)
    return took


def flock_by_another_user():
    node, old, _ = shared_node()
    held = tempfile.mktemp(prefix="ecla-flock-held-")
    holder = subprocess.Popen(["setpriv", "--reuid=%d" % ATTACKER, "--regid=%d" % GROUP, "--clear-groups",
                               "flock", node, "sh", "-c", 'touch "$0" && exec sleep 120', held],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: os.path.exists(held) or holder.poll() is not None, "the other user's flock")
        check(holder.poll() is None, "flock by another user: the flock did not hold")
        code, err = save(node)
    finally:
        os.killpg(holder.pid, signal.SIGKILL)  # flock and the sleep it runs
        holder.wait()
        if os.path.exists(held):
            os.remove(held)
    new = saved_files("JEAN", "DUPONT", PHRASE)
    check(code == 0, "flock by another user: exit %d: %s" % (code, err))
    check(state(node) == {n: old[n] + new[n] if n in BULLETIN_FILES else new[n] for n in new},
          "flock by another user: not saved")


# Reading and writing in a sticky node directory (1777, root's) where the door's files are its
# user's and the other user plants links to a file only the door's user may read, newer case
# variants, FIFOs and files of their own: nothing of the private file, nor of the other user's
# files, reaches the caller, the four files or the call log.
PRIVATE = "private"  # the door's user's 0600 file, outside the node directory
MARK = (b"SECRET", b"THEIRS")  # what the private file and the other user's files hold

def dorinfo(first, last):
    lines = read(os.path.join(EXAMPLES, "DORINFO1.DEF")).split(CRLF)
    lines[6], lines[7] = first, last
    return CRLF.join(lines)


def marked_lines(mark):
    return CRLF.join(b"%s-LINE-%d" % (mark, n) for n in range(1, 61)) + CRLF


# Each name the door reads, with the configuration that makes it read it, and what a file of that
# name holds to give its reader's user away: (name, BBSTYPE, content(mark), the door's own is there).
READ_NAMES = (
    ("ecla.reg", "QUICK", lambda m: m + b"-LINE-ONE" + CRLF + b"Oui" + CRLF, True),
    ("ecla.cfg", "QUICK", lambda m: b"STATUS " + m + b"-LINE-ONE" + CRLF, True),
    ("DORINFO1.DEF", "QUICK", lambda m: dorinfo(m, b"ONE"), True),
    ("CHAIN.TXT", "WWIV", marked_lines, False),
    ("INFO.BBS", "PHOENIX", marked_lines, False),
    ("CALLINFO.BBS", "WILDCAT", marked_lines, False),
    ("PCBOARD.SYS", "PCB14", marked_lines, False),
    ("door32.sys", "DOOR32", marked_lines, False),
    ("DOOR.SYS", "DOORSYS", marked_lines, False),
)


def other_case(name):
    return name.upper() if name != name.upper() else name.lower()


def plant_link(node, name, private):
    plant(["ln", "-s", private, os.path.join(node, name)])


def plant_fifo(node, name, private):
    plant(["mkfifo", "-m", "0666", os.path.join(node, name)])


def plant_file(node, name, content):
    result = as_user(ATTACKER, ["sh", "-c", 'umask 0 && cat > "$0"', os.path.join(node, name)], input=content)
    check(result.returncode == 0, "planting %s: %s" % (name, result.stderr))


# How the other user plants at a name: (kind, at the name itself (the door's own file gone) or at a
# newer case variant beside it, plant(node, name, private, content)).
PLANTS = (
    ("link", False, lambda node, name, private, content: plant_link(node, name, private)),
    ("newer_link", True, lambda node, name, private, content: plant_link(node, other_case(name), private)),
    ("newer_file", True, lambda node, name, private, content: plant_file(node, other_case(name), content)),
    ("fifo", False, lambda node, name, private, content: plant_fifo(node, name, private)),
    ("file", False, lambda node, name, private, content: plant_file(node, name, content)),
)


def sticky_node(config="QUICK"):
    """A node directory 1777 of root's, holding the door's user's files (OLD saved), ecla.cfg with
    BBSTYPE `config`; and the door's user's private file outside it."""
    node = node_directory()
    old = saved_files("ANCIEN", "APPELANT", OLD)
    for name in COMMENT_FILES + BULLETIN_FILES:
        with open(os.path.join(node, name), "wb") as f:
            f.write(old[name])
    cfg = read(os.path.join(node, "ecla.cfg")).replace(b"BBSTYPE QUICK", b"BBSTYPE " + config.encode())
    with open(os.path.join(node, "ecla.cfg"), "wb") as f:
        f.write(cfg)
    write_drop_file(node, 1, "JEAN", "DUPONT")
    for name in os.listdir(node):
        os.chown(os.path.join(node, name), DOOR_USER, DOOR_USER)
    os.chmod(node, 0o1777)
    home = scratch("ecla-home-")
    private = os.path.join(home, PRIVATE)
    os.chown(home, DOOR_USER, DOOR_USER)
    os.chmod(home, 0o755)
    return node, old, private


def private_file(private, content):
    with open(private, "wb") as f:
        f.write(content)
    os.chown(private, DOOR_USER, DOOR_USER)
    os.chmod(private, 0o600)


def call(node, user=DOOR_USER, keys=None):
    """A call by JEAN DUPONT that saves PHRASE, the door as `user`, the call log in the node
    directory's neighbour; gives exit code, what the caller received, standard error, the log."""
    run = scratch("ecla-run-")
    os.chown(run, user, GROUP)
    log_dir = scratch("ecla-log-")
    os.chown(log_dir, user, GROUP)
    log = os.path.join(log_dir, "ecla.log")
    env = dict(os.environ, ECLA_COM1="stdio", ECLA_SCREEN="none", ECLA_RUN=run, ECLA_LOG=log)
    env.pop("LD_PRELOAD", None)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        door = subprocess.Popen(["setpriv", "--reuid=%d" % user, "--regid=%d" % GROUP, "--clear-groups",
                                 binary_for_any_user(), "1"], cwd=node, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                env=env)
        door.stdin.write(keys if keys is not None else keys_to_save(PHRASE))
        door.stdin.flush()
        try:
            door.wait(60)
        except subprocess.TimeoutExpired:
            door.kill()
            door.wait()
            raise AssertionError("the door did not end within 60 s")
        door.stdin.close()
        out.seek(0)
        err.seek(0)
        return door.returncode, out.read(), err.read().decode("utf-8", "replace"), (
            read(log) if os.path.exists(log) else b"")


def regular_state(node):
    """The four files as state() gives them, but None for a name that is no regular file (a link, a
    FIFO, a directory), which is not read."""
    after = {}
    for name in COMMENT_FILES + BULLETIN_FILES:
        path = os.path.join(node, name)
        after[name] = read(path) if os.path.lexists(path) and stat.S_ISREG(os.lstat(path).st_mode) else None
    return after


def saved(old, new, bulletins=True):
    return {n: (old[n] + new[n] if bulletins else old[n]) if n in BULLETIN_FILES else new[n] for n in new}


def expected_after(name, plant_kind, beside, old, new):
    """What the four files hold after the call, by what was planted where, or None where only
    nothing-leaked is checked. The save needs the door's own ecla.cfg and DORINFO1.DEF; without
    its own ecla.reg it appends no bulletins; another user's bulletin takes no entry (nor does the
    plain one after a colour one that took none); another user's name at a comment file stops the
    save before anything changed (in a sticky directory it cannot be replaced)."""
    if beside:
        return saved(old, new)
    if name in ("ecla.cfg", "DORINFO1.DEF"):
        return old
    if name == "ecla.reg":
        return saved(old, new, bulletins=False)
    after = dict(old) if name in COMMENT_FILES else saved(old, new)
    after[name] = None  # the other user's, not looked at
    if name == "bltg.bbs":
        after["blt.bbs"] = old["blt.bbs"]
    return after


def reading_and_writing_names():
    """Every name the door opens, each plant of the other user's at it; the door as its own user."""
    cases = [(name, config, content, own) for name, config, content, own in READ_NAMES]
    cases += [(name, "QUICK", lambda m, n=name: m + b"-LINE-ONE" + CRLF, True) for name in COMMENT_FILES + BULLETIN_FILES]
    runs = 0
    for name, config, content, own in cases:
        for kind, beside, how in PLANTS:
            if beside and not own:
                continue  # no file of the door's own beside: the plant at the name itself covers it
            what = "%s at %s" % (kind, name)
            node, old, private = sticky_node(config)
            private_file(private, content(MARK[0]))
            if not beside and os.path.lexists(os.path.join(node, name)):
                os.remove(os.path.join(node, name))
            how(node, name, private, content(MARK[1]))
            code, caller, err, log = call(node)
            after = regular_state(node)
            if not beside and name in after:
                after[name] = None  # the other user's, not looked at
            for mark in MARK:
                for where, data in [("the caller's screen", caller), ("the call log", log),
                                    ("standard error", err.encode())] + [(n, after[n] or b"") for n in after]:
                    check(mark not in data, "%s: %r reached %s: %r" % (what, mark, where, data[:300]))
            check(read(private) == content(MARK[0]), "%s: the private file changed" % what)
            check(code in (0, 5), "%s: exit %d: %s" % (what, code, err))
            planted = name if not beside else other_case(name)
            check(os.lstat(os.path.join(node, planted)).st_uid == ATTACKER, "%s: the plant is gone" % what)
            if config == "QUICK":
                new = saved_files("JEAN", "DUPONT", PHRASE)
                wanted = expected_after(name, kind, beside, old, new)
                check(after == wanted, "%s: the files hold %r, not %r; standard error: %s" % (what, after, wanted, err))
                check(code == (5 if name in COMMENT_FILES and not beside else 0), "%s: exit %d: %s" % (what, code, err))
            if not (kind == "fifo" and name in ("ecla.cfg", "ecla.reg")):  # those say "is a FIFO"
                check("4242" in err, "%s: nothing said of the other user's name: %s" % (what, err))
            runs += 1
    return runs


def records_in_a_group_directory():
    """A group member's record naming ecla.cfg or a path, beside one naming the four files."""
    report = []
    new = saved_files("JEAN", "DUPONT", PHRASE)
    entry = (b"\r\nun mot du record\r\n", b"\r\nun mot du record (plain)\r\n")
    cases = (
        ("naming_ecla_cfg", [(b"ecla.cfg", b"MAXTIME 1\r\n")], False, 'names "ecla.cfg", which no save writes'),
        ("naming_the_lock_file", [(b"ecla.lck", b"x")], False, 'names "ecla.lck", which no save writes'),
        ("naming_a_path", [(b"../outside", b"pwned\r\n")], False, 'names "../outside", which no save writes'),
        ("naming_the_four_files", [], True, ""),
    )
    for name, extra, completed, said in cases:
        node, old, victim = shared_node(owner=DOOR_USER)
        cfg_before = read(os.path.join(node, "ecla.cfg"))
        rewrites = [(b"commentg.bbs", b"record g\r\n"), (b"comment.bbs", b"record p\r\n")] + extra
        sizes = [len(old["bltg.bbs"]), len(old["blt.bbs"])]
        record = record_bytes(rewrites, [(b"bltg.bbs", sizes[0], entry[0]), (b"blt.bbs", sizes[1], entry[1])])
        result = as_user(ATTACKER, ["sh", "-c", 'umask 007 && cat > "$0"', os.path.join(node, INTENT_RECORD)],
                         input=record)
        check(result.returncode == 0, "planting the record: %s" % result.stderr)
        code, _, err, _ = call(node)
        after = state(node)
        check(code == 0, "record %s: exit %d: %s" % (name, code, err))
        check(read(os.path.join(node, "ecla.cfg")) == cfg_before, "record %s: ecla.cfg changed" % name)
        check(not os.path.exists(os.path.join(os.path.dirname(node), "outside")), "record %s: a file outside" % name)
        check(said in err, "record %s: standard error says nothing of %r: %s" % (name, said, err))
        if completed:
            wanted = {"commentg.bbs": new["commentg.bbs"], "comment.bbs": new["comment.bbs"],
                      "bltg.bbs": old["bltg.bbs"] + entry[0] + new["bltg.bbs"],
                      "blt.bbs": old["blt.bbs"] + entry[1] + new["blt.bbs"]}
        else:
            wanted = saved(old, new)
        check(after == wanted, "record %s: the files hold %r" % (name, after))
        check(not os.path.exists(os.path.join(node, INTENT_RECORD)), "record %s: a record left" % name)
        report.append(name + (" completed" if completed else " ignored"))
    return report


def another_users_record_in_a_sticky_directory():
    node, old, _ = sticky_node()
    plant_file(node, INTENT_RECORD, record_bytes([(b"comment.bbs", b"THEIRS\r\n")], []))
    code, _, err, _ = call(node)
    check(code == 0, "another user's record: exit %d: %s" % (code, err))
    check(state(node) == saved(old, saved_files("JEAN", "DUPONT", PHRASE)), "another user's record: applied")


# A planted ecla.jnl of every kind, and its temporaries, in a sticky directory: the save still happens.
JOURNAL_PLANTS = (
    ("file", lambda node, path: plant_file(node, INTENT_RECORD, b"THEIRS")),
    ("link", lambda node, path: plant(["ln", "-s", "/etc/passwd", path])),
    ("fifo", lambda node, path: plant(["mkfifo", "-m", "0666", path])),
    ("directory", lambda node, path: plant(["mkdir", "-m", "0777", path])),
)


def planted_records_in_a_sticky_directory():
    report = []
    for kind, how in JOURNAL_PLANTS:
        node, old, _ = sticky_node()
        path = os.path.join(node, INTENT_RECORD)
        how(node, path)
        temporaries = ["%s.tmp%d.%s" % (INTENT_RECORD, pid, "AbCd%02d" % k) for k, pid in enumerate(range(2, 40))]
        plant(["sh", "-c", 'cd "$0" && touch "$@"', node] + temporaries)
        code, _, err, _ = call(node)
        check(code == 0, "planted %s record: exit %d: %s" % (kind, code, err))
        check(state(node) == saved(old, saved_files("JEAN", "DUPONT", PHRASE)), "planted %s record: not saved" % kind)
        check("ecla.jnl is taken" in err, "planted %s record: standard error says nothing: %s" % (kind, err))
        check(os.lstat(path).st_uid == ATTACKER, "planted %s record: removed" % kind)
        report.append(kind)
    return report


# Each of the four files refusing its change: the save changes nothing, and leaves no record.
def make_read_only(path):
    os.chmod(path, 0o444)


def make_directory(path):
    os.remove(path)
    os.mkdir(path)


def refusing_files():
    report = []
    for user in (None, DOOR_USER):
        for how_name, how in (("read_only", make_read_only), ("directory", make_directory)):
            for name in COMMENT_FILES + BULLETIN_FILES:
                what = "%s %s (door as %s)" % (name, how_name, "root" if user is None else "user %d" % user)
                node, old, _ = shared_node(owner=user or 0)
                how(os.path.join(node, name))
                code, _, err, _ = call(node, user=user or 0)
                after = regular_state(node)
                if how_name == "directory":
                    check(os.path.isdir(os.path.join(node, name)), "%s: the directory went" % what)
                    after[name] = old[name]
                check(code == 5, "%s: exit %d: %s" % (what, code, err))
                check(after == old, "%s: the files changed: %r" % (what, after))
                check(not os.path.lexists(os.path.join(node, INTENT_RECORD)), "%s: a record left" % what)
                report.append(what)
    return len(report)


def connect_and_close_burst(count=1000):
    """`count` connections that close (half of them reset) before the caller sends a byte, against a
    door waiting on a listen: line; then a real caller, served to the end of a save."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
    import socket
    from caller_support import connect, end_call, leave_phrase, waiting_address
    node = node_directory()
    err_path = os.path.join(scratch("ecla-listen-"), "stderr")
    run = scratch("ecla-run-")
    with open(err_path, "wb") as err:
        door = subprocess.Popen([ecla_binary(), "1"], cwd=node, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, env=dict(os.environ, ECLA_COM1="listen:127.0.0.1:0", ECLA_SCREEN="none",
                                                     ECLA_RUN=run))
    try:
        address = wait_until(lambda: waiting_address(read(err_path).decode("utf-8", "replace")), "the door to listen")
        host, port = address.rsplit(":", 1)
        for n in range(count):
            try:
                s = socket.create_connection((host, int(port)), timeout=30)
            except ConnectionRefusedError:
                raise AssertionError("the door stopped listening after %d connect-and-close attempts: %s" %
                                     (n, read(err_path).decode("utf-8", "replace")[-2000:]))
            if n % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
            s.close()
            check(door.poll() is None, "the door ended after %d connect-and-close attempts: %s" %
                  (n + 1, read(err_path).decode("utf-8", "replace")[-2000:]))
        caller = connect(address)
        try:
            leave_phrase(caller)
            end_call(caller)
            code = door.wait(60)
        finally:
            caller.close()
        check(code == 0, "the real caller: exit %d: %s" % (code, read(err_path).decode("utf-8", "replace")[-2000:]))
        check(read(os.path.join(node, "comment.bbs")).find(b"JEAN DUPONT") >= 0, "the real caller's words not saved")
    finally:
        if door.poll() is None:
            door.kill()
            door.wait()
    return count


def main():
    probe = subprocess.run(["setpriv", "--reuid=%d" % ATTACKER, "--regid=%d" % GROUP, "--clear-groups", "true"],
                           capture_output=True, text=True)
    if os.geteuid() != 0 or probe.returncode != 0:
        print("skipped: acting as another user needs root and setpriv (%s)" % probe.stderr.strip())
        sys.exit(SKIP)
    check(SLOW_IO and os.path.exists(SLOW_IO), "ECLA_SLOW_IO names no preload library: %r" % SLOW_IO)
    report = [attacks(None), attacks(DOOR_USER)]
    took = sigterm_while_waiting()
    flock_by_another_user()
    names = reading_and_writing_names()
    records = records_in_a_group_directory()
    another_users_record_in_a_sticky_directory()
    journals = planted_records_in_a_sticky_directory()
    refusals = refusing_files()
    attempts = connect_and_close_burst()
    print("ok: %s; SIGTERM while waiting for a held lock ended the door %.3f s later; a flock on the directory by "
          "another user held no save; %d plants at the names the door reads and writes leaked nothing; group "
          "records: %s; another user's record ignored; planted ecla.jnl (%s) cost only the record; %d refusing "
          "files changed nothing; %d connect-and-close attempts, then a caller served" %
          ("; ".join(report), took, names, ", ".join(records), ", ".join(journals), refusals, attempts))


if __name__ == "__main__":
    main()
