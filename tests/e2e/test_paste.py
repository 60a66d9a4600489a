"""A caller's paste arrives whole on every line kind and both back ends: short pastes here, in the
line editor and behind ESCs; the large ones and those sharing a core with a busy process are in the
load suite."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_support import ecla_binary  # noqa: E402
from paste_support import KB, Case, run_table  # noqa: E402

KINDS = ("telnet", "raw", "stdio", "fd", "pty")
BACK_ENDS = ("fossil", "internal")

if __name__ == "__main__":
    run_table(ecla_binary(), [Case(kind, back_end, 4 * KB, landing)
                              for kind in KINDS for back_end in BACK_ENDS
                              for landing in (("line", "esc") if kind == "telnet" else ("line",))])
