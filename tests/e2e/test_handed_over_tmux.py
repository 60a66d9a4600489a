"""A BBS running in a terminal hands the door a connection on fd:3: the door leaves that terminal
alone (no sysop screen drawn on it, no keys read from it), and the caller gets the door on fd:3."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import Tmux, check, ecla_binary, node_directory, read, wait_until  # noqa: E402

# The BBS: runs the door with its end of a socket pair as descriptor 3 and plays the caller on the other.
PARENT = r'''
import os, socket, subprocess, sys
bbs, door_end = socket.socketpair()
# Neither end may sit on descriptor 3, which the door's end is copied to.
if door_end.fileno() == 3:
    door_end = socket.socket(fileno=os.dup(door_end.detach()))
if bbs.fileno() == 3:
    bbs = socket.socket(fileno=os.dup(bbs.detach()))
os.dup2(door_end.fileno(), 3, inheritable=True)
env = dict(os.environ, ECLA_COM1="fd:3")
env.pop("ECLA_SCREEN", None)
door = subprocess.Popen([sys.argv[1], "1"], env=env, pass_fds=(3,), stderr=subprocess.DEVNULL)
os.close(3)
door_end.close()
print("BBS-PANE", flush=True)
seen = b""
while b"Appuyez [ENTER] Pour Continuer..." not in seen:
    chunk = bbs.recv(4096)
    if not chunk:
        break
    seen += chunk
open(sys.argv[2], "wb").write(seen)
bbs.close()
door.wait()
print("DOOR-ENDED", door.returncode, flush=True)
'''


def main():
    node = node_directory()
    script = os.path.join(node, "bbs.py")
    with open(script, "w") as f:
        f.write(PARENT)
    received = os.path.join(node, "received")
    pane = Tmux("/usr/bin/python3 %s %s %s" % (script, ecla_binary(), received), node)
    try:
        pane.wait_for("BBS-PANE")
        wait_until(lambda: os.path.exists(received) and b"Appuyez" in read(received), "the caller on fd:3 to get the title")
        pane.wait_for("DOOR-ENDED 0")
        text = pane.text()
        check("Les Echos" not in text and "JEAN DUPONT" not in text and "Com port information" not in text,
              "the door drew on the BBS's terminal:\n" + text)
        rows = [row for row in pane.screen() if row.strip()]
        check(rows[:2] == ["BBS-PANE", "DOOR-ENDED 0"], "the BBS's pane holds only its own lines:\n" + text)
    finally:
        pane.close()
    print("ok")


if __name__ == "__main__":
    main()
