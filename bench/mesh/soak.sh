#!/usr/bin/env bash
# Memory of the three kinds of node over a long mixed run: a seed, an ordinary
# node and a contributor (real processes, fresh data directories) in a private
# network namespace whose hosts file maps the built-in seed host to loopback.
# ACCOUNTS (300) accounts, each with a mobile number (so with a transferable
# welcome grant), are registered through the ordinary node; or, with LEDGER_MB
# set, the seed starts on a ledger file of about that many MB holding every
# kind of record (bench/ledger/ledger_fixture.py) and its funded accounts are
# used. Then CLIENTS (4) clients send 1-credit transfers between random accounts
# through the ordinary node for DURATION seconds (1200): each is relayed to the
# seed and followed by a whole-ledger sync on the ordinary node; the
# contributor syncs on its heartbeat (HEARTBEAT_SECS, 5). Then, for QUIET
# seconds (0), nothing is sent while the heartbeats' syncs go on (the ledger
# stays as it is). Every SAMPLE seconds (10) the resident memory of each process
# and the size of the seed's ledger file are sampled. Prints the series (one
# line a minute, with the bound 100 MiB + 8 x the ledger file), each node's
# start, peak and end RSS, the slope of its RSS over the last half of the
# traffic (MiB/min, least squares), whether it stayed within the bound of its
# time all along, and the spread (highest less lowest) of its RSS over the
# last 5 minutes of traffic and over the quiet time, and its CPU time over the
# traffic (and a transfer's share of it and of the page faults) and over the
# quiet time. NODE_ENV ("NAME=VALUE
# ...") is added to every node's environment (allocator settings, say).
# Stops by itself and removes its scratch directory.
# Usage: [LEDGER_MB=16 QUIET=300] DURATION=1200 bench/mesh/soak.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/../lib.sh"
node_in_seed_namespace "$0" "${1:-build}"
exec python3 - "$node" "$TOLVEX_BENCH_NS_SCRATCH" "$here" <<'PY'
import json, os, random, subprocess, sys, threading, time
node, scratch = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
sys.path.insert(0, os.path.join(sys.argv[3], "..", "ledger"))
from loopback import exchange, rss_kib, wait_up
from ledger_fixture import make_ledger, funded_accounts
ledger_mb = float(os.environ.get("LEDGER_MB", 0))
quiet = float(os.environ.get("QUIET", 0))
duration = float(os.environ.get("DURATION", 1200))
accounts = int(os.environ.get("ACCOUNTS", 300))
clients = int(os.environ.get("CLIENTS", 4))
sample = float(os.environ.get("SAMPLE", 10))
heartbeat = os.environ.get("HEARTBEAT_SECS", "5")

def http(port, method, path, body=b"", timeout=60):
    """The status code of the reply (0 when there is no status line)."""
    data = exchange(port, method, path, body, timeout)
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0

def cpu_s(pid):
    """User + system CPU seconds and page faults (minor) of the process so far."""
    try: fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError: return (float("nan"), float("nan"))
    return ((int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), int(fields[7]))

def rss_mib(pid):
    try: return rss_kib(pid) / 1024
    except (OSError, TypeError): return float("nan")

base = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TOLVEX_DIST_DIR": "/no/dashboard"}
base.update(kv.split("=", 1) for kv in os.environ.get("NODE_ENV", "").split())
names = ["seed", "node", "contrib"]
ports = {"seed": 40083, "node": 4041, "contrib": 4042}
procs = {}
try:
    if ledger_mb:
        os.makedirs(f"{scratch}/seed")
        make_ledger(f"{scratch}/seed/tolvex_ledger.db", int(ledger_mb * 1e6))
        ids = funded_accounts(f"{scratch}/seed/tolvex_ledger.db")
    procs["seed"] = subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", f"{scratch}/seed",
                                      "--port", "40083"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_up(40083)
    for name in ("node", "contrib"):
        env = dict(base, TOLVEX_SEED_HOST="127.0.0.1", TOLVEX_HEARTBEAT_SECS=heartbeat)
        procs[name] = subprocess.Popen([node, "--headless", "--data-dir", f"{scratch}/{name}", "--port",
                                        str(ports[name])], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_up(ports[name])

    if not ledger_mb:
        ids = [f"soak{i:04d}" for i in range(accounts)]
        for i, a in enumerate(ids):
            st = http(4041, "POST", "/api/auth/register", json.dumps({"account_id": a, "password": "pw",
                                                                          "mobile": f"+1555{i:07d}"}).encode())
            if st != 200: raise SystemExit(f"registering {a} through the ordinary node gave {st}")
    ledger_file = f"{scratch}/seed/tolvex_ledger.db"
    print(f"{len(ids)} accounts, ledger file {os.path.getsize(ledger_file) / 2**20:.2f} MiB, {clients} clients "
          f"relaying transfers through the ordinary node for {duration:.0f} s, then {quiet:.0f} s quiet, heartbeat "
          f"{heartbeat} s, {node}" + (f", {os.environ['NODE_ENV']}" if os.environ.get("NODE_ENV") else ""),
          flush=True)

    stop = time.monotonic() + duration
    done, failed, lock = [0], [0], threading.Lock()
    def client(seed):
        rng = random.Random(seed)
        while time.monotonic() < stop:
            a, b = rng.sample(ids, 2)
            try: st = http(4041, "POST", "/api/ledger/transfer",
                           json.dumps({"from": a, "to": b, "amount": 1}).encode())
            except OSError: st = 0
            with lock:
                if st == 200: done[0] += 1
                else: failed[0] += 1
    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    start = time.monotonic()
    cpu_start = {n: cpu_s(procs[n].pid) for n in names}
    cpu_traffic = None
    for t in threads: t.start()

    series = []  # (minutes, ledger MiB, seed, node, contrib)
    bound = lambda ledger_mib: 100 + 8 * ledger_mib  # what a node may hold for a ledger of that size
    print(f"{'min':>5} {'ledger':>7} {'bound':>7} {'seed':>8} {'node':>8} {'contrib':>8}  transfers ok/failed  (MiB)",
          flush=True)
    next_line = 0.0
    end = duration + quiet
    while True:
        now = time.monotonic() - start
        try: ledger = os.path.getsize(ledger_file) / 2**20
        except OSError: ledger = float("nan")
        row = (now / 60, ledger, *(rss_mib(procs[n].pid) for n in names))
        series.append(row)
        if now >= next_line or now >= end:
            print(f"{row[0]:5.1f} {row[1]:7.2f} {bound(row[1]):7.1f} {row[2]:8.1f} {row[3]:8.1f} {row[4]:8.1f}  "
                  f"{done[0]}/{failed[0]}" + ("  (quiet)" if now > duration else ""), flush=True)
            next_line += 60
        if cpu_traffic is None and now >= duration: cpu_traffic = {n: cpu_s(procs[n].pid) for n in names}
        if now >= end: break
        time.sleep(min(sample, max(0.0, end - now)))
    for t in threads: t.join()
    cpu_end = {n: cpu_s(procs[n].pid) for n in names}
    quiet_rows = [r for r in series if r[0] * 60 > duration + sample]
    series = [r for r in series if r[0] * 60 <= duration + sample]

    def slope(xs, ys):
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        den = sum((x - mx) ** 2 for x in xs)
        return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0
    tail = [r for r in series if r[0] >= series[-1][0] / 2]
    print(f"after {series[-1][0]:.1f} min: ledger file {series[-1][1]:.2f} MiB, {done[0]} transfers ok, "
          f"{failed[0]} failed; bound 100 + 8 x ledger = {bound(series[-1][1]):.1f} MiB")
    for i, n in enumerate(names, start=2):
        # Samples over the bound of their own moment (a sample without a ledger size counts as within).
        over = sum(1 for r in series if r[i] > bound(r[1]))
        print(f"  {n:>7}: RSS start {series[0][i]:7.1f}  peak {max(r[i] for r in series):7.1f}  end "
              f"{series[-1][i]:7.1f} MiB; slope over the last half {slope([r[0] for r in tail], [r[i] for r in tail]):+7.2f} MiB/min; "
              + ("within the bound" if not over else f"OVER the bound in {over} of {len(series)} samples"))
        last5 = [r[i] for r in series if r[0] >= series[-1][0] - 5]
        line = f"           spread over the last 5 min of traffic {max(last5) - min(last5):6.1f} MiB"
        if quiet_rows:
            q = [r[i] for r in quiet_rows]
            line += f"; over the {quiet:.0f} s quiet: {max(q) - min(q):6.1f} MiB ({min(q):.1f} to {max(q):.1f})"
            # The lowest sample of each minute is the node at rest between
            # syncs; the highest, a sync in flight.
            minutes = {}
            for r in quiet_rows: minutes.setdefault(int(r[0] - quiet_rows[0][0]), []).append(r[i])
            rest = [min(v) for v in minutes.values()]
            tops = [max(v) for v in minutes.values()]
            line += (f"\n           quiet, each minute: at rest {' '.join(f'{x:.1f}' for x in rest)} (spread "
                     f"{max(rest) - min(rest):.1f} MiB); highest {' '.join(f'{x:.1f}' for x in tops)}")
        print(line)
        traffic_cpu = cpu_traffic[n][0] - cpu_start[n][0]
        faults = cpu_traffic[n][1] - cpu_start[n][1]
        line = (f"           CPU over the traffic {traffic_cpu:.1f} s ({traffic_cpu / max(done[0], 1):.3f} s and "
                f"{faults / max(done[0], 1):.0f} page faults a transfer)")
        if quiet: line += f"; over the quiet {cpu_end[n][0] - cpu_traffic[n][0]:.2f} s"
        print(line)
finally:
    for p in procs.values():
        p.kill()
        p.wait()
PY
