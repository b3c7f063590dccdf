#!/usr/bin/env bash
# An ordinary node whose seed answers every exchange right at that exchange's
# time limit: the reply's bytes trickle in small pieces from just before the
# limit to just after it, so the node's reads and their timers keep completing
# at the same moment. A stand-in seed (Python, on the seed's ports 40083 and
# 4040 in a private network namespace whose hosts file maps the built-in seed
# host to loopback) knows each road's limit by its path. CLIENTS (32) clients
# send sign-ins of unknown accounts (relayed from the API handler pool),
# transfers and registrations (relayed from the server loops) back to back
# for DURATION seconds (300), while the node's heartbeat and ledger sync run
# every HEARTBEAT_SECS (1) on its runtime. The node runs pinned to the CPUs in
# CPUS (0,1) with NODE_ENV added to its environment (default
# MALLOC_CONF=junk:true: jemalloc fills freed memory, so a use after free
# shows). A node that dies is started again; prints each death (signal, time)
# and, at the end, the deaths, the client requests answered and the
# exchanges the stand-in saw.
# Usage: [DURATION=300 CLIENTS=32 CPUS=0,1] bench/mesh/late_seed.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/../lib.sh"
node_in_seed_namespace "$0" "${1:-build}"
exec python3 - "$node" "$TOLVEX_BENCH_NS_SCRATCH" "$here" <<'PY'
import json, os, random, signal, socket, subprocess, sys, threading, time
node, scratch = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from loopback import exchange, wait_up
duration = float(os.environ.get("DURATION", 300))
clients = int(os.environ.get("CLIENTS", 32))
cpus = os.environ.get("CPUS", "0,1")
heartbeat = os.environ.get("HEARTBEAT_SECS", "1")
node_env = os.environ.get("NODE_ENV", "MALLOC_CONF=junk:true")
port = 4041

# Each road's whole-reply limit (src/seed/seed_roads.hpp), by request.
def limit_of(method, path):
    if path.startswith("/api/network/heartbeat") or path.startswith("/api/network/disconnect"): return 10.0
    if path.startswith("/api/network/bootstrap"): return 4.0
    if path.startswith("/api/compute/next-job"): return 5.0
    return 6.0  # ledger sync and relays

seen = [0]
seen_lock = threading.Lock()
stop = threading.Event()

def serve(conn):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk: return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        length = next((int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:")), 0)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk: return
            body += chunk
        got = time.monotonic()
        with seen_lock: seen[0] += 1
        # A JSON reply whose padding is sent a few bytes at a time from 2 ms
        # before the limit to 2 ms after it (shifted by up to 1 ms either way).
        limit = limit_of(method, path)
        start = got + limit - 0.002 + random.uniform(-0.001, 0.001)
        end = start + 0.004
        text = b'{"success":true,"pad":"'
        reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + text
        time.sleep(max(0.0, start - time.monotonic()))
        conn.sendall(reply)
        while time.monotonic() < end and not stop.is_set():
            conn.sendall(b"xxxxxxxx")
        conn.sendall(b'"}')
    except OSError:
        pass
    finally:
        conn.close()

def listen(p):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", p))
    s.listen(1024)
    while not stop.is_set():
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

for p in (40083, 4040):
    threading.Thread(target=listen, args=(p,), daemon=True).start()

env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TOLVEX_DIST_DIR": "/no/dashboard", "TOLVEX_SEED_HOST": "127.0.0.1",
       "TOLVEX_SEED_PORT": "40083", "TOLVEX_HEARTBEAT_SECS": heartbeat}
env.update(kv.split("=", 1) for kv in node_env.split())
proc = [None]
def start_node():
    proc[0] = subprocess.Popen(["taskset", "-c", cpus, node, "--headless", "--data-dir", f"{scratch}/node",
                                "--port", str(port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_up(port)

start_node()
print(f"{clients} clients for {duration:.0f} s, node on CPUs {cpus}, {node_env}, {node}", flush=True)
t0 = time.monotonic()
deadline = t0 + duration
answered = [0]
lock = threading.Lock()
def client(i):
    rng = random.Random(i)
    n = 0
    while time.monotonic() < deadline:
        n += 1
        kind = n % 3
        if kind == 0:
            path, body = "/api/auth/login", {"account_id": f"late{i}x{n}", "password": "pw"}
        elif kind == 1:
            path, body = "/api/ledger/transfer", {"from": f"late{i}", "to": f"late{rng.randrange(clients)}", "amount": 1}
        else:
            path, body = "/api/auth/register", {"account_id": f"late{i}y{n}", "password": "pw"}
        try:
            data = exchange(port, "POST", path, json.dumps(body).encode(), timeout=60)
            if data.startswith(b"HTTP/"):
                with lock: answered[0] += 1
        except OSError:
            time.sleep(0.2)
threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
for t in threads: t.start()
deaths = []
while time.monotonic() < deadline:
    time.sleep(0.2)
    code = proc[0].poll()
    if code is not None:
        when = time.monotonic() - t0
        deaths.append((code, when))
        name = signal.Signals(-code).name if code < 0 else f"exit {code}"
        print(f"node died at {when:.0f} s: {name}", flush=True)
        start_node()
for t in threads: t.join(timeout=90)
stop.set()
proc[0].send_signal(signal.SIGTERM)
try: proc[0].wait(timeout=10)
except subprocess.TimeoutExpired: proc[0].kill()
print(f"deaths: {len(deaths)} in {duration:.0f} s; client requests answered: {answered[0]}; "
      f"exchanges the stand-in seed saw: {seen[0]}", flush=True)
PY
