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
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, INTENT_RECORD, LOCK_FILE, SLOW_IO, check, ecla_binary,  # noqa: E402
                          finish, keys_to_save, node_directory, read, saved_files, standard_error_file, start_door,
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
    print("ok: %s; SIGTERM while waiting for a held lock ended the door %.3f s later; a flock on the directory by "
          "another user held no save" % ("; ".join(report), took))


if __name__ == "__main__":
    main()
