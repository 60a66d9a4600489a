"""The paste table's large rows: every line kind on both back ends at 64 KB, with and without a busy
process on the door's core, behind ESCs, and 1 MB on the FOSSIL; every pass comes back and the files
hold exactly what was typed. The internal driver's line runs at the drop file's 38400 bit/s."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_support import ecla_binary  # noqa: E402
from paste_support import KB, Case, run_table  # noqa: E402

KINDS = ("telnet", "raw", "stdio", "fd", "pty")
BACK_ENDS = ("fossil", "internal")

CASES = ([Case(kind, back_end, 64 * KB, busy=busy) for kind in KINDS for back_end in BACK_ENDS for busy in (False, True)] +
         [Case("telnet", back_end, 64 * KB, "esc", busy) for back_end in BACK_ENDS for busy in (False, True)] +
         [Case(kind, "fossil", 1024 * KB) for kind in KINDS] +
         [Case("telnet", "internal", 256 * KB)])

if __name__ == "__main__":
    run_table(ecla_binary(), CASES)
