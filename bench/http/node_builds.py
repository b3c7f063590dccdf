# What the Python benchmarks share with bench/lib.sh's bench_nodes: the
# tolvex-node program an argument names (a build directory or the program).
import os
import sys


def node_path(arg):
    """The tolvex-node program `arg` names; ends the script when there is none."""
    p = os.path.realpath(arg)
    if os.path.isdir(p):
        p = os.path.join(p, "tolvex-node")
    if not os.access(p, os.X_OK):
        sys.exit(f"no {p}")
    return p
