#!/usr/bin/env bash
# A seed that runs out of memory: for each node given, START (3) times, a seed
# starts on its own copy of one ledger file of about LEDGER_MB (16) MB
# (ledger_fixture.py), rests IDLE (5) seconds, and is then held to an
# address-space limit (RLIMIT_AS, soft) of its size at rest + MARGIN_MIB (8)
# MiB, so that the heap finds no room for a text of the ledger. Then, at once:
# one transfer, SYNCS (8) GET /api/ledger/sync, TXS (6) GET
# /api/ledger/transactions and USERS (4) GET /api/auth/users. Prints per start
# whether the seed died (and by which signal), the status of each answer (0:
# the connection ended with no reply; a failed transfer's error text), and,
# once the limit is lifted, the status of /api/health and of a sync (the node
# answers again once memory frees) and whether the transfer's answer agrees
# with the balances.
# Usage: [LEDGER_MB=16 START=3 MARGIN_MIB=8] bench/ledger/low_memory.sh NODE [NODE...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 NODE [NODE...]"; exit 1; }
. "$(dirname "$(realpath "$0")")/../lib.sh"
bench_nodes "$@"
exec python3 - "$(dirname "$(realpath "$0")")" "${nodes[@]}" <<'PY'
import collections, json, os, resource, shutil, signal, socket, sys, tempfile, threading, time
sys.path.insert(0, sys.argv[1])
from ledger_fixture import make_ledger, funded_accounts, start_seed, free_port
nodes = sys.argv[2:]
ledger_mb = float(os.environ.get("LEDGER_MB", 16))
starts = int(os.environ.get("START", 3))
idle = float(os.environ.get("IDLE", 5))
margin = int(os.environ.get("MARGIN_MIB", 8)) << 20
shape = [("GET", "/api/ledger/sync")] * int(os.environ.get("SYNCS", 8)) \
      + [("GET", "/api/ledger/transactions")] * int(os.environ.get("TXS", 6)) \
      + [("GET", "/api/auth/users")] * int(os.environ.get("USERS", 4))

def request(port, method, path, body=b""):
    """(status, body bytes); status 0 when the connection ended with no reply."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        if method == "POST": head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = bytearray()
        while (c := s.recv(1 << 20)): data += c
        s.close()
    except OSError:
        return 0, b""
    if not data.startswith(b"HTTP/"): return 0, b""
    return int(data.split(b" ", 2)[1]), bytes(data.split(b"\r\n\r\n", 1)[1])

def vm_size(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmSize:"): return int(line.split()[1]) << 10

def balance(port, account):
    st, body = request(port, "GET", f"/api/ledger/balance?account={account}")
    return json.loads(body)["balance"] if st == 200 else None

with tempfile.TemporaryDirectory() as scratch:
    make_ledger(f"{scratch}/ledger.db", int(ledger_mb * 1e6))
    a, b = funded_accounts(f"{scratch}/ledger.db")[:2]
    print(f"ledger file {os.path.getsize(f'{scratch}/ledger.db') / 2**20:.2f} MiB; limit: size at rest + "
          f"{margin >> 20} MiB; at once: 1 transfer + {len(shape)} reads", flush=True)
    transfer = json.dumps({"from": a, "to": b, "amount": 1}).encode()
    for node in nodes:
        print(node, flush=True)
        deaths = 0
        for start in range(starts):
            data = f"{scratch}/seed"
            shutil.rmtree(data, ignore_errors=True)
            os.makedirs(data)
            shutil.copy(f"{scratch}/ledger.db", f"{data}/tolvex_ledger.db")
            port = free_port()
            proc = start_seed(node, data, port)
            try:
                time.sleep(idle)
                before = balance(port, a)
                size = vm_size(proc.pid)
                resource.prlimit(proc.pid, resource.RLIMIT_AS, (size + margin, resource.RLIM_INFINITY))
                answers = [None] * (len(shape) + 1)
                texts = [b""] * len(answers)
                def ask(i, method, path, body=b""):
                    answers[i], texts[i] = request(port, method, path, body)
                threads = [threading.Thread(target=ask, args=(0, "POST", "/api/ledger/transfer", transfer))]
                threads += [threading.Thread(target=ask, args=(i + 1, m, p)) for i, (m, p) in enumerate(shape)]
                for t in threads: t.start()
                for t in threads: t.join()
                time.sleep(1)
                line = f"  start {start + 1}: "
                if proc.poll() is not None:
                    deaths += 1
                    rc = proc.returncode
                    line += f"DIED ({signal.Signals(-rc).name if rc < 0 else f'exit {rc}'}); "
                else:
                    line += "alive; "
                counts = lambda xs: ", ".join(f"{n}x{s}" for s, n in sorted(collections.Counter(xs).items()))
                said = "" if answers[0] in (0, 200) else f" {texts[0][:100].decode(errors='replace')}"
                line += f"transfer {answers[0]}{said}, syncs [{counts(answers[1:1 + shape.count(shape[0])])}], " \
                        f"lists [{counts(answers[1 + shape.count(shape[0]):])}]"
                if proc.poll() is None:
                    resource.prlimit(proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                    time.sleep(1)
                    health = request(port, "GET", "/api/health")[0]
                    sync = request(port, "GET", "/api/ledger/sync")[0]
                    after = balance(port, a)
                    moved = None not in (before, after) and after < before  # by 1 and the transfer's charge
                    agrees = moved == (answers[0] == 200)
                    line += f"; limit lifted: health {health}, sync {sync}, transfer " \
                            f"{'applied' if moved else 'not applied'} ({'agrees' if agrees else 'DISAGREES'} with its answer)"
                print(line, flush=True)
            finally:
                if proc.poll() is None: proc.kill()
                proc.wait()
        print(f"  {deaths} of {starts} starts died", flush=True)
PY
