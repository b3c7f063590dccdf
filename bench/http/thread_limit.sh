#!/usr/bin/env bash
# A seed that cannot make more threads: for each node given and each margin of
# MARGINS_MIB (4 8 16), START (3) times, a seed starts on a fresh data
# directory with a one-page dashboard, rests IDLE (3) seconds, and is then held
# to an address-space limit (RLIMIT_AS, soft) of its size at rest + the margin.
# Then its first GET /api/ledger/balance and, after it, GET / (the dashboard)
# are sent, each waited for up to WAIT (10) seconds. The limit is lifted and
# both are asked again, together within 10 s. Prints the seed's size at rest,
# then per start each answer's status line ("none": the connection ended
# without one; "hang": nothing within WAIT), the two answers after the lift and
# whether the seed died (an exit status or a signal).
# With TASKS=1 (as root, with cgroup v1's pids controller at
# /sys/fs/cgroup/pids), the seed is held instead to a task limit: a pids cgroup
# of its own whose pids.max is its threads at rest + MARGINS_TASKS (0 2).
# Usage: [START=3 IDLE=3 WAIT=10 MARGINS_MIB="4 8 16" TASKS=0 MARGINS_TASKS="0 2"] \
#        bench/http/thread_limit.sh NODE [NODE...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 NODE [NODE...]"; exit 1; }
. "$(dirname "$(realpath "$0")")/../lib.sh"
bench_nodes "$@"
exec python3 - "${nodes[@]}" <<'PY'
import os, resource, shutil, socket, subprocess, sys, tempfile, threading, time
nodes = sys.argv[1:]
starts = int(os.environ.get("START", 3))
idle = float(os.environ.get("IDLE", 3))
wait = float(os.environ.get("WAIT", 10))
tasks = os.environ.get("TASKS", "0") == "1"
margins = [int(m) for m in (os.environ.get("MARGINS_TASKS", "0 2") if tasks
                            else os.environ.get("MARGINS_MIB", "4 8 16")).split()]
unit = "tasks" if tasks else "MiB"
cgroup = f"/sys/fs/cgroup/pids/tolvex-bench-{os.getpid()}"

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def ask(port, path, timeout):
    """The reply's status line, "none" when the connection ended without one,
    "hang" when nothing came within `timeout`."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.settimeout(timeout)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = bytearray()
        try:
            while (c := s.recv(65536)): data += c
        except socket.timeout:
            if not data: return "hang"
        except OSError:
            pass
        s.close()
    except OSError:
        return "none"
    line = bytes(data).split(b"\r\n", 1)[0].decode(errors="replace")
    return line.split(" ", 1)[1] if line.startswith("HTTP/") else "none"

def status_of(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"): return int(line.split()[1])

def start(node, data, web, port):
    env = {"PATH": "/usr/bin:/bin", "TOLVEX_DIST_DIR": web}
    argv = [node, "--seed-node", "--headless", "--data-dir", data, "--port", str(port)]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(300):
        if proc.poll() is not None: return proc
        if ask(port, "/api/health", 2).startswith("200"): return proc
        time.sleep(0.1)
    return proc

def died(proc):
    if proc.poll() is None: return ""
    rc = proc.returncode
    err = proc.stderr.read().decode(errors="replace").strip().splitlines()
    return f" DIED ({f'signal {-rc}' if rc < 0 else f'exit {rc}'}{': ' + err[-1] if err else ''})"

with tempfile.TemporaryDirectory() as scratch:
    os.chmod(scratch, 0o755)
    web = f"{scratch}/web"
    os.makedirs(web)
    with open(f"{web}/index.html", "w") as f: f.write("<!doctype html><title>dashboard</title>\n")
    limit_name = "task limit (pids cgroup): threads at rest" if tasks else \
                 "address-space limit (RLIMIT_AS): size at rest"
    print(f"{limit_name} + margin; first requests: balance, then dashboard; each waited {wait:g} s", flush=True)
    for node in nodes:
        print(node, flush=True)
        for margin in margins:
            for n in range(starts):
                data = f"{scratch}/seed"
                shutil.rmtree(data, ignore_errors=True)
                os.makedirs(data)
                port = free_port()
                proc = start(node, data, web, port)
                try:
                    if proc.poll() is not None:
                        print(f"  +{margin} {unit} start {n + 1}: did not start{died(proc)}", flush=True)
                        continue
                    time.sleep(idle)
                    pid = proc.pid
                    if tasks:
                        threads = status_of(pid, "Threads")
                        rest = f"{threads} threads"
                        os.makedirs(cgroup, exist_ok=True)
                        with open(f"{cgroup}/cgroup.procs", "w") as f: f.write(str(pid))
                        with open(f"{cgroup}/pids.max", "w") as f: f.write(str(threads + margin))
                    else:
                        size = status_of(pid, "VmSize") << 10
                        rest = f"{size / 2**20:.1f} MiB"
                        resource.prlimit(pid, resource.RLIMIT_AS, (size + (margin << 20), resource.RLIM_INFINITY))
                    balance = ask(port, "/api/ledger/balance?account=bench-account", wait)
                    page = ask(port, "/", wait)
                    line = f"  +{margin} {unit} start {n + 1} (at rest {rest}): balance {balance}, dashboard {page}"
                    if proc.poll() is None:
                        if tasks:
                            with open(f"{cgroup}/pids.max", "w") as f: f.write("max")
                        else:
                            resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                        # Both asked at once, both must come within 10 s of the lift.
                        after = {}
                        asks = [threading.Thread(target=lambda p=p: after.__setitem__(p, ask(port, p, 10)))
                                for p in ("/api/ledger/balance?account=bench-account", "/")]
                        for t in asks: t.start()
                        for t in asks: t.join()
                        line += f"; limit lifted: balance {after['/api/ledger/balance?account=bench-account']}, " \
                                f"dashboard {after['/']}"
                    print(line + died(proc), flush=True)
                finally:
                    if proc.poll() is None: proc.kill()
                    proc.wait()
                    for _ in range(50):  # the killed seed's threads leave the cgroup a moment later
                        if not tasks or not os.path.isdir(cgroup): break
                        try: os.rmdir(cgroup)
                        except OSError: time.sleep(0.1)
PY
