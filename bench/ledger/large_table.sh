#!/usr/bin/env bash
# A table text larger than the reply budget: an idle seed on a ledger file of
# about LEDGER_MB (110) MB (a sync text of about 95 MiB). For each node given,
# a seed starts on its own copy of the same ledger and answers ROUNDS (3)
# rounds of GET /api/ledger/sync and GET /api/auth/users; prints each answer's
# status and time, the seed's peak RSS while answering against 100 MiB + 3 x
# the ledger file,
# and whether every node's bytes are the same as the first node's (times of
# today aside: the reply's stamp and the accounts each seed makes at its start).
# IDLE (5) seconds pass between a seed's start and its first request.
# Usage: [LEDGER_MB=110 ROUNDS=3 IDLE=5] bench/ledger/large_table.sh NODE [NODE...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 NODE [NODE...]"; exit 1; }
. "$(dirname "$(realpath "$0")")/../lib.sh"
bench_nodes "$@"
exec python3 - "$(dirname "$(realpath "$0")")" "${nodes[@]}" <<'PY'
import hashlib, os, re, shutil, socket, sys, tempfile, threading, time
sys.path.insert(0, sys.argv[1])
from ledger_fixture import make_ledger, start_seed, free_port, rss_mib
nodes = sys.argv[2:]
ledger_mb = float(os.environ.get("LEDGER_MB", 110))
today = time.strftime("%Y-%m-%d", time.gmtime()).encode()
rounds = int(os.environ.get("ROUNDS", 3))
idle = float(os.environ.get("IDLE", 5))

def get(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    chunks = []
    while True:
        c = s.recv(1 << 20)
        if not c: break
        chunks.append(c)
    s.close()
    data = b"".join(chunks)
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/") else 0, data.split(b"\r\n\r\n", 1)[-1]

with tempfile.TemporaryDirectory() as scratch:
    ledger = f"{scratch}/tolvex_ledger.db"
    make_ledger(ledger, int(ledger_mb * 1e6))
    ledger_mib = os.path.getsize(ledger) / 2**20
    bound = 100 + 3 * ledger_mib
    print(f"ledger file {ledger_mib:.1f} MiB; bound 100 + 3 x {ledger_mib:.1f} = {bound:.1f} MiB", flush=True)
    first = {}
    for index, node in enumerate(nodes):
        data = f"{scratch}/node{index}"
        os.makedirs(data)
        shutil.copy(ledger, f"{data}/tolvex_ledger.db")
        port = free_port()
        proc = start_seed(node, data, port)
        try:
            time.sleep(idle)  # an idle seed: what its start-up freed has gone back
            start = rss_mib(proc.pid)
            peak, stop = [start], [False]
            def sample():
                while not stop[0]:
                    peak[0] = max(peak[0], rss_mib(proc.pid)); time.sleep(0.05)
            t = threading.Thread(target=sample); t.start()
            lines, same = [], True
            for r in range(rounds):
                for path in ("/api/ledger/sync", "/api/auth/users"):
                    t0 = time.monotonic()
                    st, body = get(port, path)
                    ms = (time.monotonic() - t0) * 1000
                    # Times of today (the reply's stamp, the accounts the
                    # seed made at its start) differ from run to run.
                    body = re.sub(rb'"' + today + rb'T[0-9:.]*Z"', b'"T"', body)
                    digest = hashlib.sha256(body).hexdigest()
                    first.setdefault(path, digest)
                    same = same and first[path] == digest
                    lines.append(f"{path} {st} {len(body) / 2**20:.1f} MiB {ms:.0f} ms")
            stop[0] = True; t.join()
            hwm = rss_mib(proc.pid, "VmHWM")
            print(f"{node}:\n  " + "\n  ".join(lines))
            print(f"  RSS at the first request {start:.1f} MiB, peak while answering {peak[0]:.1f} MiB "
                  f"({'within' if peak[0] <= bound else 'OVER'}; start-up peak VmHWM {hwm:.1f}); "
                  f"bytes {'the same as the first node' if same else 'DIFFERENT'}", flush=True)
        finally:
            proc.kill(); proc.wait()
PY
