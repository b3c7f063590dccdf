#!/usr/bin/env bash
# One client registers many different peers with a fresh seed on loopback:
# COUNT (20000) GET /api/p2p/jobs/poll requests, one connection each, every one
# with a node id of its own of ID_BYTES bytes (default: a 3,000-byte id, then a
# 128-byte id, the longest the peer table keeps). Prints the seed's resident
# memory before and after, the wall time and how many peers the seed reports.
# Usage: bench/mesh/peer_flood.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
node="$build/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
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
