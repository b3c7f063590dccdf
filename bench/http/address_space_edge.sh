#!/usr/bin/env bash
# A seed at the very edge of an address-space limit (RLIMIT_AS), for the node
# programs given, side by side. First each node's size at rest: a seed on a
# fresh data directory with a one-page dashboard answers its first requests
# (a registration, the dashboard, a balance), rests IDLE (2) seconds, and its
# VmSize and thread count are read. Then, START (3) times per row:
# - an absolute limit of each of LIMITS_MIB (default: the smallest size at
#   rest, rounded down to 10 MiB, and 10, 20 and 30 MiB below and above it,
#   then 350 MiB): the seed is started under it and either refuses to start
#   (exit status and its first line on standard error), or says it is online
#   and is sent its first requests, each waited WAIT (10) seconds;
# - the size at rest + each of MARGINS_MIB (0 1 2): an unlimited seed rests
#   IDLE seconds and is then held to its own size at rest + the margin, and is
#   sent its first requests.
# A seed that served is then released from the limit and asked again (a new
# registration, the dashboard, that account's balance), each within 10 s.
# Each cell says how the starts went: "refused" (exit status 101 before it
# said it was online, and its message), "serves" with the status codes of the
# three first requests ("---": no status line) and "ok after lift" when the
# three answers after the lift were 200, "DIED" with the signal, or "ENDED"
# with any other exit status, and when.
# BUSY=N keeps N processes spinning on the CPU throughout (a busy machine);
# REST=0 skips the size at rest (LIMITS_MIB must then be given).
# Usage: [START=3 IDLE=2 WAIT=10 LIMITS_MIB="..." MARGINS_MIB="0 1 2" BUSY=0 REST=1] \
#        bench/http/address_space_edge.sh NODE [NODE...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 NODE [NODE...]"; exit 1; }
. "$(dirname "$(realpath "$0")")/../lib.sh"
bench_nodes "$@"
exec python3 - "${nodes[@]}" <<'PY'
import collections, os, resource, shutil, signal, socket, subprocess, sys, tempfile, time
nodes = sys.argv[1:]
starts = int(os.environ.get("START", 3))
idle = float(os.environ.get("IDLE", 2))
wait = float(os.environ.get("WAIT", 10))
margins = [int(m) for m in os.environ.get("MARGINS_MIB", "0 1 2").split()]
busy = int(os.environ.get("BUSY", 0))
at_rest = os.environ.get("REST", "1") != "0"
MiB = 1 << 20
spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(busy)]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def ask(port, request, timeout):
    """The reply's status code, "---" when the connection ended without a
    status line or nothing came within `timeout`."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(request)
        data = bytearray()
        try:
            while (c := s.recv(65536)): data += c
        except OSError:
            pass
        s.close()
    except OSError:
        return "---"
    line = bytes(data).split(b"\r\n", 1)[0].decode(errors="replace")
    return line.split(" ")[1] if line.startswith("HTTP/") and " " in line else "---"

def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()

def register(account):
    body = f'{{"account_id":"{account}","password":"p"}}'
    return (f"POST /api/auth/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()

def first_requests(port, account, timeout):
    return [ask(port, register(account), timeout), ask(port, get("/"), timeout),
            ask(port, get(f"/api/ledger/balance?account={account}"), timeout)]

def status_of(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"): return int(line.split()[1])

def start(node, scratch, web, port, limit=None):
    data = f"{scratch}/seed"
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    env = {"PATH": "/usr/bin:/bin", "TOLVEX_DIST_DIR": web}
    argv = [node, "--seed", "--headless", "--data-dir", data, "--port", str(port)]
    pre = (lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))) if limit else None
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=pre)
    for _ in range(300):
        if proc.poll() is not None: return proc
        if ask(port, get("/api/health"), 2) == "200": return proc
        time.sleep(0.05)
    return proc

def ended(proc):
    rc = proc.returncode
    err = proc.stderr.read().decode(errors="replace").strip().splitlines()
    first = next((l for l in err if not l.startswith("[!]")), "")
    return rc, first

def how_it_ended(rc):
    return f"DIED (signal {-rc})" if rc < 0 else f"ENDED (exit {rc})"

def serve_and_lift(proc, port):
    """Sends the first requests to a seed under its limit, then lifts it."""
    codes = first_requests(port, "edge-account", wait)
    time.sleep(0.2)
    if proc.poll() is not None:
        rc, _ = ended(proc)
        return f"{how_it_ended(rc)} while serving", codes
    resource.prlimit(proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    after = first_requests(port, "after-lift", 10)
    lifted = "ok after lift" if after == ["200", "200", "200"] else "after lift " + "/".join(after)
    if proc.poll() is not None:
        rc, _ = ended(proc)
        return f"{how_it_ended(rc)} after the lift", codes
    return f"serves {'/'.join(codes)}, {lifted}", codes

def summary(outcomes):
    counts = collections.Counter(outcomes)
    return "; ".join(f"{n}x {o}" if len(counts) > 1 or n > 1 else o for o, n in counts.most_common())

with tempfile.TemporaryDirectory() as scratch:
    os.chmod(scratch, 0o755)
    web = f"{scratch}/web"
    os.makedirs(web)
    with open(f"{web}/index.html", "w") as f: f.write("<!doctype html><title>dashboard</title>\n")
    rest = {}
    if at_rest: print("size at rest (a seed after its first registration, dashboard and balance):", flush=True)
    for i, node in enumerate(nodes if at_rest else [], 1):
        port = free_port()
        proc = start(node, scratch, web, port)
        first_requests(port, "rest-account", wait)
        time.sleep(idle)
        rest[node] = status_of(proc.pid, "VmSize") << 10
        print(f"  [{i}] {node}: VmSize {rest[node] / MiB:.1f} MiB, {status_of(proc.pid, 'Threads')} threads",
              flush=True)
        proc.kill(); proc.wait()
    if at_rest:
        base = int(min(rest.values()) / MiB) // 10 * 10
        default_limits = " ".join(map(str, sorted({base + d for d in (-30, -20, -10, 0, 10, 20, 30)} | {350})))
    else:
        default_limits = os.environ["LIMITS_MIB"]
    limits = [int(l) for l in os.environ.get("LIMITS_MIB", default_limits).split()]
    rows = [(f"start under {l} MiB", ("absolute", l)) for l in limits] + \
           [(f"rest + {m} MiB after start", ("margin", m)) for m in margins]
    width = max(len(r[0]) for r in rows)
    print(f"\n{starts} starts a cell; first requests: registration/dashboard/balance, each waited {wait:g} s",
          flush=True)
    for label, (kind, value) in rows:
        for i, node in enumerate(nodes, 1):
            outcomes = []
            for _ in range(starts):
                port = free_port()
                if kind == "absolute":
                    proc = start(node, scratch, web, port, value * MiB)
                else:
                    proc = start(node, scratch, web, port)
                try:
                    if proc.poll() is not None:
                        rc, first = ended(proc)
                        if rc == 101:
                            outcomes.append(f"refused ({first})")
                        else:
                            outcomes.append(f"{how_it_ended(rc)} before online{': ' + first if first else ''}")
                        continue
                    if kind == "margin":
                        time.sleep(idle)
                        size = status_of(proc.pid, "VmSize") << 10
                        resource.prlimit(proc.pid, resource.RLIMIT_AS, (size + value * MiB, resource.RLIM_INFINITY))
                    outcomes.append(serve_and_lift(proc, port)[0])
                finally:
                    if proc.poll() is None: proc.kill()
                    proc.wait()
            print(f"{label:<{width}}  [{i}] {summary(outcomes)}", flush=True)
for s in spinners: s.kill()
PY
