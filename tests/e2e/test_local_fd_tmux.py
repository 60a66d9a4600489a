"""A local call while COM1 is an inherited descriptor other than standard input or output: the
terminal the door runs on is the sysop's, not the caller's, so the door draws on it and takes its
keys when the sysop names it."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import log_on_locally, Tmux, check, ecla_binary, node_directory  # noqa: E402


def main():
    node = node_directory()
    # Descriptor 10 is open on /dev/null: a line the door never reads in local mode. (bash: sh
    # redirects only descriptors 0 to 9.)
    door = Tmux('bash -c "exec 10</dev/null; ECLA_SCREEN=\\$(tty) exec %s /L"' % ecla_binary(), node,
                env={"ECLA_COM1": "fd:10"})
    try:
        log_on_locally(door)
        screen = door.screen()
        check("Les Echos De La Porte!" in screen[4], "row 5: %r" % screen[4])
        check(screen[24].startswith("JEAN DUPONT"), "status row: %r" % screen[24])
    finally:
        door.close()
    print("ok")


if __name__ == "__main__":
    main()
