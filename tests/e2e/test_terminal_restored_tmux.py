"""The sysop's terminal as it was after every kind of end, started from its bottom row as right
after a build's output: the whole scroll region, no leftover attribute, the cursor shown, the
keypad in its normal mode, the line discipline of the shell; the door's last screen stays above the
prompt and the next shell line lands below it. Run for the terminal types a sysop's tmux or xterm
gives."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))
from caller_support import address_in_file, connect  # noqa: E402
from e2e_support import Tmux, check, ecla_binary, leave_words_locally, node_directory, read, wait_until  # noqa: E402

ROWS = 25
PROMPT = "ready>"  # bash shows it with a blank after


def shell(term, node):
    door = Tmux('PS1="%s " exec bash --norc --noprofile -i' % PROMPT, node, env={"TERM": term}, height=ROWS)
    door.wait_for(PROMPT)
    # The screen full of earlier output: the door starts on the bottom row.
    door.type("stty -g > before.stty; seq 60")
    door.send("Enter")
    door.wait_for("\n60\n" + PROMPT)
    return door


def start(door, command):
    door.type(command + "; echo ENDED-$((40+2))")
    door.send("Enter")


def cancel(door, node):
    start(door, "%s /S" % ecla_binary())
    leave_words_locally(door, "", "a")
    return ["Pour Retourner Chez Le Bistrot BBS", "NORDO VELTA"]


def configuration_error(door, node):
    with open(os.path.join(node, "ecla.cfg"), "ab") as f:
        f.write(b"STATUS sometimes\r\n")
    start(door, "%s /S 2>door.stderr" % ecla_binary())
    return ["Invalid Parameter, STATUS sometimes"]


def runtime_error(door, node):
    os.mkdir(os.path.join(node, "commentg.bbs"))
    start(door, "%s /S 2>door.stderr" % ecla_binary())
    leave_words_locally(door, "un", "o")
    # The door's last screen, then the run-time's report below it.
    return ["Pour Retourner Chez Le Bistrot BBS", "Runtime error 5 at 0000:0000."]


def terminated(door, node):
    start(door, "sh -c 'echo $$ > door.pid; exec %s /S'" % ecla_binary())
    door.wait_for("Appuyez [ENTER] Pour Continuer")
    pid = int(wait_until(lambda: read(os.path.join(node, "door.pid")).strip(), "the door's pid"))
    os.kill(pid, signal.SIGTERM)
    return ["Appuyez [ENTER] Pour Continuer"]


def hung_up(door, node):
    start(door, "ECLA_COM1=listen:127.0.0.1:0 %s 1 2>door.stderr" % ecla_binary())
    caller = connect(address_in_file(os.path.join(node, "door.stderr")))
    caller.wait_for("Appuyez [ENTER] Pour Continuer")
    door.wait_for("Appuyez [ENTER] Pour Continuer")
    caller.close()
    return ["Carrier Dropped, returning to BBS."]


ENDS = [("cancelled", cancel), ("configuration error", configuration_error), ("run-time error", runtime_error),
        ("SIGTERM", terminated), ("hang-up", hung_up)]


def check_restored(door, node, what, last_texts):
    door.wait_for("\nENDED-42\n" + PROMPT)
    door.type("stty -g > after.stty; echo NEXT-$((20+22))")
    door.send("Enter")
    door.wait_for("\nNEXT-42\n")
    rows = door.screen()[:ROWS]
    below = rows.index("NEXT-42")
    check(rows[below - 1].startswith(PROMPT + " stty -g > after.stty") and rows[below - 2] == "ENDED-42",
          "%s: the shell's lines do not follow one another:\n%s" % (what, "\n".join(rows)))
    # The door's last screen stays, in order, above the shell's lines.
    position = 0
    for text in last_texts:
        found = [i for i, row in enumerate(rows[:below - 2]) if text in row and i >= position]
        check(found, "%s: %r not kept above the prompt:\n%s" % (what, text, "\n".join(rows)))
        position = found[0]
    flags = door.query("#{scroll_region_upper},#{scroll_region_lower},#{cursor_flag},#{keypad_flag},"
                       "#{keypad_cursor_flag},#{alternate_on},#{insert_flag}")
    check(flags == "0,%d,1,0,0,0,0" % (ROWS - 1),
          "%s: scroll region, cursor, keypad, alternate screen, insert mode: %s" % (what, flags))
    styled = door.tmux("capture-pane", "-p", "-e", "-t", "door").decode("utf-8", "replace").split("\n")
    check(styled[below] == "NEXT-42", "%s: the next line is drawn with attributes left over: %r" % (what, styled[below]))
    check(read(os.path.join(node, "before.stty")) == read(os.path.join(node, "after.stty")),
          "%s: the line discipline is not the shell's" % what)


def main():
    for term in ("xterm-256color", "screen", "tmux-256color"):
        for what, end in ENDS:
            node = node_directory()
            door = shell(term, node)
            try:
                last_texts = end(door, node)
                check_restored(door, node, "%s, TERM=%s" % (what, term), last_texts)
            finally:
                door.close()
    print("ok")


if __name__ == "__main__":
    main()
