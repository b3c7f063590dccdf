#!/usr/bin/env bash
# Two builds of the node side by side, interleaved in one run: for each a seed
# process on loopback starts on its own copy of one ledger file of about
# LEDGER_MB (8) MB (ledger_fixture.py). Then, ROUNDS (15) times, on each seed in
# turn (the order alternating each round): a 1-credit transfer (a new version
# of the ledger), IDLE (2) seconds with nothing sent, then one GET
# /api/ledger/sync read whole (the first sync of that version on an idle
# seed), then one POST /api/ledger/transfer whose body is padded with blanks to
# BODY_BYTES (1100000). Then both seeds rest for SETTLE (5) seconds and their
# CPU time (user + system) is taken over REST (60) seconds with nothing sent.
# IDLE may be a fraction (0.05, 1.5). Prints each build's medians (and 90th
# percentiles) of the sync and the large body, the seed's CPU time (mean) and
# minor page faults (median) during a sync, its CPU at rest, and the ratios of
# the second build to the first, and the median page faults of a large body.
# NEW_ENV ("NAME=VALUE ...") is added to the second build's environment
# (allocator settings, say).
# Usage: bench/ledger/fresh_sync.sh BASE_BUILD_DIR_OR_NODE NEW_BUILD_DIR_OR_NODE
set -euo pipefail
nodes=()
for arg in "${1:?base build}" "${2:?new build}"; do
  arg=$(realpath "$arg")
  [ -d "$arg" ] && arg="$arg/tolvex-node"
  [ -x "$arg" ] || { echo "no $arg (build first)"; exit 1; }
  nodes+=("$arg")
done
exec python3 - "${nodes[@]}" "$(dirname "$(realpath "$0")")" <<'PY'
import json, os, shutil, socket, statistics, subprocess, sys, tempfile, time
nodes = sys.argv[1:3]
sys.path.insert(0, sys.argv[3])
from ledger_fixture import make_ledger, funded_accounts, free_port
ledger_mb = float(os.environ.get("LEDGER_MB", 8))
rounds = int(os.environ.get("ROUNDS", 15))
idle = float(os.environ.get("IDLE", 2))
body_bytes = int(os.environ.get("BODY_BYTES", 1100000))
settle = float(os.environ.get("SETTLE", 5))
rest = float(os.environ.get("REST", 60))
new_env = dict(kv.split("=", 1) for kv in os.environ.get("NEW_ENV", "").split())

def request(port, method, path, body=b""):
    """(status, reply bytes, seconds from sending the request to the reply's last byte)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if method == "POST": head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    t0 = time.perf_counter()
    s.sendall(head.encode() + b"\r\n" + body)
    data, buf = bytearray(), bytearray(1 << 20)
    while (n := s.recv_into(buf)): data += buf[:n]
    t = time.perf_counter() - t0
    s.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, len(data), t

def stat_fields(pid): return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()

def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def minor_faults(pid): return int(stat_fields(pid)[7])

def start_seed(node, data, port, extra):
    env = {"PATH": "/usr/bin:/bin", "TOLVEX_DIST_DIR": "/no/dashboard", **extra}
    proc = subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", data, "--port", str(port)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            if request(port, "GET", "/api/health")[0] == 200: return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("a seed did not start")

def pct(xs, q): return sorted(xs)[min(len(xs) - 1, int(q * len(xs)))]

with tempfile.TemporaryDirectory() as scratch:
    make_ledger(f"{scratch}/ledger.db", int(ledger_mb * 1e6))
    a, b = funded_accounts(f"{scratch}/ledger.db")[:2]
    seeds = []
    for i, node in enumerate(nodes):
        data = f"{scratch}/seed{i}"
        os.makedirs(data)
        shutil.copy(f"{scratch}/ledger.db", f"{data}/tolvex_ledger.db")
        port = free_port()
        seeds.append((node, port, start_seed(node, data, port, new_env if i == 1 else {})))
    try:
        print(f"ledger file {os.path.getsize(f'{scratch}/ledger.db') / 2**20:.2f} MiB, {rounds} rounds, "
              f"idle {idle:g} s before each sync, body {body_bytes} bytes"
              + (f", NEW_ENV {os.environ['NEW_ENV']}" if new_env else ""), flush=True)
        transfer = json.dumps({"from": a, "to": b, "amount": 1}).encode()
        nobody = json.dumps({"from": "nobody-a", "to": "nobody-b", "amount": 1}).encode()
        padded = nobody + b" " * max(body_bytes - len(nobody), 0)
        syncs, bodies, statuses = [[], []], [[], []], [set(), set()]
        sync_cpu, sync_faults, body_faults = [[], []], [[], []], [[], []]
        for r in range(rounds):
            for i in ([0, 1] if r % 2 == 0 else [1, 0]):
                _, port, proc = seeds[i]
                st, _, _ = request(port, "POST", "/api/ledger/transfer", transfer)
                if st != 200: raise SystemExit(f"a transfer on seed {i} gave {st}")
                time.sleep(idle)
                cpu, faults = cpu_seconds(proc.pid), minor_faults(proc.pid)
                st, size, t = request(port, "GET", "/api/ledger/sync")
                if st != 200 or size < 1000: raise SystemExit(f"a sync on seed {i} gave {st}")
                syncs[i].append(t * 1000)
                sync_cpu[i].append((cpu_seconds(proc.pid) - cpu) * 1000)
                sync_faults[i].append(minor_faults(proc.pid) - faults)
                faults = minor_faults(proc.pid)
                st, _, t = request(port, "POST", "/api/ledger/transfer", padded)
                body_faults[i].append(minor_faults(proc.pid) - faults)
                statuses[i].add(st)
                bodies[i].append(t * 1000)
        time.sleep(settle)
        before = [cpu_seconds(p.pid) for _, _, p in seeds]
        time.sleep(rest)
        at_rest = [cpu_seconds(p.pid) - c for (_, _, p), c in zip(seeds, before)]
        for i, (node, _, _) in enumerate(seeds):
            print(f"{'base' if i == 0 else 'new':>4} {node}\n"
                  f"     fresh sync: median {statistics.median(syncs[i]):7.1f} ms, p90 {pct(syncs[i], 0.9):7.1f} ms; "
                  f"seed CPU {statistics.mean(sync_cpu[i]):.0f} ms, {statistics.median(sync_faults[i]):.0f} page faults "
                  f"(mean, median)\n"
                  f"     {body_bytes}-byte body: median {statistics.median(bodies[i]):7.1f} ms, "
                  f"p90 {pct(bodies[i], 0.9):7.1f} ms (status {sorted(statuses[i])}); "
                  f"{statistics.median(body_faults[i]):.0f} page faults (median)\n"
                  f"     CPU at rest: {at_rest[i]:.2f} s over {rest:.0f} s", flush=True)
        ratio = lambda xs: statistics.median(xs[1]) / statistics.median(xs[0])
        print(f"ratios new/base: fresh sync {ratio(syncs):.2f}x, body {ratio(bodies):.2f}x, CPU at rest "
              + (f"{at_rest[1] / at_rest[0]:.2f}x" if at_rest[0] > 0 else f"{at_rest[1]:.2f} s vs 0 s"))
    finally:
        for _, _, p in seeds:
            p.kill(); p.wait()
PY
