#!/usr/bin/env bash
# Relayed changes while an outsider holds an ordinary node's descriptors, for
# node builds side by side, with real processes in a private network namespace
# whose hosts file maps the built-in seed host to loopback. Per build and round:
# a seed on 40083 (no limit) and an ordinary node on 4041 held to an open-files
# limit of LIMIT (soft = hard, as a service manager sets it); KEPT (32)
# feedback submissions are begun on the node (head and all of the body but its
# last byte), then HOLD (LIMIT + 300) connections each send half a head and
# wait, then the KEPT are finished. Their answers are counted, the holders let
# go, and every answer that was not 200 is asked again (a new connection, up
# to 30 times, 0.2 s apart) while it is a 5xx. Then the seed's feedback list
# tells how many of the KEPT stand there once, how many twice, and how many
# were answered 200 by the node but never reached the seed.
# Usage: [LIMIT=4096 KEPT=32 HOLD=... ROUNDS=3] bench/mesh/held_descriptors.sh NODE [NODE...]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/../lib.sh"
nodes_in_seed_namespace "$0" "$@"
exec python3 - "$TOLVEX_BENCH_NS_SCRATCH" "$here" "$@" <<'PY'
import collections, json, os, resource, shutil, socket, subprocess, sys, time
scratch, here, nodes = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, here)
from loopback import exchange, wait_up
limit = int(os.environ.get("LIMIT", 4096))
kept = int(os.environ.get("KEPT", 32))
hold = int(os.environ.get("HOLD", limit + 300))
rounds = int(os.environ.get("ROUNDS", 3))
SEED, NODE = 40083, 4041
own = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (own[1], own[1]))

def status_of(reply):
    line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    return line.split(" ")[1] if line.startswith("HTTP/") and " " in line else "none"

def error_of(reply):
    try: return json.loads(reply.split(b"\r\n\r\n", 1)[1]).get("error", "")
    except Exception: return ""

def feedback(marker):
    body = json.dumps({"user_id": "anonymous", "category": "General", "message": marker}).encode()
    head = (f"POST /api/feedback HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return head + body

def read_all(s, timeout):
    s.settimeout(timeout)
    data = b""
    try:
        while chunk := s.recv(65536): data += chunk
    except OSError:
        pass
    return data

def start(node, name, port, extra=()):
    data = f"{scratch}/{name}"
    shutil.rmtree(data, ignore_errors=True)
    argv = [*extra, node, "--headless", "--data-dir", data, "--port", str(port)]
    if name == "seed": argv.insert(len(extra) + 1, "--seed")
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env={"PATH": "/usr/bin:/bin", "TOLVEX_HEARTBEAT_SECS": "2"})
    wait_up(port)
    return p

def one_round(node, r):
    seed = start(node, "seed", SEED)
    ordinary = start(node, "node", NODE, ("prlimit", f"--nofile={limit}:{limit}", "--"))
    time.sleep(1.0)
    markers = [f"held r{r} #{i} {time.monotonic_ns()}" for i in range(kept)]
    begun = []
    for m in markers:
        s = socket.create_connection(("127.0.0.1", NODE), timeout=10)
        req = feedback(m)
        s.sendall(req[:-1])
        begun.append((s, req))
    holders = []
    for _ in range(hold):
        try:
            h = socket.create_connection(("127.0.0.1", NODE), timeout=10)
            h.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            holders.append(h)
        except OSError:
            break
    time.sleep(0.5)
    first = []
    for s, req in begun:
        s.sendall(req[-1:])
    for s, req in begun:
        reply = read_all(s, 20)
        s.close()
        first.append(reply)
    for h in holders: h.close()
    time.sleep(0.5)
    final = []
    for m, reply in zip(markers, first):
        tries = 0
        while status_of(reply).startswith("5") and tries < 30:
            time.sleep(0.2)
            tries += 1
            try: reply = exchange(NODE, "POST", "/api/feedback", feedback(m).split(b"\r\n\r\n", 1)[1], timeout=20)
            except OSError: reply = b""
        final.append(reply)
    at_seed = collections.Counter()
    listing = json.loads(exchange(SEED, "GET", "/api/feedback").split(b"\r\n\r\n", 1)[1])
    for e in listing.get("entries", []):
        if e.get("message") in markers: at_seed[e["message"]] += 1
    acked_lost = sum(1 for m, rep in zip(markers, first) if status_of(rep) == "200" and at_seed[m] == 0)
    for p in (ordinary, seed):
        p.kill(); p.wait()
    return {
        "first": collections.Counter(status_of(x) for x in first),
        "errors": collections.Counter(error_of(x) for x in first if status_of(x) != "200"),
        "final": collections.Counter(status_of(x) for x in final),
        "once": sum(1 for m in markers if at_seed[m] == 1),
        "twice": sum(1 for m in markers if at_seed[m] > 1),
        "lost": acked_lost,
        "held": len(holders),
    }

print(f"limit {limit}, {kept} feedback submissions begun, {hold} connections holding half a head", flush=True)
for r in range(rounds):
    for i, node in enumerate(nodes, 1):
        res = one_round(node, r)
        fmt = lambda c: " ".join(f"{k}x{v}" for k, v in sorted(c.items()))
        print(f"[{i}] round {r + 1}: first answers {fmt(res['first'])}; after retrying 5xx {fmt(res['final'])}; "
              f"at the seed once {res['once']}/{kept}, twice {res['twice']}; answered 200 but not at the seed "
              f"{res['lost']}", flush=True)
        for e, n in res["errors"].items(): print(f"      {n}x {e[:140]}", flush=True)
for i, node in enumerate(nodes, 1): print(f"[{i}] {node}")
PY
