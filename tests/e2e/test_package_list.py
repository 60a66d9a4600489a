"""The Makefile's package list covers every command and Python module the tests, benchmarks and
fuzz runner call: each one's file belongs to a listed package, to one a listed package depends on,
or to one every Debian has (essential or required, as a minimal root holds). Found from the
scripts themselves, so a test that starts calling a new command fails here until its package is
listed."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import check  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = ["tests/e2e", "tests/load", "bench/run_all", "fuzz/run_all"]
# A command named as the first word of an argument list or of a shell line the tests start.
COMMAND_PATTERNS = [re.compile(p) for p in (
    r'(?:run|Popen|check_output|check_call|Door)\(\s*\[\s*"([^"$%]+)"',
    r'which\("([^"]+)"\)',
    r'Tmux\(\s*"([A-Za-z0-9_./-]+)[ "]',
    r'argv = \["([^"]+)"',
)]
# Shell words the tests type or run that are no command of their own.
NOT_COMMANDS = {"sh", "bash", "trap"}


def makefile_packages():
    text = open(os.path.join(SOURCE, "Makefile")).read().replace("\\\n", " ")
    variables = dict(re.findall(r"^(\w+)\s*:?=\s*(.*)$", text, re.M))
    words = variables["PACKAGES"].split()
    packages = set()
    for word in words:
        match = re.fullmatch(r"\$\((\w+)\)", word)
        packages.update(variables[match.group(1)].split() if match else [word])
    return packages


def script_files():
    for entry in SCRIPTS:
        path = os.path.join(SOURCE, entry)
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                if name.endswith(".py"):
                    yield os.path.join(path, name)
        else:
            yield path


def called():
    """The commands and the non-standard Python modules the scripts use."""
    commands, modules = {"python3", "tmux", "cmake", "ninja"}, set()
    local = {os.path.splitext(os.path.basename(p))[0] for p in script_files()}
    for path in script_files():
        text = open(path).read()
        for pattern in COMMAND_PATTERNS:
            for word in pattern.findall(text):
                if "=" not in word and word not in NOT_COMMANDS:
                    commands.add(word)
        for module in re.findall(r"^\s*(?:import|from)\s+(\w+)", text, re.M):
            if module not in sys.stdlib_module_names and module not in local:
                modules.add(module)
    commands.discard("ecla")
    return commands, modules


def owner(path):
    """The package that holds `path`, looked up under each of its names (/bin and /usr/bin alike)."""
    candidates = [path, os.path.realpath(path)]
    for name in list(candidates):
        for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"), ("/usr/lib/", "/lib/")):
            if name.startswith(a):
                candidates.append(b + name[len(a):])
            elif name.startswith(b):
                candidates.append(a + name[len(b):])
    for name in candidates:
        result = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":")[0].strip()
    return None


def closure(packages):
    """The packages and everything they depend on."""
    result = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                             "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + sorted(packages),
                            capture_output=True, text=True)
    check(result.returncode == 0, "apt-cache depends: " + result.stderr)
    return {line.strip().lstrip("|") for line in result.stdout.splitlines() if not line.startswith(" ")}


def always_there(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Essential} ${Priority}", package], capture_output=True, text=True)
    return result.returncode == 0 and (result.stdout.startswith("yes") or result.stdout.endswith("required"))


def main():
    if shutil.which("dpkg-query") is None or shutil.which("apt-cache") is None:
        print("skipped: no dpkg-query or apt-cache, so no Debian package list to compare with")
        return
    listed = makefile_packages()
    covered = closure(listed)
    commands, modules = called()
    check({"ss", "socat", "telnet", "tmux"} <= commands, "the scan missed commands the tests call: %r" % commands)
    problems = []
    for command in sorted(commands):
        path = command if os.path.isabs(command) else shutil.which(command, path="/usr/sbin:/usr/bin:/sbin:/bin")
        package = owner(path) if path else None
        if package is None:
            problems.append("%s: no installed package holds it" % command)
        elif package not in covered and not always_there(package):
            problems.append("%s: from package %s, which the Makefile does not install" % (command, package))
    for module in sorted(modules):
        spec = importlib.util.find_spec(module)
        package = owner(spec.origin) if spec and spec.origin else None
        if package is None:
            problems.append("Python module %s: no installed package holds it" % module)
        elif package not in covered and not always_there(package):
            problems.append("Python module %s: from package %s, which the Makefile does not install" % (module, package))
    check(not problems, "the package list lacks:\n" + "\n".join(problems))
    print("ok: %d commands, %d modules" % (len(commands), len(modules)))


if __name__ == "__main__":
    main()
