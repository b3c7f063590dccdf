#!/usr/bin/env bash
# Two modes.
#
# MODE=poll (the default): one client registers many different peers with a
# fresh seed on loopback: COUNT (20000) GET /api/p2p/jobs/poll requests, one
# connection each, every one with a node id of its own of ID_BYTES bytes
# (default: a 3,000-byte id, then a 128-byte id, the longest the peer table
# keeps). Prints the seed's resident memory before and after, the wall time and
# how many peers the seed reports.
#
# MODE=rate: how fast requests that read the peer table are served on an empty
# table and on a full one (10,001 peers: the built-in seed entry and kMaxPeers
# others), in a private network namespace. Two cases:
#   seed: a seed whose table heartbeats filled, every text at the longest the
#         seed keeps (node id and key 128 bytes, endpoint 300; the seed writes
#         the role "Compute" itself). Rows: heartbeats, network stats, and
#         settlements refused to a caller from another address (which the seed
#         looks up among its peers and does not find).
#   node: an ordinary node whose table it took from its seed's bootstrap reply
#         (a stand-in seed answers it), every text at its longest: node id and
#         key 128 bytes, endpoint 300, role 64. Row: heartbeats.
# Each row: requests/s on the empty table, on the full table, and empty/full
# (how many times slower the full table is served).
# WORKERS (4) clients send one request per connection for SECONDS (5) each
# run; figures are medians of RUNS (3) runs.
#
# Usage: [MODE=rate] bench/mesh/peer_flood.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
node="$build/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
here=$(dirname "$(realpath "$0")")

if [ "${MODE:-poll}" = "rate" ]; then
  if [ -z "${TOLVEX_BENCH_NS_SCRATCH:-}" ]; then
    source "$here/../lib.sh"
    run_in_seed_namespace "$build" "$0" "$build"
    exit $?
  fi
  # A second address on loopback: a caller from it is not a loopback caller.
  ip addr add 10.77.0.1/32 dev lo
  exec python3 - "$node" "$TOLVEX_BENCH_NS_SCRATCH" "$here" <<'PY'
import datetime, json, multiprocessing, os, socket, socketserver, statistics, subprocess, sys, threading, time
node, scratch = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from loopback import exchange, wait_up
workers = int(os.environ.get("WORKERS", 4))
seconds = float(os.environ.get("SECONDS", 5))
runs = int(os.environ.get("RUNS", 3))
max_peers = 10000
other_ip = "10.77.0.1"
base = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TOLVEX_DIST_DIR": "/no/dashboard"}

def text(n, i, fill):
    """n bytes, peer i's own."""
    return (f"{i:08d}-" + fill * n)[:n]

def hammer(host, port, method, path, body, until, out):
    n = 0
    while time.monotonic() < until:
        reply = exchange(port, method, path, body, host=host)
        if n == 0: out.put(reply.split(b"\r\n", 1)[0].decode())
        n += 1
    out.put(n)

def rate(host, port, method, path, body=b""):
    """Median requests/s of RUNS runs of WORKERS clients, and the status line seen."""
    figures, status = [], set()
    for _ in range(runs):
        out = multiprocessing.Queue()
        start = time.monotonic()
        until = start + seconds
        procs = [multiprocessing.Process(target=hammer, args=(host, port, method, path, body, until, out))
                 for _ in range(workers)]
        for p in procs: p.start()
        done = []
        while len(done) < workers:
            item = out.get()
            (done.append(item) if isinstance(item, int) else status.add(item))
        for p in procs: p.join()
        figures.append(sum(done) / (time.monotonic() - start))
    return statistics.median(figures), ", ".join(sorted(status))

def fill(port, hellos, clients=8):
    """Sends every heartbeat of `hellos` (a list), CLIENTS at once."""
    def send(part):
        for h in part: exchange(port, "POST", "/api/network/heartbeat", json.dumps(h).encode())
    threads = [threading.Thread(target=send, args=(hellos[k::clients],)) for k in range(clients)]
    for t in threads: t.start()
    for t in threads: t.join()

def online(port):
    return json.loads(exchange(port, "GET", "/api/network/stats").split(b"\r\n\r\n", 1)[1])["active_nodes_count"]

def report(label, rows):
    print(label)
    for name, (empty, empty_status), (full, full_status) in rows:
        print(f"  {name:<34} empty {empty:8.1f}/s   full {full:8.1f}/s   empty/full {empty / full:6.2f}"
              f"   [{empty_status} | {full_status}]")

# The measuring peer: refreshes its own entry, as a live node's heartbeats do.
probe = json.dumps({"node_id": "probe-node", "public_key": "b" * 64, "port": 4040, "vram_total_gb": 8.0}).encode()
settle = json.dumps({"requester": "a", "contributor": "b", "reward_credits": 1.0}).encode()

def seed_rows(port):
    return [
        ("heartbeat", rate("127.0.0.1", port, "POST", "/api/network/heartbeat", probe)),
        ("network stats", rate("127.0.0.1", port, "GET", "/api/network/stats")),
        (f"settle-compute from {other_ip} (403)", rate(other_ip, port, "POST", "/api/ledger/settle-compute", settle)),
    ]

def seed_case():
    d = f"{scratch}/seed"
    proc = subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", d, "--port", "40090"],
                            env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_up(40090)
        empty = seed_rows(40090)
        t0 = time.monotonic()
        fill(40090, [{"node_id": text(128, i, "n"), "public_key": text(128, i, "k"),
                      "endpoint": "127.0.0.1:" + text(290, i, "e"), "vram_total_gb": 1.2345678e-5}
                     for i in range(max_peers)])
        took = time.monotonic() - t0
        full = seed_rows(40090)
        report(f"seed: {online(40090)} peers online after filling ({took:.0f} s to fill)",
               [(e[0], e[1], f[1]) for e, f in zip(empty, full)])
    finally:
        proc.kill(); proc.wait()

class StandInSeed(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

def stand_in_seed(bootstrap_body):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            line = self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""): pass
            if line.startswith(b"GET /api/network/bootstrap "):
                status, body = "200 OK", bootstrap_body
            else:
                status, body = "404 Not Found", b"{}"
            self.wfile.write(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                             f"Connection: close\r\n\r\n".encode() + body)
    server = StandInSeed(("127.0.0.1", 40083), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

def node_case():
    now = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    peers = [{"node_id": text(128, i, "n"), "public_key": text(128, i, "k"), "endpoint": "127.0.0.1:" + text(290, i, "e"),
              "role": text(64, i, "r"), "vram_total_gb": 1.2345678e-5, "is_seed": False, "last_seen_at": now}
             for i in range(max_peers)]
    server = stand_in_seed(json.dumps({"success": True, "active_peers": peers}).encode())
    d = f"{scratch}/node"
    proc = subprocess.Popen([node, "--headless", "--data-dir", d, "--port", "40091"],
                            env=dict(base, TOLVEX_SEED_HOST="127.0.0.1"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_up(40091)
        empty = rate("127.0.0.1", 40091, "POST", "/api/network/heartbeat", probe)
        exchange(40091, "GET", "/api/network/bootstrap")
        full = rate("127.0.0.1", 40091, "POST", "/api/network/heartbeat", probe)
        report(f"node: {online(40091)} peers online after its bootstrap (role 64 bytes)",
               [("heartbeat", empty, full)])
    finally:
        proc.kill(); proc.wait()
        server.shutdown()

print(f"{workers} clients x {seconds:g} s per run, medians of {runs} runs; one request per connection")
for case in os.environ.get("CASES", "seed node").split():
    {"seed": seed_case, "node": node_case}[case]()
PY
fi

exec python3 - "$node" <<'PY'
import json, os, socket, subprocess, sys, tempfile, time
node = sys.argv[1]
count = int(os.environ.get("COUNT", 20000))
sizes = [int(s) for s in os.environ.get("ID_BYTES", "3000,128").split(",")]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def http(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536): data += chunk
    s.close()
    return data.split(b"\r\n\r\n", 1)[1]

def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024

for size in sizes:
    with tempfile.TemporaryDirectory() as scratch:
        port = free_port()
        env = {"PATH": "/usr/bin:/bin", "TOLVEX_DIST_DIR": "/no/dashboard"}
        proc = subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", f"{scratch}/seed", "--port", str(port)],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(300):
                try: http(port, "/api/health"); break
                except OSError: time.sleep(0.1)
            time.sleep(1)
            before = rss_mib(proc.pid)
            start = time.monotonic()
            for i in range(count):
                node_id = (f"node-{i:08d}-" + "x" * size)[:size]
                http(port, f"/api/p2p/jobs/poll?node_id={node_id}&public_key={'a' * 64}&vram_total_gb=1.0")
            wall = time.monotonic() - start
            after = rss_mib(proc.pid)
            online = json.loads(http(port, "/api/network/stats"))["active_nodes_count"]
            print(f"{count} polls with {size}-byte ids: seed RSS {before:.0f} -> {after:.0f} MiB in {wall:.1f} s, "
                  f"{online} nodes online")
        finally:
            proc.kill(); proc.wait()
PY
