"""BBSTYPE ASK on a telnet listen line: the caller is asked for their name on the line after the
banner, and the sysop's screen under tmux shows the same prompts and answers; the phrase is saved
under that name, on the node of the command line, with MAXTIME minutes on the status row."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import address_in_file, connect, end_call, leave_phrase  # noqa: E402
from e2e_support import Tmux, check, ecla_binary, node_directory, read, wait_until  # noqa: E402

CONFIG = b"BBSTYPE ASK\r\nSYSOPFIRST Nordo\r\nSYSOPLAST Velta\r\nMAXTIME 45\r\n"


def main():
    node = node_directory(CONFIG)
    os.remove(os.path.join(node, "DORINFO1.DEF"))
    stderr_path = os.path.join(node, "door.stderr")
    door = Tmux("%s 4 2>%s" % (ecla_binary(), stderr_path), node, env={"ECLA_COM1": "listen:127.0.0.1:0"})
    caller = None
    try:
        caller = connect(address_in_file(stderr_path))
        for first_prompt_row in (caller.wait_for("Please enter your first name:"),):
            check(caller.row(first_prompt_row - 2).startswith("Written by the ecla developers"),
                  "the prompt does not follow the banner:\n" + caller.text())
        door.wait_for("Please enter your first name:")
        # Each answer is echoed on both screens before Enter sends it.
        for answer, next_prompt in (("Marie", "Please enter your last name:"), ("Curie", None)):
            caller.type(answer)
            caller.wait_for(">" + answer)
            door.wait_for(">" + answer)
            caller.enter()
            if next_prompt:
                caller.wait_for(next_prompt)
                door.wait_for(next_prompt)
        caller.wait_for("Appuyez [ENTER] Pour Continuer...")
        wait_until(lambda: door.screen()[24].startswith("MARIE CURIE") and "Node 4" in door.screen()[24]
                   and re.search(r" 4[345]:\d\d$", door.screen()[24].rstrip()),
                   lambda: "the status row of the asked caller; last screen:\n" + door.text())
        leave_phrase(caller)
        end_call(caller)
        caller.wait_ended()
        check(door.exit_code() == 0, "exit code")
    finally:
        if caller is not None:
            caller.close()
        door.close()
    check(read(os.path.join(node, "comment.bbs")).startswith(b"\r\nMARIE CURIE Lors de son dernier appel a dit:"),
          "comment file: %r" % read(os.path.join(node, "comment.bbs"))[:60])
    print("ok")


if __name__ == "__main__":
    main()
