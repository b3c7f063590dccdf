#!/usr/bin/env bash
# A seed's bootstrap reply after its peer table was filled, and an ordinary
# node's bootstrap through it, with real processes in a private network
# namespace. COUNT (10000) heartbeats from loopback fill the seed's table, in
# two cases: "plain", 128-byte printable node ids (as a poll flood leaves it),
# and "longest", every text at the longest the table keeps (node id and key
# 128 bytes, endpoint 300) made of control bytes, which JSON writes as six
# characters each. For each case and each loopback rate in RATES ("lo 1gbit
# 100mbit"; a rate shapes loopback with tc), prints the seed's reply size and
# the median time to fetch it whole, then the median time of an ordinary
# node's GET /api/network/bootstrap and whether it passed on the seed's peers
# or fell back to its own. The node's road waits 4 s for the whole reply.
# With LOAD set (seconds), each case then ends with a load on loopback: CLIENTS
# (128) clients loop the ordinary node's GET /api/network/bootstrap for LOAD
# seconds while /api/health is asked of it every 200 ms (SLOW of the clients
# read at PACE_KB (2) KB/s through a 4 KiB receive buffer); prints the replies
# (passed on from the seed, the node's own, 503), the resident memory of the
# node and of the seed (start, peak, end) against the bound 100 MiB + 3 x the
# seed's reply, and the slowest health answer.
# Usage: [LOAD=60 CASES=longest RATES=lo CLIENTS=128 SLOW=0 PACE_KB=2] bench/mesh/bootstrap_flood.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
node="$build/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
here=$(dirname "$(realpath "$0")")
if [ -z "${TOLVEX_BENCH_NS_SCRATCH:-}" ]; then
  source "$here/../lib.sh"
  run_in_seed_namespace "$build" "$0" "$build"
  exit $?
fi
exec python3 - "$node" "$TOLVEX_BENCH_NS_SCRATCH" "$here" <<'PY'
import json, multiprocessing, os, socket, statistics, subprocess, sys, threading, time
node, scratch = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from loopback import exchange, rss_kib, wait_up
count = int(os.environ.get("COUNT", 10000))
rates = os.environ.get("RATES", "lo 1gbit 100mbit").split()
runs = int(os.environ.get("RUNS", 3))
cases = os.environ.get("CASES", "plain longest").split()
load = float(os.environ.get("LOAD", 0))
clients = int(os.environ.get("CLIENTS", 128))
slow = int(os.environ.get("SLOW", 0))
pace_kb = float(os.environ.get("PACE_KB", 2))

# Control bytes JSON writes as "\u00XX" (no short escape, not trimmed as white space).
controls = [chr(c) for c in range(1, 0x20) if chr(c) not in "\b\t\n\f\r\x1c\x1d\x1e\x1f"]

def longest(n, i):
    """n control bytes; those in the middle tell peer i apart."""
    middle = ""
    for _ in range(4):
        middle += controls[i % len(controls)]
        i //= len(controls)
    return controls[0] * 2 + middle + controls[0] * (n - 6)

def hello(case, i):
    if case == "plain":
        return {"node_id": (f"node-{i:08d}-" + "x" * 128)[:128], "public_key": "a" * 64, "vram_total_gb": 8.0}
    return {"node_id": longest(128, i), "public_key": longest(128, i), "endpoint": "127.0.0.1:" + longest(290, i),
            "vram_total_gb": 1.2345678e-5}

def shape(rate):
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    if rate != "lo":
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "1mb",
                        "latency", "100ms"], check=True)

def slow_read(port, path, stop):
    """Reads the reply at PACE_KB KB/s through a 4 KiB receive buffer until
    it ends or `stop`: "slow whole" or "slow cut" (the node ended it early)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    got, head, t0 = 0, b"", time.monotonic()
    try:
        while time.monotonic() < stop:
            chunk = s.recv(4096)
            if not chunk: break
            if len(head) < 4096: head += chunk
            got += len(chunk)
            ahead = got / (pace_kb * 1000) - (time.monotonic() - t0)
            if ahead > 0: time.sleep(min(ahead, max(0.0, stop - time.monotonic())))
    except OSError:
        return "slow cut"
    finally:
        s.close()
    length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), None)
    if length is None: return "slow cut"
    return "slow whole" if got >= head.find(b"\r\n\r\n") + 4 + length else "slow cut" if time.monotonic() < stop else "slow held"

def load_client(stop, counts, is_slow=False):
    """One client looping the ordinary node's bootstrap until `stop`."""
    while is_slow and time.monotonic() < stop:
        try: key = slow_read(4041, "/api/network/bootstrap", stop)
        except OSError: key = "error"
        with counts[key].get_lock(): counts[key].value += 1
    while time.monotonic() < stop:
        try:
            _, _, raw = timed(4041, "/api/network/bootstrap")
            status = int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/") else 0
            if status == 200:
                # Peers counted by their node ids: the seed's answer lists its whole table.
                key = "seed" if raw.count(b'"node_id"') > count // 2 else "own"
            else:
                key = "503" if status == 503 else "other"
        except (OSError, IndexError, ValueError):
            key = "error"
        with counts[key].get_lock(): counts[key].value += 1

def load_process(n, slow_n, stop, counts):
    ts = [threading.Thread(target=load_client, args=(stop, counts, i < slow_n)) for i in range(n)]
    for t in ts: t.start()
    for t in ts: t.join()

def load_run(procs, seed_reply_bytes):
    """CLIENTS clients loop the ordinary node's bootstrap for LOAD seconds, in
    processes of their own (so the probes here are not held up by them)."""
    stop = time.monotonic() + load
    keys = ("seed", "own", "503", "other", "error", "slow whole", "slow cut", "slow held")
    counts = {k: multiprocessing.Value("q", 0) for k in keys}
    health, rss = [], {"node": [], "seed": []}
    def prober():
        while time.monotonic() < stop:
            t0 = time.monotonic()
            try: exchange(4041, "GET", "/api/health", timeout=60); health.append(time.monotonic() - t0)
            except OSError: health.append(float("inf"))
            time.sleep(0.2)
    def sampler():
        while time.monotonic() < stop:
            rss["seed"].append(rss_kib(procs[0].pid) / 1024)
            rss["node"].append(rss_kib(procs[1].pid) / 1024)
            time.sleep(0.05)
    n = min(clients, os.cpu_count() or 4)
    share = lambda total, i: total // n + (i < total % n)
    workers = [multiprocessing.Process(target=load_process, args=(share(clients, i), share(slow, i), stop, counts))
               for i in range(n)]
    threads = [threading.Thread(target=prober), threading.Thread(target=sampler)]
    for w in workers: w.start()
    for t in threads: t.start()
    for t in threads: t.join()
    for w in workers: w.join()
    time.sleep(3)
    c = {k: v.value for k, v in counts.items()}
    bound = 100 + 3 * seed_reply_bytes / 2**20
    print(f"  load: {clients} clients for {load:.0f} s: {c['seed']} replies passed on from the seed, "
          f"{c['own']} from the node's own table, {c['503']} 503, {c['other']} other, "
          f"{c['error']} failed; slowest /api/health {max(health):.3f} s (median {statistics.median(health):.3f})")
    if slow:
        print(f"  slow readers ({slow} of them at {pace_kb:g} KB/s): {c['slow whole']} replies taken whole, "
              f"{c['slow cut']} ended early by the node, {c['slow held']} still being read at the end")
    for name, pid in (("node", procs[1].pid), ("seed", procs[0].pid)):
        xs = rss[name]
        end = rss_kib(pid) / 1024
        verdict = "within" if max(xs) <= bound else "OVER"
        print(f"  {name:>4} RSS: start {xs[0]:7.1f}  peak {max(xs):7.1f}  3 s after {end:7.1f} MiB; "
              f"bound 100 + 3 x {seed_reply_bytes / 2**20:.2f} = {bound:.1f} MiB: {verdict}")

def timed(port, path):
    """Seconds to the first byte and to the whole reply, and the reply."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data, first = bytearray(), None
    while chunk := s.recv(1 << 20):
        first = first or time.monotonic() - t0
        data += chunk
    s.close()
    return first, time.monotonic() - t0, bytes(data)

base = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TOLVEX_DIST_DIR": "/no/dashboard"}
print(f"{count} peers registered by heartbeat, {runs} runs per figure (medians)")
for case in cases:
    d = f"{scratch}/{case}"
    procs = [subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", f"{d}/seed", "--port", "40083"],
                              env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        wait_up(40083)
        for i in range(count):
            exchange(40083, "POST", "/api/network/heartbeat", json.dumps(hello(case, i)).encode())
        procs.append(subprocess.Popen([node, "--headless", "--data-dir", f"{d}/node", "--port", "4041"],
                                      env=dict(base, TOLVEX_SEED_HOST="127.0.0.1"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_up(4041)
        for rate in rates:
            shape(rate)
            seed_first, seed_times, node_times, passed = [], [], [], []
            for _ in range(runs):
                first, t, raw = timed(40083, "/api/network/bootstrap")
                seed_first.append(first)
                seed_times.append(t)
                size = len(raw)
                _, t, raw = timed(4041, "/api/network/bootstrap")
                node_times.append(t)
                passed.append(len(json.loads(raw.split(b"\r\n\r\n", 1)[1])["active_peers"]))
            print(f"{case:>8} {rate:>8}: seed reply {size / 2**20:6.2f} MiB, first byte {statistics.median(seed_first):6.3f} s, "
                  f"whole {statistics.median(seed_times):6.3f} s; node bootstrap {statistics.median(node_times):6.3f} s, "
                  f"peers passed on {passed}")
        shape("lo")
        if load: load_run(procs, size)
    finally:
        for p in procs: p.kill(); p.wait()
PY
