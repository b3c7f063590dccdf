#!/usr/bin/env bash
# Jobs through the mesh: a seed and two contributors (real processes, fresh
# data directories) in a private network namespace whose hosts file maps the
# built-in seed host to loopback. JOBS math jobs (200) are sent to the seed's
# POST /api/compute/execute by CLIENTS (8) clients at once; each is queued by
# the seed, polled by a contributor, run, proven, submitted and settled. Runs
# once with the default poll period and once with POLL_MS (100). Prints jobs/s,
# the p50/p99 round trip and the seed's resident memory before and after.
# Usage: bench/mesh/run.sh [BUILD_DIR]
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
import json, os, statistics, subprocess, sys, threading, time
node, scratch = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from loopback import exchange, rss_kib, wait_up
jobs, clients, poll_ms = int(os.environ.get("JOBS", 200)), int(os.environ.get("CLIENTS", 8)), os.environ.get("POLL_MS", "100")

def http(port, method, path, body=b"", timeout=400):
    return json.loads(exchange(port, method, path, body, timeout).split(b"\r\n\r\n", 1)[1] or b"null")

def run(label, poll_env):
    base = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TOLVEX_DIST_DIR": "/no/dashboard"}
    d = f"{scratch}/{label}"
    procs = [subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", f"{d}/seed", "--port", "40083"],
                              env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    wait_up(40083)
    for i, port in enumerate((4041, 4042)):
        env = dict(base, TOLVEX_SEED_HOST="127.0.0.1", **poll_env)
        procs.append(subprocess.Popen([node, "--headless", "--data-dir", f"{d}/c{i}", "--port", str(port)],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_up(port)
    time.sleep(2)  # the contributors' first polls
    rss_before = rss_kib(procs[0].pid)
    times, failures, lock, todo = [], [], threading.Lock(), list(range(jobs))
    def client():
        while True:
            with lock:
                if not todo: return
                n = todo.pop()
            t0 = time.monotonic()
            r = http(40083, "POST", "/api/compute/execute", json.dumps({"prompt": f"What is {n} * 7?"}).encode())
            dt = time.monotonic() - t0
            with lock:
                (times if r.get("success") is True and f"= {n * 7}" in r.get("output", "") else failures).append(dt)
    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads: t.start()
    for t in threads: t.join()
    wall = time.monotonic() - start
    rss_after = rss_kib(procs[0].pid)
    for p in procs: p.kill(); p.wait()
    q = statistics.quantiles(times, n=100) if len(times) > 1 else [0] * 99
    print(f"{label:>22}: {len(times)}/{jobs} jobs ok, {len(times) / wall:6.2f} jobs/s, "
          f"round trip p50 {q[49] * 1000:7.0f} ms  p99 {q[98] * 1000:7.0f} ms, "
          f"seed RSS {rss_before / 1024:.1f} -> {rss_after / 1024:.1f} MiB")

print(f"{jobs} math jobs, {clients} clients, seed + 2 contributors on loopback")
run("poll 1.5 s (default)", {})
run(f"poll {poll_ms} ms", {"TOLVEX_JOB_POLL_MS": poll_ms})
PY
