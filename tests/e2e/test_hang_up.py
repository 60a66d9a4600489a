"""The caller hangs up in the middle of the phrase: the door ends with 0, gives the sysop's terminal
back and writes nothing."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import address_in_file, connect, wait_for_line_prompt  # noqa: E402
from e2e_support import PHRASE, check, check_nothing_saved, door_on_listen_line, node_directory, read  # noqa: E402


def main():
    node = node_directory()
    door, stderr_path = door_on_listen_line(node)
    caller = None
    try:
        caller = connect(address_in_file(stderr_path))
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        caller.enter()
        wait_for_line_prompt(caller, 5)
        caller.type(PHRASE[0])
        caller.enter()
        wait_for_line_prompt(caller, 6)
        door.wait_for("[> " + PHRASE[0])
        caller.close()
        caller = None
        check(door.exit_code() == 0, "exit code")
        errors = read(stderr_path).splitlines()
        check(len(errors) == 2 and errors[1] == b"ecla: Carrier Dropped, returning to BBS.",
              "standard error is not the listen notice and the carrier message: %r" % read(stderr_path))
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check_nothing_saved(node)
    print("ok")


if __name__ == "__main__":
    main()
