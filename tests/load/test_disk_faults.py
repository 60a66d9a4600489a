"""Saves on a small tmpfs that is full from the start, full in the middle of a bulletin entry, or
read-only, and in a node directory the door may not write: the exit code and the four files.
Mounting needs root; without it the test says so and is skipped."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from load_support import (BULLETIN_FILES, COMMENT_FILES, LOCK_FILE, PAGE, check, ecla_binary, finish,  # noqa: E402
                          keys_to_save, node_directory, read, saved_files, standard_error_file, start_door,
                          temporary_files, write_drop_file)

SKIP = 77  # ctest's SKIP_RETURN_CODE for this test
DISK_WRITE = 101
NOBODY = 65534
PHRASE = ("Le disque est plein", "", "ou presque")
OLD = ("Les anciens mots", "", "")


def mount_tmpfs(pages, read_only=False):
    path = tempfile.mkdtemp(prefix="ecla-disk-")
    options = "size=%d,mode=0777" % (pages * PAGE)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], capture_output=True, text=True)
    if result.returncode != 0:
        os.rmdir(path)
        return None, result.stderr.strip() or "mount failed"
    return path, None


def unmount(path):
    subprocess.run(["umount", path], check=True)
    os.rmdir(path)


def remount_read_only(path):
    subprocess.run(["mount", "-o", "remount,ro", path], check=True)


def fill(path, leave_pages):
    """Fills the filesystem at `path`, then frees `leave_pages` pages of it again."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb", buffering=0) as f:
        page = b"\0" * PAGE
        try:
            while True:
                if f.write(page) < PAGE:
                    break
        except OSError:
            pass
    size = os.path.getsize(filler) // PAGE * PAGE
    os.truncate(filler, max(0, size - leave_pages * PAGE))


def prepared_node(disk):
    """A node directory on `disk` whose comment files hold OLD by ANCIEN APPELANT and whose
    bulletins hold that entry; gives it and what the save of PHRASE by JEAN DUPONT would write."""
    node = node_directory(disk)
    old = saved_files("ANCIEN", "APPELANT", OLD)
    for name in COMMENT_FILES + BULLETIN_FILES:
        with open(os.path.join(node, name), "wb") as f:
            f.write(old[name])
    write_drop_file(node, 1, "JEAN", "DUPONT")
    return node, old, saved_files("JEAN", "DUPONT", PHRASE)


def files(node):
    return {name: read(os.path.join(node, name)) for name in COMMENT_FILES + BULLETIN_FILES}


def save(node, env=None):
    """A call by JEAN DUPONT that saves PHRASE; gives its exit code and standard error."""
    door = start_door(node, 1, keys_to_save(PHRASE), env=env)
    return finish(door)


def full_from_start(disk):
    node, old, _ = prepared_node(disk)
    fill(disk, 0)
    code, err = save(node)
    check(code == DISK_WRITE, "full disk: exit %d (%s)" % (code, err))
    check(files(node) == old, "full disk: the files changed: %r" % files(node))
    check(temporary_files(node) == [], "full disk: left %r" % temporary_files(node))
    return "full from the start: exit %d, files unchanged" % code


def full_in_bulletin(disk):
    """Two free pages: one for the save's intent record, one for the comment files' replacements and
    the colour entry; "blt.bbs" ends 30 bytes short of a page boundary, so its entry is cut by the
    full disk."""
    node, old, new = prepared_node(disk)
    blt = os.path.join(node, "blt.bbs")
    with open(blt, "wb") as f:
        f.write(old["blt.bbs"] * ((PAGE - 30) // len(old["blt.bbs"])))
        f.write(b" " * (PAGE - 30 - f.tell()))
    old_blt = read(blt)
    check(len(old_blt) % PAGE == PAGE - 30 and len(new["blt.bbs"]) > 30, "blt.bbs set-up")
    bltg = os.path.join(node, "bltg.bbs")
    os.truncate(bltg, 0)
    # The lock file is there before the disk fills, as after the node's first save.
    open(os.path.join(node, LOCK_FILE), "wb").close()
    fill(disk, 2)
    code, err = save(node)
    after = files(node)
    check(code == 0, "full in a bulletin entry: exit %d (%s)" % (code, err))
    for name in COMMENT_FILES:
        check(after[name] == new[name], "full in a bulletin entry: %s not saved: %r" % (name, after[name]))
    check(after["bltg.bbs"] == new["bltg.bbs"], "full in a bulletin entry: bltg.bbs %r" % after["bltg.bbs"])
    check(after["blt.bbs"].startswith(old_blt), "full in a bulletin entry: blt.bbs lost its old content")
    # A short write of an entry is cut back, so the file keeps its old content only.
    check(after["blt.bbs"] == old_blt, "full in a bulletin entry: blt.bbs holds %d bytes of a torn entry" %
          (len(after["blt.bbs"]) - len(old_blt)))
    return after, old_blt, "full in a bulletin entry: exit %d, %d of the entry's %d bytes in blt.bbs" % (
        code, len(after["blt.bbs"]) - len(old_blt), len(new["blt.bbs"]))


def read_only_filesystem(disk):
    node, old, _ = prepared_node(disk)
    remount_read_only(disk)
    code, err = save(node)
    check(code == 5, "read-only filesystem: exit %d (%s)" % (code, err))
    check("Read-only file system" in err, "read-only filesystem: the reason is not given: %s" % err)
    check(files(node) == old, "read-only filesystem: the files changed")
    return "read-only filesystem: exit %d, files unchanged, %r" % (code, err.strip())


def read_only_directory(disk, lock_file=True):
    """The node directory not writable by the door's user, its files writable (the door runs as
    nobody: root would pass the directory's mode), with the lock file the door's user's (as the
    sysop made it) or without one."""
    node, old, new = prepared_node(disk)
    for name in os.listdir(node):
        os.chmod(os.path.join(node, name), 0o666)
    if lock_file:
        lock = os.path.join(node, LOCK_FILE)
        open(lock, "wb").close()
        os.chown(lock, NOBODY, NOBODY)
    os.chmod(node, 0o555)
    writer, reader = standard_error_file()
    door = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", ecla_binary(), "1"],
                            cwd=node, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=writer,
                            env=dict(os.environ, ECLA_COM1="stdio", ECLA_SCREEN="none"))
    writer.close()
    door.stderr = reader
    door.stdin.write(keys_to_save(PHRASE))
    door.stdin.flush()
    code, err = finish(door)
    return node, old, new, code, err


def main():
    probe, why = mount_tmpfs(1)
    if probe is None:
        print("skipped: cannot mount a tmpfs here (%s); run as root to test full and read-only disks" % why)
        sys.exit(SKIP)
    unmount(probe)
    report = []
    for scenario in (full_from_start, read_only_filesystem):
        disk, _ = mount_tmpfs(64)
        try:
            report.append(scenario(disk))
        finally:
            unmount(disk)
    disk, _ = mount_tmpfs(64)
    try:
        report.append(full_in_bulletin(disk)[2])
    finally:
        unmount(disk)
    disk, _ = mount_tmpfs(64)
    try:
        node, old, new, code, err = read_only_directory(disk)
        after = files(node)
        check(code in (0, 5), "read-only directory: exit %d (%s)" % (code, err))
        # A directory that refuses the temporary file: the files are rewritten in place.
        check(code == 0, "read-only directory: exit %d (%s)" % (code, err))
        for name in COMMENT_FILES:
            check(after[name] == new[name], "read-only directory: %s not saved" % name)
        for name in COMMENT_FILES:
            check(after[name] in (old[name], new[name]), "read-only directory: %s torn: %r" % (name, after[name]))
        report.append("read-only directory: exit %d, comment files %s" %
                      (code, "saved" if after["comment.bbs"] == new["comment.bbs"] else "unchanged"))
    finally:
        unmount(disk)
    disk, _ = mount_tmpfs(64)
    try:
        # Without its lock file the save cannot take its lock: it is an error, never a save unlocked.
        node, old, new, code, err = read_only_directory(disk, lock_file=False)
        check(code == 5 and "ecla.lck: Permission denied" in err, "no lock file: exit %d (%s)" % (code, err))
        check(files(node) == old, "no lock file: the files changed")
        report.append("read-only directory without a lock file: exit %d, %r" % (code, err.strip()))
    finally:
        unmount(disk)
    print("ok: " + "; ".join(report))


if __name__ == "__main__":
    main()
