"""A sysop's first hour on a minimal Debian, as the readme tells it: a minbase root made with
debootstrap, the source copied in, `apt-get install make`, then `make run` under tmux until the
door asks for the name (the seconds it took are printed), then `make deps` and the check that the
package list covers every command and module the tests call, run inside that root.

It takes minutes and downloads the whole toolchain, so it runs when ECLA_TEST_FRESH=1 asks
(make test-fresh) and is skipped with its reason otherwise, or without root, debootstrap or the
archive."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_support import Tmux, check  # noqa: E402

SKIP = 77
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUITE = os.environ.get("ECLA_FRESH_SUITE", "bookworm")
JOBS = os.environ.get("JOBS", "4")


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def mirror():
    """The Debian archive this machine uses (ECLA_FRESH_MIRROR wins)."""
    if os.environ.get("ECLA_FRESH_MIRROR"):
        return os.environ["ECLA_FRESH_MIRROR"]
    for path in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if os.path.exists(path):
            match = re.search(r"(?:URIs:|deb)\s+(https?://\S+/debian)\b", open(path).read())
            if match:
                return match.group(1)
    return "http://deb.debian.org/debian"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def copy_source(root):
    """The tracked files of the source tree, as a clean clone would have them."""
    files = run(["git", "-C", SOURCE, "ls-files", "-z"]).stdout.split("\0")
    for name in filter(None, files):
        target = os.path.join(root, "src", name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), target, follow_symlinks=False)


class Root:
    """The minimal root with /proc, /dev and /dev/pts of this machine mounted in it."""

    def __init__(self, path):
        self.path = path
        self.mounts = []

    def mount(self):
        for argv, where in ((["mount", "-t", "proc", "proc"], "proc"), (["mount", "--bind", "/dev"], "dev"),
                            (["mount", "--bind", "/dev/pts"], "dev/pts")):
            target = os.path.join(self.path, where)
            result = run(argv + [target])
            check(result.returncode == 0, "%s: %s" % (" ".join(argv + [target]), result.stderr))
            self.mounts.append(target)
        shutil.copy("/etc/resolv.conf", os.path.join(self.path, "etc/resolv.conf"))

    def shell(self, command):
        """`command` run by sh inside the root, as root in /src; gives its exit code and output."""
        result = run(["chroot", self.path, "/bin/sh", "-c", "cd /src && " + command],
                     env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
                          "TERM": "xterm-256color", "DEBIAN_FRONTEND": "noninteractive"})
        return result.returncode, result.stdout + result.stderr

    def unmount(self):
        for target in reversed(self.mounts):
            run(["umount", "-l", target])
        self.mounts = []

    def still_mounted(self):
        """Whether anything is mounted inside the root: then it must not be removed, since removing
        it would reach into this machine's own /dev."""
        prefix = os.path.realpath(self.path) + "/"
        with open("/proc/mounts") as mounts:
            return any(line.split()[1].startswith(prefix) for line in mounts)


def main():
    if os.environ.get("ECLA_TEST_FRESH") != "1":
        skip("set ECLA_TEST_FRESH=1 (make test-fresh) to build from a minimal Debian; it takes minutes")
    if os.geteuid() != 0:
        skip("making a minimal root and entering it needs root")
    if shutil.which("debootstrap") is None:
        skip("debootstrap is not installed (apt-get install debootstrap)")
    work = tempfile.mkdtemp(prefix="ecla-fresh-")
    root = Root(os.path.join(work, "root"))
    try:
        started = time.monotonic()
        result = run(["debootstrap", "--variant=minbase", SUITE, root.path, mirror()])
        if result.returncode != 0:
            skip("debootstrap could not make a %s root from %s: %s" % (SUITE, mirror(), result.stdout[-400:]))
        made = time.monotonic() - started
        copy_source(root.path)
        root.mount()
        code, output = root.shell("apt-get update && apt-get install -y make")
        check(code == 0, "apt-get install make in the fresh root:\n" + output[-2000:])

        # make run from the bottom of a terminal, as a sysop types it.
        door = Tmux('chroot %s /bin/sh -c "cd /src && make run JOBS=%s"' % (root.path, JOBS), work,
                    env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        try:
            began = time.monotonic()
            door.wait_for("Please enter your first name:", timeout=1800)
            to_prompt = time.monotonic() - began
        finally:
            door.close()
        check(not os.path.exists(os.path.join(root.path, "src/build/ecla_tests")),
              "make run built the tests before the door's first screen")

        began = time.monotonic()
        code, output = root.shell("make deps")
        check(code == 0, "make deps in the fresh root:\n" + output[-2000:])
        to_deps = time.monotonic() - began
        code, output = root.shell("/usr/bin/python3 tests/e2e/test_package_list.py build/ecla")
        check(code == 0 and output.startswith("ok"), "the package list in the fresh root:\n" + output[-2000:])
        print("fresh machine: minbase root in %.0f s; make run at the name prompt after %.0f s; "
              "make deps (the test packages) in %.0f s" % (made, to_prompt, to_deps))
    finally:
        root.unmount()
        if root.still_mounted():
            print("left %s in place: something is still mounted inside it" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
