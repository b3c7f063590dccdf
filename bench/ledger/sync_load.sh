#!/usr/bin/env bash
# Memory of a seed while many clients read its whole ledger: a real seed
# process on loopback starts on a scratch data directory whose ledger file
# (written before start in the stored format) is about LEDGER_MB (8) MB and
# holds every kind of record: accounts with and without password hashes,
# transactions, blocks, loans, grant requests, market listings, offers and
# their claims, feedback, mobile grants, verified e-mails, one-time-code
# challenges and their history. Then CLIENTS (8) clients read
# GET /api/ledger/sync back to back for DURATION (60) seconds, each reading the whole
# reply, while the seed's VmRSS is sampled every SAMPLE_MS (20) ms. Prints the
# ledger file's size, the replies served, the seed's RSS before, at its peak
# (sampled and VmHWM) and a few seconds after, against the bound
# 100 MiB + 8 x the ledger file. Stops by itself and removes its scratch
# directory.
# Usage: bench/ledger/sync_load.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
arg=$(realpath "${1:-build}")
node="$arg"
[ -d "$arg" ] && node="$arg/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
exec python3 - "$node" "$(dirname "$(realpath "$0")")" <<'PY'
import json, os, socket, subprocess, sys, tempfile, threading, time
node = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from ledger_fixture import make_ledger, start_seed, free_port
ledger_mb = float(os.environ.get("LEDGER_MB", 8))
clients = int(os.environ.get("CLIENTS", 8))
seconds = float(os.environ.get("DURATION", 60))
sample_ms = float(os.environ.get("SAMPLE_MS", 20))

def get(port, path, keep=False, timeout=120):
    """The reply's body (kept only when asked; else its length)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    parts, size, buf = [], 0, bytearray(1 << 20)
    while True:
        n = s.recv_into(buf)
        if n == 0: break
        size += n
        if keep: parts.append(bytes(buf[:n]))
    s.close()
    if not keep: return size
    data = b"".join(parts)
    return data.split(b"\r\n\r\n", 1)[1]

def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"): return int(line.split()[1])

def mib(kib): return kib / 1024

with tempfile.TemporaryDirectory() as scratch:
    data = f"{scratch}/seed"
    os.makedirs(data)
    ledger_file = f"{data}/tolvex_ledger.db"
    make_ledger(ledger_file, int(ledger_mb * 1e6))
    port = free_port()
    proc = start_seed(node, data, port)
    try:
        time.sleep(1)
        ledger_mib = os.path.getsize(ledger_file) / 2**20  # as the seed saved it at start
        bound = 100 + 8 * ledger_mib
        before = mib(status_kib(proc.pid, "VmRSS"))
        body = get(port, "/api/ledger/sync", keep=True)
        st = json.loads(body)["ledger_state"]
        hashes = sum(a["password_hash"] is not None for a in st["accounts"].values())
        codes = sum(c["code_hash"] != "" for c in st["otp_challenges"].values()) + \
            sum(c["code_hash"] != "" for h in st["otp_history"].values() for c in h)
        if hashes or codes: raise SystemExit(f"the sync reply carries {hashes} password hashes, {codes} codes")
        print(f"ledger file {ledger_mib:.2f} MiB ({len(st['accounts'])} accounts, {len(st['transactions'])} "
              f"transactions), reply {len(body) / 2**20:.2f} MiB; "
              f"{clients} clients for {seconds:.0f} s; {node}", flush=True)

        stop = time.monotonic() + seconds
        served, failed, lock = [0], [0], threading.Lock()
        def client():
            while time.monotonic() < stop:
                try: ok = get(port, "/api/ledger/sync") > 1000
                except OSError: ok = False
                with lock:
                    if ok: served[0] += 1
                    else: failed[0] += 1
        peak = [before]
        def sampler():
            start = time.monotonic()
            next_line = 10.0
            while time.monotonic() < stop:
                rss = mib(status_kib(proc.pid, "VmRSS"))
                peak[0] = max(peak[0], rss)
                if time.monotonic() - start >= next_line:
                    print(f"  {next_line:4.0f} s: RSS {rss:7.1f} MiB, peak so far {peak[0]:7.1f}, "
                          f"{served[0]} replies", flush=True)
                    next_line += 10
                time.sleep(sample_ms / 1000)
        threads = [threading.Thread(target=client) for _ in range(clients)]
        threads.append(threading.Thread(target=sampler))
        t0 = time.monotonic()
        for th in threads: th.start()
        for th in threads: th.join()
        wall = time.monotonic() - t0
        time.sleep(3)
        after = mib(status_kib(proc.pid, "VmRSS"))
        hwm = mib(status_kib(proc.pid, "VmHWM"))
        verdict = "within" if max(peak[0], hwm) <= bound and after <= bound else "OVER"
        print(f"{served[0]} replies ({served[0] / wall:.1f}/s), {failed[0]} failed")
        print(f"seed RSS: before {before:.1f}  peak {peak[0]:.1f} (VmHWM {hwm:.1f})  3 s after {after:.1f} MiB; "
              f"bound 100 + 8 x {ledger_mib:.2f} = {bound:.1f} MiB: {verdict}")
    finally:
        proc.kill(); proc.wait()
PY
