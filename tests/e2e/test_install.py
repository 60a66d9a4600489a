"""Installed like a Linux program: cmake --install or make install into a DESTDIR gives the binary,
the manual page and the examples, with the unit and the inetd line naming the binary under the
prefix of that install, and leaves the build configured as it was; the installed binary runs a
local call in its example node; the manual page renders without warnings, and it and the readme
list the settings --help lists; the systemd units verify, and the socket-activated door of the
installed unit serves two callers at once, each asked for their name and saved under it in the
same last words."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import Caller, Door, end_call, leave_phrase  # noqa: E402
from e2e_support import Tmux, check, ecla_binary, read, wait_until  # noqa: E402

PREFIX = "/usr/local"
INSTALLED = ["bin/ecla", "share/man/man1/ecla.1", "share/doc/ecla/node/ecla.cfg", "share/doc/ecla/node/DORINFO1.DEF",
             "share/doc/ecla/systemd/ecla.socket", "share/doc/ecla/systemd/ecla@.service", "share/doc/ecla/inetd.conf",
             "share/doc/ecla/door-entries.txt", "share/doc/ecla/telnet-node/ecla.cfg"]
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def cache_prefix(build):
    for line in read(os.path.join(build, "CMakeCache.txt")).decode().splitlines():
        if line.startswith("CMAKE_INSTALL_PREFIX:"):
            return line.split("=", 1)[1]
    return None


def check_names_prefix(root, prefix):
    manual = read(os.path.join(root, "share/man/man1/ecla.1")).decode()
    check("cp \\-r %s/share/doc/ecla/node ~/node" % prefix in manual,
          "the manual page's example names another node to copy than under %s" % prefix)
    check("@ECLA" not in manual, "the manual page keeps a placeholder")
    service = read(os.path.join(root, "share/doc/ecla/systemd/ecla@.service")).decode()
    inetd = read(os.path.join(root, "share/doc/ecla/inetd.conf")).decode()
    check("ExecStart=%s/bin/ecla 1\n" % prefix in service, "the unit does not start %s/bin/ecla:\n%s" % (prefix, service))
    check(" %s/bin/ecla 1\n" % prefix in inetd, "the inetd line does not start %s/bin/ecla:\n%s" % (prefix, inetd))
    check("cp -r %s/share/doc/ecla/telnet-node " % prefix in service, "the unit names another node to copy")


def check_other_prefixes(work):
    """Both ways of installing name the binary of their own prefix, and neither reconfigures the build."""
    build = os.path.dirname(ecla_binary())
    configured = cache_prefix(build)
    prefix = "/opt/ecla-test"
    destdir = os.path.join(work, "cmake-prefix")
    result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], env=dict(os.environ, DESTDIR=destdir),
                            capture_output=True, text=True)
    check(result.returncode == 0, "cmake --install --prefix: " + result.stderr)
    check_names_prefix(destdir + prefix, prefix)
    home = os.path.join(work, "home", ".local")
    # -o build: the door under test is built already, and make does not build it again here.
    # make install builds the door alone, with the door's packages alone: never the tests' toolchain.
    result = subprocess.run(["make", "-C", SOURCE, "-n", "install", "BUILD=" + build, "PREFIX=" + home],
                            capture_output=True, text=True)
    check(result.returncode == 0, "make -n install: " + result.stdout + result.stderr)
    check("libncurses-dev" in result.stdout and "--target ecla" in result.stdout,
          "make install does not build the door with its packages:\n" + result.stdout)
    for test_only in ("libgtest-dev", "clang ", "tmux", "python3-pyte", "systemd"):
        check(test_only not in result.stdout, "make install asks for %s:\n%s" % (test_only.strip(), result.stdout))
    # -o door: the door under test is built already, and make does not build it again here.
    result = subprocess.run(["make", "-C", SOURCE, "-o", "door", "install", "BUILD=" + build, "PREFIX=" + home],
                            capture_output=True, text=True)
    check(result.returncode == 0, "make install PREFIX=: " + result.stdout + result.stderr)
    check(os.path.isfile(os.path.join(home, "bin/ecla")), "make install PREFIX= installed no binary")
    sections = subprocess.run(["readelf", "-S", "-W", os.path.join(home, "bin/ecla")], capture_output=True,
                              text=True).stdout
    check(".text" in sections and ".debug_info" not in sections and ".symtab" not in sections,
          "make install's binary is not stripped:\n" + sections)
    check(os.path.getsize(os.path.join(home, "bin/ecla")) < os.path.getsize(ecla_binary()),
          "the stripped binary is no smaller than the build's")
    check_names_prefix(home, home)
    check(cache_prefix(build) == configured, "the build's install prefix changed to %r" % cache_prefix(build))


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


def manual_settings(page):
    """The ECLA_ settings the manual page's ENVIRONMENT list names, in its order: the tag of each
    paragraph of the list itself, not of the lists nested in one (.RS to .RE)."""
    names, depth, in_list, tag_next = [], 0, False, False
    for line in page.splitlines():
        if line.startswith(".SH"):
            in_list, tag_next = line == ".SH ENVIRONMENT", False
            continue
        if not in_list:
            continue
        if tag_next:
            macro, _, words = line.partition(" ")
            check(macro in (".B", ".BR"), "an ENVIRONMENT tag that is not in bold: %r" % line)
            tag = words.replace('"', "").replace(" ", "")
            if tag.startswith("ECLA_"):
                names.append(tag)
        depth += {".RS": 1, ".RE": -1}.get(line, 0)
        tag_next = line == ".TP" and depth == 0
    return names


def readme_settings(readme):
    """The ECLA_ settings the readme's table of machine settings names, in its order; a row of
    numbered ones names the first and the last (`ECLA_COM1` … `ECLA_COM4`)."""
    names, in_table = [], False
    for line in readme.splitlines():
        if line.startswith("#"):
            in_table = line == "## Machine settings (environment)"
        elif in_table and line.startswith("| `"):
            variables = re.findall(r"`([A-Z0-9_]+)`", line.split("|")[1])
            if variables[0].startswith("ECLA_"):
                names.append("..".join(variables))
    return names


def check_settings_listed(root):
    """The installed page's ENVIRONMENT list, the installed binary's --help and the installed readme's
    table name the same settings, in the same order: the first two are made from the settings table,
    the readme is checked against it here."""
    result = subprocess.run([os.path.join(root, "bin/ecla"), "--help"], capture_output=True, text=True, cwd="/")
    helped = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ECLA_")]
    check(len(helped) > 1, "--help lists no settings: %r" % result.stdout)
    manual = manual_settings(read(os.path.join(root, "share/man/man1/ecla.1")).decode())
    check(manual == helped, "the manual page lists %r, --help %r" % (manual, helped))
    readme = readme_settings(read(os.path.join(root, "share/doc/ecla/README.md")).decode())
    check(readme == helped, "the readme's table lists %r, --help %r" % (readme, helped))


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
    for wanted in ("StandardInput=socket", "ECLA_COM1=stdio,telnet,utf8=auto", "ExecStart=%s/bin/ecla 1" % PREFIX,
                   "DynamicUser=yes", "StateDirectory=ecla"):
        check(wanted in text, "service lacks " + wanted)
    check("\nUser=root" not in text, "the service runs as root")
    text = text.replace("ExecStart=%s/bin/ecla" % PREFIX, "ExecStart=%s/bin/ecla" % root)
    text = text.replace("WorkingDirectory=/var/lib/ecla/node", "WorkingDirectory=" + node)
    text = text.replace("ECLA_LOG=/var/lib/ecla/calls.log", "ECLA_LOG=" + os.path.join(node, "calls.log"))
    # The console sockets where root's consoles look, in the directory systemd makes for them; this
    # test's doors keep to the test's own.
    check("RuntimeDirectory=ecla/ecla\n" in text and "Environment=ECLA_RUN=/run/ecla/ecla\n" in text,
          "the service's console sockets are not in the directory systemd makes for them:\n" + text)
    text = text.replace("ECLA_RUN=/run/ecla/ecla", "ECLA_RUN=" + os.path.join(os.environ["ECLA_RUN"], "ecla"))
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


def service_settings(units):
    """What the (test's copy of the) installed service runs: the command, its directory and its environment."""
    command, directory, env = None, None, []
    for line in read(os.path.join(units, "ecla@.service")).decode().splitlines():
        key, _, value = line.partition("=")
        if key == "ExecStart":
            command = value.split()
        elif key == "WorkingDirectory":
            directory = value
        elif key == "Environment":
            env.append(value)
    return command, directory, env


def two_callers_at_once(units):
    """Through systemd-socket-activate as the installed unit says: two callers connect, both are
    asked for their name, and both phrases are saved in the one node under their own names."""
    if shutil.which("systemd-socket-activate") is None:
        print("skipped: systemd-socket-activate is not installed, no socket-activated call")
        return
    command, node, env = service_settings(units)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    argv = ["systemd-socket-activate", "--inetd", "-a", "-l", "127.0.0.1:%d" % port]
    for setting in env:
        argv += ["-E", setting]
    activator = Door(argv + command, node)
    callers = []
    try:
        def connected():
            try:
                return socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                return None
        for _ in range(2):
            sock = wait_until(connected, lambda: "systemd-socket-activate to listen; its stderr: " + activator.stderr())
            sock.settimeout(None)
            callers.append(Caller(sock.fileno(), telnet=True, owner=sock))
        # Both doors run at once: each caller is at the name prompt before either answers.
        for caller in callers:
            caller.wait_for("Please enter your first name:")
        for caller, (first, last) in zip(callers, (("jean", "dupont"), ("marie", "curie"))):
            caller.type(first)
            caller.enter()
            caller.wait_for("Please enter your last name:")
            caller.type(last)
            caller.enter()
        for caller in callers:
            leave_phrase(caller)
        for caller in callers:
            end_call(caller)
        for caller in callers:
            caller.wait_ended()
    finally:
        for caller in callers:
            caller.close()
        activator.close()
    bulletin = read(os.path.join(node, "blt.bbs"))
    for name in (b"JEAN DUPONT", b"MARIE CURIE"):
        check(b"               - " + name + b"\r\n" in bulletin, "%r not saved in the bulletin:\n%r" % (name, bulletin))
    comment = read(os.path.join(node, "comment.bbs"))
    check(comment.startswith(b"\r\nJEAN DUPONT ") or comment.startswith(b"\r\nMARIE CURIE "),
          "the comment file names neither caller: %r" % comment[:40])
    logged = read(os.path.join(node, "calls.log")).decode()
    for name in ("JEAN DUPONT", "MARIE CURIE"):
        check(' caller="%s" line=stdio,telnet terminal=unanswered end="saved" ' % name in logged, "%s's call not logged:\n%s" % (name, logged))


def main():
    work = tempfile.mkdtemp(prefix="ecla-install-")
    root = install(os.path.join(work, "dest"))
    check_options(os.path.join(root, "bin/ecla"))
    check_manual(root)
    check_settings_listed(root)
    local_call(root, work)
    check_names_prefix(root, PREFIX)
    check_other_prefixes(work)
    node = os.path.join(work, "activated")
    shutil.copytree(os.path.join(root, "share/doc/ecla/telnet-node"), node)
    installed_units = units(root, work, node)
    verify_units(installed_units)
    two_callers_at_once(installed_units)
    shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
