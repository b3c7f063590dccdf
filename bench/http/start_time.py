#!/usr/bin/env python3
"""Start to first answer: how long a seed takes from its exec to the first
whole reply of GET /api/health, for node builds side by side, their runs
interleaved (a run of each build per round) so that a busy machine weighs on
all alike.

    bench/http/start_time.py NODE [NODE...]

NODE is a build directory or a tolvex-node program. Settings (environment):
ROUNDS (20), PORT (18095), FRESH (0: each build restarts on a data directory
its first run made; 1: a new data directory every run, identity and ledger
made anew), BUSY (0: that many processes spinning on the CPU meanwhile, for a
machine under load), CPUS (the cores the node may run on, e.g. "0-3"; default
all). Prints each build's median, quartiles and worst in milliseconds, and the
ratio of each median to the first build's.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from node_builds import node_path

ROUNDS = int(os.environ.get("ROUNDS", "20"))
PORT = int(os.environ.get("PORT", "18095"))
FRESH = os.environ.get("FRESH", "0") == "1"
BUSY = int(os.environ.get("BUSY", "0"))
CPUS = os.environ.get("CPUS", "")
REQUEST = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def first_answer(deadline):
    """Asks until a whole reply comes; returns its status line."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=2) as s:
                s.sendall(REQUEST)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                if reply.startswith(b"HTTP/1.1 "):
                    return reply.split(b"\r\n", 1)[0].decode()
        except OSError:
            pass
        time.sleep(0.0005)
    return None


def one_run(node, data_dir):
    argv = [node, "--seed", "--headless", "--port", str(PORT), "--data-dir", data_dir]
    if CPUS:
        argv = ["taskset", "-c", CPUS] + argv
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = first_answer(start + 30)
    elapsed = (time.monotonic() - start) * 1000
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    if status is None or " 200 " not in status + " ":
        sys.exit(f"{node}: no answer ({status})")
    return elapsed


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    nodes = [node_path(a) for a in sys.argv[1:]]
    work = tempfile.mkdtemp()
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(BUSY)]
    try:
        dirs = [os.path.join(work, f"data{i}") for i in range(len(nodes))]
        if not FRESH:
            for node, d in zip(nodes, dirs):
                one_run(node, d)  # makes the identity and the ledger once
        times = [[] for _ in nodes]
        for r in range(ROUNDS):
            for i, node in enumerate(nodes):
                d = dirs[i]
                if FRESH:
                    d = os.path.join(work, f"fresh{r}-{i}")
                times[i].append(one_run(node, d))
                if FRESH:
                    shutil.rmtree(d, ignore_errors=True)
        base = statistics.median(times[0])
        print(f"start to first answer, {ROUNDS} interleaved rounds, fresh={int(FRESH)} busy={BUSY}")
        for node, t in zip(nodes, times):
            q = statistics.quantiles(t, n=4)
            med = statistics.median(t)
            print(f"  {node}: median {med:.1f} ms (quartiles {q[0]:.1f}-{q[2]:.1f}, worst {max(t):.1f})"
                  f"  x{med / base:.2f}")
    finally:
        for b in busy:
            b.kill()
            b.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
