"""The paste table's large rows: every line kind on both back ends, with and without a busy process on
the door's core, behind ESCs, up to 1 MB on the FOSSIL and 256 KB on the internal driver, whose line
runs at the drop file's 38400 bit/s; every pass comes back and the files hold exactly what was typed."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_support import ecla_binary  # noqa: E402
from paste_support import KB, Case, run_table  # noqa: E402

KINDS = ("telnet", "raw", "stdio", "fd", "pty")
BACK_ENDS = ("fossil", "internal")

# The internal driver's rows take the line's time (64 KB in about 17 s at 38400 bit/s).
CASES = ([Case(kind, "fossil", 64 * KB, busy=busy) for kind in KINDS for busy in (False, True)] +
         [Case(kind, "internal", 16 * KB) for kind in KINDS] +
         [Case(kind, "internal", 16 * KB, busy=True) for kind in ("stdio", "pty")] +
         [Case("telnet", "internal", 64 * KB, busy=busy) for busy in (False, True)] +
         [Case("telnet", back_end, 32 * KB, "esc", busy) for back_end in BACK_ENDS for busy in (False, True)] +
         [Case(kind, "fossil", 1024 * KB) for kind in KINDS] +
         [Case("telnet", "internal", 256 * KB)])

if __name__ == "__main__":
    run_table(ecla_binary(), CASES)
