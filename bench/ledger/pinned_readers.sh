#!/usr/bin/env bash
# Slow readers that each pin their own version of a table, and an honest
# caller's syncs meanwhile. A real seed on loopback whose ledger file is about
# LEDGER_MB (16) MB and whose peer table holds PEERS (2000) peers. READERS (64)
# clients, in processes of their own, loop over ROUTES (by default the sync,
# the bootstrap and two lists; a list separated by commas), each with a 4 KiB receive buffer reading at one of
# PACES KB/s in turn (0: reads nothing, so the reply is held until the seed
# lets go); before each request a reader makes a transfer (or a heartbeat for
# the bootstrap), so every reply it holds is a version of its own. Meanwhile
# an honest caller syncs at full speed every 5 s for DURATION (90) seconds.
# Prints each honest sync's status and time (the goal: 200 within 6 s every
# time), the readers' replies, cuts and 503s, and the seed's RSS against the
# bound 100 MiB + 8 x the ledger file. With MTU (1500) set, it runs inside a
# network namespace of its own whose loopback has that MTU.
# Usage: [LEDGER_MB=16 READERS=64 PACES=0,2,3,16 DURATION=90 MTU=1500 ROUTES=...]
#        bench/ledger/pinned_readers.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
arg=$(realpath "${1:-build}")
node="$arg"
[ -d "$arg" ] && node="$arg/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
ulimit -n 65536 2>/dev/null || true
if [ -n "${MTU:-1500}" ] && [ -z "${PINNED_IN_NS:-}" ]; then
  exec unshare --net env PINNED_IN_NS=1 bash -c \
    "ip link set lo up && ip link set lo mtu ${MTU:-1500} && exec bash '$(realpath "$0")' '$arg'"
fi
exec python3 - "$node" "$(dirname "$(realpath "$0")")" <<'PY'
import json, multiprocessing, os, random, socket, subprocess, sys, tempfile, threading, time
node = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from ledger_fixture import make_ledger, funded_accounts, start_seed, free_port, rss_mib
ledger_mb = float(os.environ.get("LEDGER_MB", 16))
readers = int(os.environ.get("READERS", 64))
paces = [float(p) for p in os.environ.get("PACES", "0,2,3,16").split(",")]
seconds = float(os.environ.get("DURATION", 90))
peers = int(os.environ.get("PEERS", 2000))
routes = os.environ.get("ROUTES", "/api/ledger/sync,/api/network/bootstrap,/api/ledger/transactions,/api/auth/users")
routes = routes.split(",")

def request(port, method, path, body=b"", timeout=300, pace=None):
    """(status, bytes, whole) of one exchange. `pace` KB/s reads slowly through
    a 4 KiB receive buffer; 0 reads nothing until the seed ends the reply."""
    s = socket.socket()
    if pace is not None: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if method == "POST": head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    data, t0 = b"", time.monotonic()
    if pace == 0:
        # Waits, reading nothing, until the seed ends the connection (a
        # reset, or its end after all it sent: the socket is then closed or
        # waits for its own close).
        while time.monotonic() - t0 < timeout:
            state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
            if state in (7, 8): break  # TCP_CLOSE, TCP_CLOSE_WAIT
            time.sleep(0.25)
        s.close()
        return 0, 0, False
    size = 0
    try:
        while True:
            chunk = s.recv(4096 if pace else 1 << 20)
            if not chunk: break
            if len(data) < 4096: data += chunk[:4096]
            size += len(chunk)
            if pace:
                ahead = size / (pace * 1000) - (time.monotonic() - t0)
                if ahead > 0: time.sleep(ahead)
    except OSError: pass
    s.close()
    status = int(data.split(b" ")[1]) if data.startswith(b"HTTP/") else 0
    length = None
    for line in data.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
    whole = length is not None and size >= data.find(b"\r\n\r\n") + 4 + length
    return status, size, whole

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
        def heartbeat(i):
            body = json.dumps({"node_id": f"peer-{i:06d}-" + "x" * 100, "public_key": "k" * 64,
                               "endpoint": f"127.0.0.{1 + i % 200}:{4040 + i % 1000}", "role": "Compute",
                               "vram_total_gb": 8}).encode()
            return request(port, "POST", "/api/network/heartbeat", body)
        for i in range(peers): heartbeat(i)
        ledger_mib = os.path.getsize(ledger_file) / 2**20
        bound = 100 + 8 * ledger_mib
        sizes = {r: request(port, "GET", r)[1] / 2**20 for r in routes}
        before = rss_mib(proc.pid)
        print(f"ledger file {ledger_mib:.2f} MiB; replies " +
              ", ".join(f"{r} {m:.2f} MiB" for r, m in sizes.items()) +
              f"; {readers} readers at {paces} KB/s for {seconds:.0f} s; {node}", flush=True)

        stop = time.monotonic() + seconds
        keys = ("whole", "cut", "503", "error")
        shared = {k: multiprocessing.Value("q", 0) for k in keys}
        def reader(n):
            rng = random.Random(n)
            k = n
            while time.monotonic() < stop:
                route, pace = routes[k % len(routes)], paces[(k // len(routes)) % len(paces)]
                k += 1
                try:
                    if route == "/api/network/bootstrap": heartbeat(rng.randrange(peers))
                    else:
                        a, b = rng.sample(funded, 2)
                        request(port, "POST", "/api/ledger/transfer", json.dumps({"from": a, "to": b, "amount": 1}).encode())
                    st, _, whole = request(port, "GET", route, pace=pace, timeout=120)
                    key = "503" if st == 503 else "whole" if whole else "cut"
                except OSError: key = "error"
                with shared[key].get_lock(): shared[key].value += 1
        def reader_process(first, n):
            ts = [threading.Thread(target=reader, args=(first + i,)) for i in range(n)]
            for t in ts: t.start()
            for t in ts: t.join()
        procs_n = min(readers, os.cpu_count() or 4)
        workers, first = [], 0
        for i in range(procs_n):
            n = readers // procs_n + (i < readers % procs_n)
            workers.append(multiprocessing.Process(target=reader_process, args=(first, n)))
            first += n
        honest = []
        def honest_caller():
            time.sleep(5)
            while time.monotonic() < stop:
                t0 = time.monotonic()
                try: st, size, whole = request(port, "GET", "/api/ledger/sync", timeout=60)
                except OSError: st, size, whole = 0, 0, False
                ms = (time.monotonic() - t0) * 1000
                honest.append((st, ms, whole))
                print(f"  {time.monotonic() - (stop - seconds):5.1f} s: honest sync {st} in {ms:6.0f} ms"
                      f"{'' if whole else ' (not whole)'}; seed RSS {rss_mib(proc.pid):6.1f} MiB", flush=True)
                time.sleep(max(0, 5 - (time.monotonic() - t0)))
        peak = [before]
        def sampler():
            while time.monotonic() < stop:
                peak[0] = max(peak[0], rss_mib(proc.pid))
                time.sleep(0.05)
        threads = [threading.Thread(target=honest_caller), threading.Thread(target=sampler)]
        for w in workers: w.start()
        for th in threads: th.start()
        for th in threads: th.join()
        # Readers still holding a reply at the end are stopped where they are.
        for w in workers: w.terminate()
        for w in workers: w.join()
        counts = {k: v.value for k, v in shared.items()}
        time.sleep(3)
        after = rss_mib(proc.pid)
        hwm = rss_mib(proc.pid, "VmHWM")
        good = sum(1 for st, ms, whole in honest if st == 200 and whole and ms <= 6000)
        print(f"honest syncs: {good} of {len(honest)} answered 200 whole within 6 s; slowest "
              f"{max(ms for _, ms, _ in honest):.0f} ms; statuses {sorted(set(st for st, _, _ in honest))}")
        print(f"readers: {counts['whole']} replies taken whole, {counts['cut']} ended early, {counts['503']} 503, "
              f"{counts['error']} failed")
        verdict = "within" if max(peak[0], hwm) <= bound else "OVER"
        print(f"seed RSS: before {before:.1f}  peak {peak[0]:.1f} (VmHWM {hwm:.1f})  after {after:.1f} MiB; "
              f"bound 100 + 8 x {ledger_mib:.2f} = {bound:.1f} MiB: {verdict}")
    finally:
        proc.kill(); proc.wait()
PY
