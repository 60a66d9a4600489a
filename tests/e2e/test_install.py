"""Installed like a Linux program: cmake --install into a DESTDIR gives the binary, the manual page
and the examples; the installed binary runs a local call in its example node; the manual page
renders without warnings; the systemd units verify and the socket-activated door serves a caller."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase  # noqa: E402
from e2e_support import Tmux, check, check_saved_files, ecla_binary, read, wait_until  # noqa: E402

PREFIX = "/usr/local"
INSTALLED = ["bin/ecla", "share/man/man1/ecla.1", "share/doc/ecla/node/ecla.cfg", "share/doc/ecla/node/DORINFO1.DEF",
             "share/doc/ecla/systemd/ecla.socket", "share/doc/ecla/systemd/ecla@.service", "share/doc/ecla/inetd.conf",
             "share/doc/ecla/door-entries.txt"]


def install(destdir):
    build = os.path.dirname(ecla_binary())
    result = subprocess.run(["cmake", "--install", build, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=destdir),
                            capture_output=True, text=True)
    check(result.returncode == 0, "cmake --install: " + result.stderr)
    root = destdir + PREFIX
    for path in INSTALLED:
        check(os.path.isfile(os.path.join(root, path)), path + " not installed")
    return root


def check_options(binary):
    for option, wanted in (("--version", "ecla 1.1"), ("--help", "Usage: ecla")):
        result = subprocess.run([binary, option], capture_output=True, text=True, cwd="/")
        check(result.returncode == 0 and result.stdout.startswith(wanted) and result.stderr == "",
              "%s: %r %r" % (option, result.stdout, result.stderr))


def check_manual(root):
    result = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(root, "share/man/man1/ecla.1")],
                            capture_output=True, text=True)
    check(result.returncode == 0 and result.stderr == "", "groff warns: " + result.stderr)


def local_call(root, work):
    node = os.path.join(work, "node")
    shutil.copytree(os.path.join(root, "share/doc/ecla/node"), node)
    door = Tmux(os.path.join(root, "bin/ecla") + " /S", node)
    try:
        door.wait_for("Appuyez [ENTER] Pour Continuer")
        door.send("Enter")
        door.wait_for("[>")
        door.type("installed")
        door.send("Enter", "Enter", "Enter")
        door.wait_for("Est-Elle Correcte?")
        door.type("o")
        door.wait_for("Pour Retourner Chez")
        door.send("Enter")
        check(door.exit_code() == 0, "installed door's exit code")
    finally:
        door.close()
    check(b"   installed\r\n" in read(os.path.join(node, "comment.bbs")), "installed door saved nothing")


def units(root, work, node):
    """The installed units, pointed at the installed binary and a node directory of this test."""
    units = os.path.join(work, "units")
    shutil.copytree(os.path.join(root, "share/doc/ecla/systemd"), units)
    service = os.path.join(units, "ecla@.service")
    text = read(service).decode()
    check("Accept=yes" in read(os.path.join(units, "ecla.socket")).decode(), "socket unit accepts connections")
    for wanted in ("StandardInput=socket", "ECLA_COM1=stdio,telnet", "ExecStart=%s/bin/ecla 1" % PREFIX):
        check(wanted in text, "service lacks " + wanted)
    text = text.replace("ExecStart=%s/bin/ecla" % PREFIX, "ExecStart=%s/bin/ecla" % root)
    text = text.replace("WorkingDirectory=/var/lib/ecla/node", "WorkingDirectory=" + node)
    with open(service, "w") as f:
        f.write(text)
    return units


def verify_units(units):
    if shutil.which("systemd-analyze") is None:
        print("skipped: systemd-analyze is not installed, the units are not verified")
        return
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", "./ecla.socket", "./ecla@.service"], cwd=units,
                            capture_output=True, text=True)
    check(result.returncode == 0 and "ecla" not in result.stderr, "systemd-analyze verify: " + result.stderr)


def socket_activated_call(root, node):
    if shutil.which("systemd-socket-activate") is None:
        print("skipped: systemd-socket-activate is not installed, no socket-activated call")
        return
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    activator = Door(["systemd-socket-activate", "--inetd", "-a", "-l", "127.0.0.1:%d" % port,
                      "-E", "ECLA_COM1=stdio,telnet", os.path.join(root, "bin/ecla"), "1"], node)
    caller = None
    try:
        def connected():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                return None
        sock = wait_until(connected, "systemd-socket-activate to listen; its stderr: " + activator.stderr())
        sock.settimeout(None)
        caller = Caller(sock.fileno(), telnet=True, owner=sock)
        leave_phrase(caller)
        end_call(caller)
        caller.wait_ended()
    finally:
        if caller is not None:
            caller.close()
        activator.close()
    check_saved_files(node)


def main():
    work = tempfile.mkdtemp(prefix="ecla-install-")
    root = install(os.path.join(work, "dest"))
    check_options(os.path.join(root, "bin/ecla"))
    check_manual(root)
    local_call(root, work)
    node = os.path.join(work, "activated")
    shutil.copytree(os.path.join(root, "share/doc/ecla/node"), node)
    verify_units(units(root, work, node))
    socket_activated_call(root, node)
    shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
