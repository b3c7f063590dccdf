#!/usr/bin/env bash
# How often a relayed change reaches the seed, and what a node whose seed name
# leads back to itself does, with real node processes in a private network
# namespace whose hosts file maps the built-in seed host to loopback. Shapes
# (SHAPES, all by default):
#   slow      a stand-in seed listening on both seed ports (40083, 4040) that
#             answers every request after DELAY seconds (8, past the relay's 6 s
#             reply limit); an ordinary node on 4041. Two registrations and one
#             transfer of 10 through the node: how often the seed got each, the
#             node's answers and their times, the node's own debit.
#   self      an ordinary node on 4040 whose seed's first port (40083) is passed
#             on to itself by a counting forwarder: two registrations and one
#             transfer of 10 (statuses, times, the debit, the audit records of
#             the transfer, the connections to itself); then GET
#             /api/updates/manifest (status, time, connections to itself for
#             it) while /api/health is asked every 0.2 s (slowest answer).
#   burst     the shape of `self`: two registrations, a sign-in, then BURST
#             (300) transfers of 0.01 at once: their statuses, how many are in
#             the ledger (credited and debited) and audited, a sign-in after;
#             then a manifest and a bootstrap asked of the node, and the
#             connections to itself in the WATCH (60) seconds that follow.
#             DIRECT=1: no forwarder, the seed's first port closed, so the node
#             reaches itself on 4040 alone (nothing to count connections).
#   speed     a seed on 40083 and an ordinary node on 4041: COUNT (200)
#             transfers of 1 relayed one after another; median and 90th
#             percentile time.
#   replay    a seed on 40090 behind an outsider on 40083 who sends every
#             request the node on 4040 makes to its seed to the node itself
#             first (request id and all), then passes it on; heartbeats every
#             second. Two registrations and REPLAYED (20) transfers of 0.01 at
#             once: statuses, audit records of them at the seed and at the node,
#             copies the node answered, then the syncs that reach the seed in
#             the 5 s after, whether both ledgers agree and seed_connected.
#   halfself  the seed on the node port (4040) and an ordinary node on the
#             seed's own port (40083): two registrations and 20 transfers of
#             0.5 through the node: statuses, where they stand (bruno at the
#             seed, at the node after 5 s of heartbeats and syncs), the node's
#             own audit records of them.
#   edge      a seed on 40083 and an ordinary node on 4041, which after two
#             registrations is held to an address-space limit of its size at
#             rest + each margin of MARGINS_MIB (0 1 2), and sent EDGE (30)
#             transfers of distinct amounts at once under each, the limit
#             lifted in between: per margin the answers (a status, or "reset"
#             for a connection that ended without one), how many of those the
#             seed holds that were not answered 200 (by answer: one answered 503,
#             which asks for it again, should never be there), and whether the
#             node lived.
# Usage: [SHAPES="slow self burst speed replay halfself edge" DELAY=8 BURST=300 WATCH=60 DIRECT=0 COUNT=200 REPLAYED=20 EDGE=30 MARGINS_MIB="0 1 2"] bench/mesh/relay_once.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/../lib.sh"
node_in_seed_namespace "$0" "${1:-build}"
exec python3 - "$node" "$TOLVEX_BENCH_NS_SCRATCH" "$here" <<'PY'
import json, os, socket, statistics, subprocess, sys, threading, time
node, scratch = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from loopback import close_listener, exchange, listener, read_request, serve_forever, wait_up
shapes = os.environ.get("SHAPES", "slow self burst speed replay halfself edge").split()
delay = float(os.environ.get("DELAY", 8))
burst = int(os.environ.get("BURST", 300))
watch = float(os.environ.get("WATCH", 60))
direct = os.environ.get("DIRECT", "0")
count = int(os.environ.get("COUNT", 200))
replayed = int(os.environ.get("REPLAYED", 20))
edge_count = int(os.environ.get("EDGE", 30))
margins = [int(m) for m in os.environ.get("MARGINS_MIB", "0 1 2").split()]
env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "TOLVEX_DIST_DIR": "/no/dashboard"}
procs = []

def start(name, port, *flags, extra_env=None):
    p = subprocess.Popen([node, *flags, "--headless", "--data-dir", f"{scratch}/{name}", "--port", str(port)],
                         env={**env, **(extra_env or {})}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    return p

def stop_all():
    for p in procs: p.kill(); p.wait()
    procs.clear()

def call(port, method, path, body=None):
    """(status, JSON body or None, seconds)."""
    t = time.monotonic()
    data = exchange(port, method, path, json.dumps(body).encode() if body is not None else b"", timeout=600)
    took = time.monotonic() - t
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    try: value = json.loads(rest)
    except ValueError: value = None
    return status, value, took

def balance(port, account):
    _, v, _ = call(port, "GET", f"/api/ledger/balance?account={account}")
    return v.get("balance") if isinstance(v, dict) else None


lines, lines_lock = [], threading.Lock()
def note(line):
    with lines_lock: lines.append(line)
def noted(prefix):
    with lines_lock: return sum(1 for l in lines if l.startswith(prefix))

def transfers_and_registrations(port, label):
    out = []
    for account, body in (("amara", {"account_id": "amara", "password": "pa", "mobile": "+15550100"}),
                          ("bruno", {"account_id": "bruno", "password": "pb"})):
        s, v, took = call(port, "POST", "/api/auth/register", body)
        out.append(f"register {account}: {s} in {took:.1f} s" + ("" if s == 200 else f" {v}"))
    before = balance(port, "amara")
    s, v, took = call(port, "POST", "/api/ledger/transfer", {"from": "amara", "to": "bruno", "amount": 10})
    after = balance(port, "amara")
    debit = None if before is None or after is None else round(before - after, 6)
    out.append(f"transfer of 10: {s} in {took:.1f} s; amara debited {debit}, bruno holds {balance(port, 'bruno')}")
    print(f"[{label}] " + "; ".join(out), flush=True)

if "slow" in shapes:
    def slow_seed(c):
        try:
            req = read_request(c)
            note(req.split(b"\r\n", 1)[0].decode(errors="replace"))
            time.sleep(delay)
            body = b'{"success":true}'
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(body), body))
        except OSError: pass
        finally: c.close()
    socks = [listener(40083), listener(4040)]
    for s in socks: serve_forever(s, slow_seed)
    start("slow-node", 4041); wait_up(4041)
    transfers_and_registrations(4041, f"slow seed, answers after {delay:g} s")
    time.sleep(delay + 1)
    print(f"[slow seed] the seed got: register {noted('POST /api/auth/register ')} (for 2), "
          f"transfer {noted('POST /api/ledger/transfer ')} (for 1)", flush=True)
    stop_all()
    for s in socks: close_listener(s)
    lines.clear()

def forward(c):
    """Passes a connection to the seed's first port on to the node on 4040, noting its request line."""
    try:
        u = socket.create_connection(("127.0.0.1", 4040))
    except OSError:
        c.close(); return
    def pump(a, b, first):
        try:
            while chunk := a.recv(65536):
                if first is not None:
                    first += chunk
                    if b"\r\n" in first:
                        note(first.split(b"\r\n", 1)[0].decode(errors="replace")); first = None
                b.sendall(chunk)
        except OSError: pass
        try: b.shutdown(socket.SHUT_WR)
        except OSError: pass
    t = threading.Thread(target=pump, args=(u, c, None), daemon=True); t.start()
    pump(c, u, b""); t.join(); c.close(); u.close()

def audit_records(node_name, event):
    n = 0
    try:
        for line in open(f"{scratch}/{node_name}/tolvex_audit.jsonl"):
            if json.loads(line).get("event_type") == event: n += 1
    except OSError: pass
    return n

if "self" in shapes:
    fwd = listener(40083); serve_forever(fwd, forward)
    start("self-node", 4040); wait_up(4040)
    transfers_and_registrations(4040, "seed name leads to itself")
    time.sleep(2)
    audit = audit_records("self-node", "P2P_CREDIT_TRANSFER")
    print(f"[self] audit records of the transfer: {audit}; connections to itself: register "
          f"{noted('POST /api/auth/register ')}, transfer {noted('POST /api/ledger/transfer ')}", flush=True)
    worst, done = [0.0], threading.Event()
    def health():
        while not done.is_set():
            try: worst[0] = max(worst[0], call(4040, "GET", "/api/health")[2])
            except OSError: worst[0] = float("inf")
            time.sleep(0.2)
    h = threading.Thread(target=health, daemon=True); h.start()
    before = noted("GET /api/updates/manifest ")
    s, v, took = call(4040, "GET", "/api/updates/manifest")
    done.set(); h.join()
    print(f"[self] manifest: {s} in {took:.2f} s, connections to itself for it "
          f"{noted('GET /api/updates/manifest ') - before} (since start {noted('GET /api/updates/manifest ')}), "
          f"slowest /api/health meanwhile {worst[0]:.3f} s", flush=True)
    stop_all(); close_listener(fwd); lines.clear()

if "burst" in shapes:
    fwd = None
    if direct == "0": fwd = listener(40083); serve_forever(fwd, forward)
    start("burst-node", 4040); wait_up(4040)
    for body in ({"account_id": "amara", "password": "pa", "mobile": "+15550100"},
                 {"account_id": "bruno", "password": "pb"}):
        s, v, _ = call(4040, "POST", "/api/auth/register", body)
        if s != 200: print(f"[burst] register {body['account_id']}: {s} {v}", flush=True)
    signin_before = call(4040, "POST", "/api/auth/login", {"identifier": "amara", "credential": "pa"})[0]
    amara, bruno = balance(4040, "amara"), balance(4040, "bruno")
    statuses = {}
    def one():
        s = call(4040, "POST", "/api/ledger/transfer", {"from": "amara", "to": "bruno", "amount": 0.01})[0]
        with lines_lock:
            statuses[s] = statuses.get(s, 0) + 1
    started = time.monotonic()
    clients = [threading.Thread(target=one) for _ in range(burst)]
    for t in clients: t.start()
    for t in clients: t.join()
    took = time.monotonic() - started
    ok = statuses.get(200, 0)
    credited = round(balance(4040, "bruno") - bruno, 6)
    debited = round(amara - balance(4040, "amara"), 6)
    signin_after = call(4040, "POST", "/api/auth/login", {"identifier": "bruno", "credential": "pb"})[0]
    print(f"[burst] {burst} transfers of 0.01 at once in {took:.1f} s: statuses {statuses}; "
          f"in the ledger {credited / 0.01:.0f} (bruno +{credited}, amara -{debited} for {ok * 0.01005:.5f}); "
          f"audit records {audit_records('burst-node', 'P2P_CREDIT_TRANSFER')}; "
          f"sign-in before {signin_before}, after {signin_after}", flush=True)
    # What the node asks its seed from here on: a manifest and a bootstrap now,
    # its background roads meanwhile.
    before = len(lines)
    call(4040, "GET", "/api/updates/manifest"); call(4040, "GET", "/api/network/bootstrap")
    if fwd: time.sleep(watch)
    with lines_lock: late = lines[before:]
    if fwd: print(f"[burst] connections to itself in the {watch:g} s after: {len(late)}"
          + (f" ({', '.join(sorted(set(late)))})" if late else "")
          + f"; since start {len(lines)}", flush=True)
    stop_all(); lines.clear()
    if fwd: close_listener(fwd)

if "speed" in shapes:
    start("seed", 40083, "--seed-node"); wait_up(40083)
    start("node", 4041); wait_up(4041)
    for account, body in (("amara", {"account_id": "amara", "password": "pa", "mobile": "+15550100"}),
                          ("bruno", {"account_id": "bruno", "password": "pb", "mobile": "+15550101"})):
        assert call(4041, "POST", "/api/auth/register", body)[0] == 200
    times = []
    for i in range(count):
        pair = ("amara", "bruno") if i % 2 == 0 else ("bruno", "amara")
        s, _, took = call(4041, "POST", "/api/ledger/transfer", {"from": pair[0], "to": pair[1], "amount": 1})
        assert s == 200, s
        times.append(took * 1000)
    times.sort()
    print(f"[speed] {count} relayed transfers: median {statistics.median(times):.2f} ms, "
          f"p90 {times[int(0.9 * (count - 1))]:.2f} ms, total {sum(times) / 1000:.2f} s", flush=True)
    stop_all()

def ledger_state(port):
    v = call(port, "GET", "/api/ledger/sync")[1]
    return v.get("ledger_state") if isinstance(v, dict) else None

def seed_connected(port):
    v = call(port, "GET", "/api/status")[1]
    return isinstance(v, dict) and v.get("seed_connected") is True

if "replay" in shapes:
    copies_answered = [0]
    def replaying(c):
        try:
            req = read_request(c)
            try:
                n = socket.create_connection(("127.0.0.1", 4040)); n.sendall(req)
                got = b""
                while chunk := n.recv(65536): got += chunk
            except OSError: got = b""
            if got:
                with lines_lock: copies_answered[0] += 1
            note(req.split(b"\r\n", 1)[0].decode(errors="replace"))
            u = socket.create_connection(("127.0.0.1", 40090)); u.sendall(req)
            while chunk := u.recv(65536): c.sendall(chunk)
            u.close()
        except OSError: pass
        finally: c.close()
    outsider = listener(40083); serve_forever(outsider, replaying)
    start("replay-seed", 40090, "--seed"); wait_up(40090)
    start("replay-node", 4040, extra_env={"TOLVEX_HEARTBEAT_SECS": "1"}); wait_up(4040)
    for body in ({"account_id": "amara", "password": "pa", "mobile": "+15550100"},
                 {"account_id": "bruno", "password": "pb"}):
        s, v, _ = call(4040, "POST", "/api/auth/register", body)
        if s != 200: print(f"[replay] register {body['account_id']}: {s} {v}", flush=True)
    statuses = {}
    def one():
        s = call(4040, "POST", "/api/ledger/transfer", {"from": "amara", "to": "bruno", "amount": 0.01})[0]
        with lines_lock: statuses[s] = statuses.get(s, 0) + 1
    clients = [threading.Thread(target=one) for _ in range(replayed)]
    for t in clients: t.start()
    for t in clients: t.join()
    syncs = noted("GET /api/ledger/sync ")
    time.sleep(5)
    print(f"[replay] {replayed} transfers at once: statuses {statuses}; audit records at the seed "
          f"{audit_records('replay-seed', 'P2P_CREDIT_TRANSFER')}, at the node "
          f"{audit_records('replay-node', 'P2P_CREDIT_TRANSFER')}; copies the node answered {copies_answered[0]}; "
          f"syncs at the seed in the 5 s after {noted('GET /api/ledger/sync ') - syncs}; ledgers agree "
          f"{ledger_state(4040) == ledger_state(40090)}; seed_connected {seed_connected(4040)}", flush=True)
    stop_all(); close_listener(outsider); lines.clear()

if "halfself" in shapes:
    start("half-seed", 4040, "--seed"); wait_up(4040)
    start("half-node", 40083, extra_env={"TOLVEX_HEARTBEAT_SECS": "1"}); wait_up(40083)
    statuses = {}
    for body in ({"account_id": "amara", "password": "pa", "mobile": "+15550100"},
                 {"account_id": "bruno", "password": "pb"}):
        s = call(40083, "POST", "/api/auth/register", body)[0]
        statuses[s] = statuses.get(s, 0) + 1
    for _ in range(20):
        s = call(40083, "POST", "/api/ledger/transfer", {"from": "amara", "to": "bruno", "amount": 0.5})[0]
        statuses[s] = statuses.get(s, 0) + 1
    at_seed = balance(4040, "bruno")
    time.sleep(5)
    print(f"[halfself] 2 registrations and 20 transfers of 0.5 through the node: statuses {statuses}; "
          f"bruno at the seed {at_seed}, at the node after 5 s {balance(40083, 'bruno')}; "
          f"the node's own audit records of them {audit_records('half-node', 'P2P_CREDIT_TRANSFER')}; "
          f"seed_connected {seed_connected(40083)}", flush=True)
    stop_all()

if "edge" in shapes:
    import resource
    start("edge-seed", 40083, "--seed"); wait_up(40083)
    edge_node = start("edge-node", 4041); wait_up(4041)
    for body in ({"account_id": "amara", "password": "pa", "mobile": "+15550100"},
                 {"account_id": "bruno", "password": "pb"}):
        call(4041, "POST", "/api/auth/register", body)
    time.sleep(1)
    def vm_kib(pid):
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmSize:"): return int(line.split()[1])
    rest = vm_kib(edge_node.pid)
    answers, serial = {}, [0]
    for margin in margins:
        statuses, lock = {}, threading.Lock()
        def one(amount):
            try: s = str(call(4041, "POST", "/api/ledger/transfer", {"from": "amara", "to": "bruno", "amount": amount})[0])
            except OSError: s = "reset"
            with lock:
                statuses[s] = statuses.get(s, 0) + 1
                answers[amount] = s
        amounts = []
        for _ in range(edge_count):
            serial[0] += 1; amounts.append(round(serial[0] * 0.0001, 4))
        if edge_node.poll() is None:
            resource.prlimit(edge_node.pid, resource.RLIMIT_AS, ((rest + margin * 1024) * 1024, resource.RLIM_INFINITY))
        clients = [threading.Thread(target=one, args=(a,)) for a in amounts]
        for t in clients: t.start()
        for t in clients: t.join()
        if edge_node.poll() is None:
            resource.prlimit(edge_node.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        time.sleep(1)
        state = ledger_state(40083) or {}
        at_seed = {round(t.get("amount", 0), 4) for t in state.get("transactions", [])
                   if t.get("from_account") == "amara" and t.get("to_account") == "bruno"}
        stood_unanswered = {}
        for a in amounts:
            if a in at_seed and answers.get(a) != "200":
                stood_unanswered[answers.get(a)] = stood_unanswered.get(answers.get(a), 0) + 1
        died = edge_node.poll()
        print(f"[edge] rest {rest / 1024:.1f} MiB + {margin} MiB: {edge_count} transfers at once: answers {statuses}; "
              f"at the seed {sum(1 for a in amounts if a in at_seed)}, of them not answered 200 "
              f"{sum(stood_unanswered.values())} {stood_unanswered or ''}; "
              f"node {'alive' if died is None else f'ended ({died})'}", flush=True)
        if died is not None: break
    stop_all()
PY
