#!/usr/bin/env bash
# Many readers of a reply that grows with the ledger, and what they cost the
# seed: a real seed process on loopback whose ledger file (written before start)
# is about LEDGER_MB (8) MB. READERS (64) clients loop GET ROUTE
# (/api/ledger/sync; any list route works, e.g. /api/ledger/transactions or
# /api/auth/users) for DURATION (60) seconds. With RATE_KIB set, each reader is
# slow: a small receive buffer and RATE_KIB KiB read a second, so each reply is
# held a long time (0: read as fast as possible). Meanwhile /api/health is asked
# every 200 ms and, with TRANSFERS=1, one client sends transfers back to back.
# Prints the replies served and refused (503), the seed's RSS before, at its peak
# and after, against the bound 100 MiB + 8 x the ledger file, the slowest health
# answer, and a transfer's median and 90th percentile time with no readers and
# with them.
# Usage: [LEDGER_MB=8 READERS=64 ROUTE=/api/ledger/sync RATE_KIB=0 DURATION=60 TRANSFERS=1]
#        bench/ledger/readers.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
arg=$(realpath "${1:-build}")
node="$arg"
[ -d "$arg" ] && node="$arg/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
ulimit -n 65536 2>/dev/null || true
exec python3 - "$node" "$(dirname "$(realpath "$0")")" <<'PY'
import json, multiprocessing, os, random, socket, statistics, subprocess, sys, tempfile, threading, time
node = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from ledger_fixture import make_ledger, funded_accounts, start_seed, free_port, rss_mib
ledger_mb = float(os.environ.get("LEDGER_MB", 8))
readers = int(os.environ.get("READERS", 64))
route = os.environ.get("ROUTE", "/api/ledger/sync")
rate_kib = float(os.environ.get("RATE_KIB", 0))
seconds = float(os.environ.get("DURATION", 60))
with_transfers = os.environ.get("TRANSFERS", "1") == "1"

def request(port, method, path, body=b"", timeout=300, rate=0.0):
    """(status, reply bytes) of one exchange; `rate` KiB/s reads slowly."""
    s = socket.socket()
    if rate:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if method == "POST": head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    size, first, t0 = 0, b"", time.monotonic()
    step = 16384 if rate else 1 << 20
    while True:
        chunk = s.recv(step)
        if not chunk: break
        if len(first) < 16: first += chunk[:16]
        size += len(chunk)
        if rate:
            ahead = size / (rate * 1024) - (time.monotonic() - t0)
            if ahead > 0: time.sleep(ahead)
    s.close()
    status = int(first.split(b" ")[1]) if first.startswith(b"HTTP/") else 0
    return status, size

def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")

with tempfile.TemporaryDirectory() as scratch:
    data = f"{scratch}/seed"
    os.makedirs(data)
    ledger_file = f"{data}/tolvex_ledger.db"
    make_ledger(ledger_file, int(ledger_mb * 1e6))
    funded = funded_accounts(ledger_file)
    port = free_port()
    proc = start_seed(node, data, port)
    try:
        time.sleep(1)
        ledger_mib = os.path.getsize(ledger_file) / 2**20
        bound = 100 + 8 * ledger_mib
        rng = random.Random(3)
        def transfer():
            a, b = rng.sample(funded, 2)
            t0 = time.monotonic()
            st, _ = request(port, "POST", "/api/ledger/transfer",
                            json.dumps({"from": a, "to": b, "amount": 1}).encode())
            return st, (time.monotonic() - t0) * 1000
        quiet = []
        if with_transfers:
            for _ in range(40):
                st, ms = transfer()
                if st == 200: quiet.append(ms)
        before = rss_mib(proc.pid)
        _, reply_size = request(port, "GET", route)
        kind = f"slow readers ({rate_kib:g} KiB/s)" if rate_kib else "readers"
        print(f"ledger file {ledger_mib:.2f} MiB, {route} reply {reply_size / 2**20:.2f} MiB; {readers} {kind} for "
              f"{seconds:.0f} s; {node}", flush=True)

        stop = time.monotonic() + seconds
        # The readers run in processes of their own, so that the probes below
        # are not held up by the readers' share of one interpreter.
        keys = ("ok", "503", "other", "error")
        shared = {k: multiprocessing.Value("q", 0) for k in keys}
        counts = {}
        def reader():
            while time.monotonic() < stop:
                try:
                    st, _ = request(port, "GET", route, rate=rate_kib)
                    key = "ok" if st == 200 else "503" if st == 503 else "other"
                except OSError: key = "error"
                with shared[key].get_lock(): shared[key].value += 1
                if key != "ok": time.sleep(0.05)
        def reader_process(n):
            ts = [threading.Thread(target=reader) for _ in range(n)]
            for t in ts: t.start()
            for t in ts: t.join()
        procs_n = min(readers, os.cpu_count() or 4)
        workers = [multiprocessing.Process(target=reader_process, args=(readers // procs_n + (i < readers % procs_n),))
                   for i in range(procs_n)]
        health, loaded = [], []
        def prober():
            while time.monotonic() < stop:
                t0 = time.monotonic()
                try: request(port, "GET", "/api/health", timeout=60); ms = (time.monotonic() - t0) * 1000
                except OSError: ms = float("inf")
                health.append(ms)
                time.sleep(0.2)
        def transferrer():
            while time.monotonic() < stop:
                try:
                    st, ms = transfer()
                    if st == 200: loaded.append(ms)
                except OSError: pass
        peak = [before]
        def sampler():
            start, next_line = time.monotonic(), 10.0
            while time.monotonic() < stop:
                rss = rss_mib(proc.pid)
                peak[0] = max(peak[0], rss)
                if time.monotonic() - start >= next_line:
                    print(f"  {next_line:4.0f} s: RSS {rss:7.1f} MiB, peak {peak[0]:7.1f}, replies "
                          f"{shared['ok'].value}, 503 {shared['503'].value}, transfers {len(loaded)}", flush=True)
                    next_line += 10
                time.sleep(0.05)
        threads = [threading.Thread(target=prober), threading.Thread(target=sampler)]
        if with_transfers: threads.append(threading.Thread(target=transferrer))
        t0 = time.monotonic()
        for w in workers: w.start()
        for th in threads: th.start()
        for th in threads: th.join()
        wall = time.monotonic() - t0
        during = rss_mib(proc.pid)
        for w in workers: w.join(timeout=600)
        counts = {k: v.value for k, v in shared.items()}
        time.sleep(3)
        after = rss_mib(proc.pid)
        hwm = rss_mib(proc.pid, "VmHWM")
        verdict = "within" if max(peak[0], hwm) <= bound else "OVER"
        print(f"replies {counts['ok']} ({counts['ok'] / wall:.1f}/s), 503 {counts['503']}, other {counts['other']}, "
              f"failed {counts['error']}")
        print(f"seed RSS: before {before:.1f}  peak {peak[0]:.1f} (VmHWM {hwm:.1f})  at the end {during:.1f}  "
              f"after the readers {after:.1f} MiB; bound 100 + 8 x {ledger_mib:.2f} = {bound:.1f} MiB: {verdict}")
        print(f"/api/health: median {pct(health, 0.5):.0f} ms, slowest {max(health):.0f} ms ({len(health)} probes)")
        if with_transfers:
            print(f"transfer: no readers median {pct(quiet, 0.5):.0f} ms (p90 {pct(quiet, 0.9):.0f}); with readers "
                  f"median {pct(loaded, 0.5):.0f} ms (p90 {pct(loaded, 0.9):.0f}, {len(loaded)} transfers); "
                  f"difference of medians {pct(loaded, 0.5) - pct(quiet, 0.5):+.0f} ms")
    finally:
        proc.kill(); proc.wait()
PY
