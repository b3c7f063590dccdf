#!/usr/bin/env bash
# Memory of a seed while many clients read its whole ledger: a real seed
# process on loopback starts on a scratch data directory whose ledger file
# (written before start in the stored format) is about LEDGER_MB (8) MB and
# holds every kind of record: accounts with and without password hashes,
# transactions, blocks, loans, grant requests, market listings, offers and
# their claims, feedback, mobile grants, verified e-mails, one-time-code
# challenges and their history. Then CLIENTS (8) clients read
# GET /api/ledger/sync back to back for DURATION (60) seconds, each reading the whole
# reply, while the seed's VmRSS is sampled every SAMPLE_MS (20) ms. Prints the
# ledger file's size, the replies served, the seed's RSS before, at its peak
# (sampled and VmHWM) and a few seconds after, against the bound
# 100 MiB + 8 x the ledger file. Stops by itself and removes its scratch
# directory.
# Usage: bench/ledger/sync_load.sh [BUILD_DIR or path to tolvex-node]
set -euo pipefail
arg=$(realpath "${1:-build}")
node="$arg"
[ -d "$arg" ] && node="$arg/tolvex-node"
[ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
exec python3 - "$node" <<'PY'
import json, os, random, socket, subprocess, sys, tempfile, threading, time
node = sys.argv[1]
ledger_mb = float(os.environ.get("LEDGER_MB", 8))
clients = int(os.environ.get("CLIENTS", 8))
seconds = float(os.environ.get("DURATION", 60))
sample_ms = float(os.environ.get("SAMPLE_MS", 20))

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def get(port, path, keep=False, timeout=120):
    """The reply's body (kept only when asked; else its length)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    parts, size, buf = [], 0, bytearray(1 << 20)
    while True:
        n = s.recv_into(buf)
        if n == 0: break
        size += n
        if keep: parts.append(bytes(buf[:n]))
    s.close()
    if not keep: return size
    data = b"".join(parts)
    return data.split(b"\r\n\r\n", 1)[1]

def status_kib(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"): return int(line.split()[1])

def mib(kib): return kib / 1024

def make_ledger(path, target_bytes):
    """A ledger document of about target_bytes as the node stores it."""
    rng = random.Random(7)
    t = lambda k: f"2025-{1 + k % 12:02d}-{1 + k % 28:02d}T{k % 24:02d}:{k % 60:02d}:{(k * 7) % 60:02d}Z"
    h = lambda k, n=64: (f"{k:08x}" * 9)[:n]
    state = {"accounts": {}, "loan_tranches": {}, "transactions": [], "blocks": [], "mobile_cooldown_days": 365,
             "mobile_grants": {}, "verified_emails": {}, "tolvex_compute_charge_pct": 0.01,
             "network_ops_share_pct": 0.5, "ai_dev_share_pct": 0.5, "grant_requests": {}, "market_listings": [],
             "network_offers": [], "offer_claim_logs": [], "feedback_entries": [], "otp_challenges": {},
             "otp_history": {}}
    # One round adds 4 accounts, 12 transactions and one of each other record:
    # about 6 KB of text; rounds are added until the document is big enough.
    def round_(r):
        for k in range(4 * r, 4 * r + 4):
            aid = f"user{k:06d}"
            hashed = k % 4 != 3
            state["accounts"][aid] = {
                "account_id": aid, "balance": round(rng.uniform(0, 5000), 2),
                "welcome_grant_balance": [0, 100, 12.5][k % 3], "is_dormant": k % 17 == 0,
                "last_active_at": t(k), "password_hash": f"v1$600000${h(k, 32)}${h(k + 1)}" if hashed else None,
                "email": f"{aid}@mail.example" if k % 5 else None, "first_name": f"First{k}",
                "last_name": None if k % 2 else f"Last \"{k}\"", "mobile": f"+1555{k:07d}" if k % 3 else None,
                "role": "Contributor", "upi_id": None, "paypal_id": f"{aid}@pay.example" if k % 7 == 0 else None}
            if k % 3: state["mobile_grants"][f"+1555{k:07d}"] = t(k)
            if k % 5: state["verified_emails"][f"{aid}@mail.example"] = k % 2 == 0
        for k in range(12 * r, 12 * r + 12):
            state["transactions"].append({
                "tx_id": f"tx-transfer-{h(k, 24)}", "from_account": f"user{(k * 7) % (4 * r + 4):06d}",
                "to_account": f"user{(k * 11) % (4 * r + 4):06d}", "amount": [1, 0.1 + k % 9, 2.5e-7, 1e21][k % 4],
                "tag": "P2P_USER_CREDIT_TRANSFER", "timestamp": t(k)})
        state["blocks"].append({"height": r, "prev_hash": h(r), "block_hash": h(r + 1), "merkle_root": h(r + 2),
                                "timestamp": t(r)})
        state["loan_tranches"][f"loan-{r:06d}"] = {
            "tranche_id": f"loan-{r:06d}", "borrower_account": "reserve:central", "principal": 1000 + r,
            "remaining_balance": 1000 + r - 0.25, "purpose": "liquidity", "status": "ACTIVE" if r % 2 else "REPAID",
            "created_at": t(r), "repaid_at": None if r % 2 else t(r + 1)}
        state["grant_requests"][f"grant-{r:06d}"] = {
            "request_id": f"grant-{r:06d}", "requested_credits": 50.5, "purpose": "research",
            "requesting_authority": "tolvex_manager", "status": ["PENDING", "APPROVED", "DENIED"][r % 3],
            "created_at": t(r), "resolved_at": t(r + 2) if r % 3 else None}
        state["market_listings"].append({
            "id": f"listing-{r:06d}", "seller": f"user{4 * r:06d}", "credits": 10, "price_per_credit": 0.013,
            "total_usd": 0.13, "listing_type": "SELL", "upi_id": None, "paypal_id": "p@pay.example",
            "created_at": t(r), "status": "OPEN"})
        state["network_offers"].append({
            "id": f"offer-{r:06d}", "offer_kind": "USER", "title": f"Offer {r}", "credits": 5, "active": r % 2 == 0,
            "expires_at": t(r + 3), "created_at": t(r), "repeat_interval": "none", "target_filter": "all",
            "claimed_by": [f"user{4 * r + 1:06d}"]})
        state["offer_claim_logs"].append({
            "id": f"claim-{r:06d}", "offer_id": f"offer-{r:06d}", "offer_title": f"Offer {r}",
            "user_id": f"user{4 * r + 1:06d}", "credits": 5, "comment": "thanks\n", "claimed_at": t(r)})
        state["feedback_entries"].append({
            "id": f"fb-{r:06d}", "account_id": f"user{4 * r:06d}", "category": "bug", "message": "Déjà vu \u2713",
            "contact": None, "created_at": t(r)})
        target = f"user{4 * r:06d}@mail.example"
        challenge = lambda k: {"target": target, "code_hash": h(k), "purpose": "login", "expires_at": t(k),
                               "failed_attempts": k % 3}
        state["otp_challenges"][target] = challenge(r)
        state["otp_history"][target] = [challenge(r + 1), challenge(r + 2)]
    r = 0
    while True:
        for _ in range(200):
            round_(r); r += 1
        text = json.dumps(state, indent=2, ensure_ascii=False)
        if len(text.encode()) >= target_bytes: break
    with open(path, "w") as f: f.write(text)

with tempfile.TemporaryDirectory() as scratch:
    data = f"{scratch}/seed"
    os.makedirs(data)
    ledger_file = f"{data}/tolvex_ledger.db"
    make_ledger(ledger_file, int(ledger_mb * 1e6))
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "TOLVEX_DIST_DIR": "/no/dashboard"}
    proc = subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", data, "--port", str(port)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            try: get(port, "/api/health", timeout=2); break
            except OSError: time.sleep(0.1)
        else: raise SystemExit("the seed did not start")
        time.sleep(1)
        ledger_mib = os.path.getsize(ledger_file) / 2**20  # as the seed saved it at start
        bound = 100 + 8 * ledger_mib
        before = mib(status_kib(proc.pid, "VmRSS"))
        body = get(port, "/api/ledger/sync", keep=True)
        st = json.loads(body)["ledger_state"]
        hashes = sum(a["password_hash"] is not None for a in st["accounts"].values())
        codes = sum(c["code_hash"] != "" for c in st["otp_challenges"].values()) + \
            sum(c["code_hash"] != "" for h in st["otp_history"].values() for c in h)
        if hashes or codes: raise SystemExit(f"the sync reply carries {hashes} password hashes, {codes} codes")
        print(f"ledger file {ledger_mib:.2f} MiB ({len(st['accounts'])} accounts, {len(st['transactions'])} "
              f"transactions), reply {len(body) / 2**20:.2f} MiB; "
              f"{clients} clients for {seconds:.0f} s; {node}", flush=True)

        stop = time.monotonic() + seconds
        served, failed, lock = [0], [0], threading.Lock()
        def client():
            while time.monotonic() < stop:
                try: ok = get(port, "/api/ledger/sync") > 1000
                except OSError: ok = False
                with lock:
                    if ok: served[0] += 1
                    else: failed[0] += 1
        peak = [before]
        def sampler():
            start = time.monotonic()
            next_line = 10.0
            while time.monotonic() < stop:
                rss = mib(status_kib(proc.pid, "VmRSS"))
                peak[0] = max(peak[0], rss)
                if time.monotonic() - start >= next_line:
                    print(f"  {next_line:4.0f} s: RSS {rss:7.1f} MiB, peak so far {peak[0]:7.1f}, "
                          f"{served[0]} replies", flush=True)
                    next_line += 10
                time.sleep(sample_ms / 1000)
        threads = [threading.Thread(target=client) for _ in range(clients)]
        threads.append(threading.Thread(target=sampler))
        t0 = time.monotonic()
        for th in threads: th.start()
        for th in threads: th.join()
        wall = time.monotonic() - t0
        time.sleep(3)
        after = mib(status_kib(proc.pid, "VmRSS"))
        hwm = mib(status_kib(proc.pid, "VmHWM"))
        verdict = "within" if max(peak[0], hwm) <= bound and after <= bound else "OVER"
        print(f"{served[0]} replies ({served[0] / wall:.1f}/s), {failed[0]} failed")
        print(f"seed RSS: before {before:.1f}  peak {peak[0]:.1f} (VmHWM {hwm:.1f})  3 s after {after:.1f} MiB; "
              f"bound 100 + 8 x {ledger_mib:.2f} = {bound:.1f} MiB: {verdict}")
    finally:
        proc.kill(); proc.wait()
PY
