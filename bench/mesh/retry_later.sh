#!/usr/bin/env bash
# Whether a caller that does as a relayed change's answer says (sends it again
# after a 503, or after a Retry-After) can make the change twice at the seed,
# for node builds side by side, with real processes in a private network
# namespace whose hosts file maps the built-in seed host to loopback. A
# stand-in seed (Python) listens on both seed ports (40083, 4040); an ordinary
# node on 4041 runs with fault_once.c preloaded, which fails one call of the
# node's with EMFILE each time the script arms it. Per build and shape, one
# feedback change is sent, and sent again (up to RETRIES, 6, times) while the
# answer is a 503 or carries Retry-After, the fault armed again before each
# send where the shape says so. Shapes (SHAPES, all by default):
#   short-late   the node's next socket fails (the seed's first port cannot be
#                asked), the second port takes the change and answers after
#                DELAY (8) seconds, past the relay's 6 s
#   late-audit   the first port takes the change and answers after DELAY; the
#                node's next open of its audit log fails
#   down-audit   no port listens; the node's next open of its audit log fails
#                (armed before the first send only)
#   busy         the first port answers at once 503 with "Retry-After: 5" (so
#                nothing stands there, however often it is received)
# Prints, per build and shape, each answer (status, Retry-After, error), how
# many times the stand-in received the change and how many times it stands at
# the node.
# Usage: [SHAPES="short-late late-audit down-audit busy" DELAY=8 RETRIES=6] bench/mesh/retry_later.sh NODE [NODE...]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/../lib.sh"
nodes_in_seed_namespace "$0" "$@"
gcc -O2 -shared -fPIC -o "$TOLVEX_BENCH_NS_SCRATCH/fault_once.so" "$here/fault_once.c" -ldl
exec python3 - "$TOLVEX_BENCH_NS_SCRATCH" "$here" "$@" <<'PY'
import json, os, shutil, subprocess, sys, threading, time
scratch, here, nodes = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, here)
from loopback import close_listener, exchange, listener, read_request, serve_forever, wait_up
shapes = os.environ.get("SHAPES", "short-late late-audit down-audit busy").split()
delay = float(os.environ.get("DELAY", 8))
retries = int(os.environ.get("RETRIES", 6))
NODE, PORTS = 4041, (40083, 4040)
faults = f"{scratch}/faults"
os.makedirs(faults, exist_ok=True)

class StandIn:
    """A seed on both ports: a feedback change is counted, then answered as
    `answer(port)` says, (delay, reply bytes); anything else gets 404."""
    def __init__(self, answer):
        self.answer, self.changes, self.lock, self.socks = answer, [], threading.Lock(), []
        for port in PORTS:
            self.socks.append(listener(port))
            serve_forever(self.socks[-1], lambda conn, port=port: self.serve(conn, port))
    def serve(self, conn, port):
        try:
            request = read_request(conn)
            if request.startswith(b"POST /api/feedback "):
                with self.lock: self.changes.append(json.loads(request.split(b"\r\n\r\n", 1)[1])["message"])
                wait, reply = self.answer(port)
                time.sleep(wait)
                conn.sendall(reply)
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
        except OSError:
            pass
        finally:
            conn.close()
    def count(self, marker):
        with self.lock: return self.changes.count(marker)
    def close(self):
        for s in self.socks: close_listener(s)

ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"success\":true}"
busy = (b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: application/json\r\nConnection: close"
        b"\r\n\r\n{\"error\":\"Server busy with other replies; retry later\",\"success\":false}")
SHAPES = {  # stand-in (None: no port listens), fault armed, armed before every send
    "short-late": (lambda port: (delay, ok), "socket", True),
    "late-audit": (lambda port: (delay, ok), "audit", True),
    "down-audit": (None, "audit", False),
    "busy": (lambda port: (0, busy), None, False),
}

def answer_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = lines[0].split(" ")[1] if lines[0].startswith("HTTP/") else "none"
    after = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("retry-after:")), None)
    try: error = json.loads(body).get("error", "")
    except Exception: error = ""
    return status, after, error

def one(node, shape):
    answer, fault, every = SHAPES[shape]
    stand_in = StandIn(answer) if answer else None
    data = f"{scratch}/node"
    shutil.rmtree(data, ignore_errors=True)
    for f in os.listdir(faults): os.unlink(f"{faults}/{f}")
    env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": f"{scratch}/fault_once.so", "TOLVEX_FAULTS": faults,
           "TOLVEX_HEARTBEAT_SECS": "3600", "TOLVEX_JOB_POLL_MS": "3600000"}
    p = subprocess.Popen([node, "--headless", "--data-dir", data, "--port", str(NODE)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        wait_up(NODE)
        time.sleep(1.0)
        marker = f"{shape} {time.monotonic_ns()}"
        body = json.dumps({"user_id": "anonymous", "category": "General", "message": marker}).encode()
        answers = []
        for attempt in range(retries + 1):
            if fault and (every or attempt == 0): open(f"{faults}/{fault}", "w").close()
            started = time.monotonic()
            try: reply = exchange(NODE, "POST", "/api/feedback", body, timeout=30)
            except OSError: reply = b""
            answers.append((*answer_of(reply), time.monotonic() - started))
            status, after = answers[-1][:2]
            if status != "503" and after is None: break
        time.sleep(delay + 1 if answer and delay else 0.5)
        listing = json.loads(exchange(NODE, "GET", "/api/feedback").split(b"\r\n\r\n", 1)[1])
        here_count = sum(1 for e in listing.get("entries", []) if e.get("message") == marker)
        return answers, stand_in.count(marker) if stand_in else 0, here_count
    finally:
        p.kill(); p.wait()
        if stand_in: stand_in.close()

for shape in shapes:
    for i, node in enumerate(nodes, 1):
        answers, at_seed, at_node = one(node, shape)
        print(f"[{i}] {shape}: {len(answers)} sent; received at the seed {at_seed}, at the node {at_node}",
              flush=True)
        for status, after, error, took in answers:
            print(f"      {status} in {took:.1f} s" + (f", Retry-After: {after}" if after else "") +
                  (f": {error[:150]}" if error else ""), flush=True)
for i, node in enumerate(nodes, 1): print(f"[{i}] {node}")
PY
