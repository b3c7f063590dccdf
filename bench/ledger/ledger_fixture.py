# A ledger file as the node stores it, of about a given size, holding every kind
# of record: accounts with and without password hashes, transactions, blocks,
# loans, grant requests, market listings, offers and their claims, feedback,
# mobile grants, verified e-mails, one-time-code challenges and their history.
# Shared by the ledger and mesh benchmarks.
import json, os, random, socket, subprocess, time


def make_ledger(path, target_bytes, histories=None):
    """A ledger document of about target_bytes as the node stores it; with
    histories ({account id: bytes}), each of those accounts also gets
    transfers until the text of its transaction list
    (GET /api/ledger/transactions?account=) is about that many bytes, and
    the file is written without indentation."""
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
        if histories or len(json.dumps(state, indent=2, ensure_ascii=False).encode()) >= target_bytes: break
    if histories:
        while len(json.dumps(state, ensure_ascii=False).encode()) < target_bytes:
            for _ in range(200):
                round_(r); r += 1
        users = 4 * r
        for i, (account, size) in enumerate(histories.items()):
            state["accounts"][account] = dict(state["accounts"][f"user{i:06d}"], account_id=account,
                                              email=None, mobile=None, paypal_id=None)
            written, k = 0, 0
            while written < size:
                other = f"user{(k * 13) % users:06d}"
                tx = {"tx_id": f"tx-history-{i}-{k:09d}", "from_account": account if k % 2 else other,
                      "to_account": other if k % 2 else account, "amount": [1, 0.1 + k % 9, 2.5e-7][k % 3],
                      "tag": "P2P_USER_CREDIT_TRANSFER", "timestamp": t(k)}
                state["transactions"].append(tx)
                written += 129 + len(tx["tx_id"]) + len(account) + len(other)  # its text, about
                k += 1
    # Large histories are written without indentation (Python's indenting
    # encoder takes minutes over 100 MB); the node reads either.
    with open(path, "w") as f: f.write(json.dumps(state, indent=None if histories else 2, ensure_ascii=False))


def funded_accounts(path, at_least=1000.0):
    """Ids of accounts in the ledger file at `path` whose transferable balance
    (balance less welcome grant) is at least `at_least`."""
    with open(path) as f:
        accounts = json.load(f)["accounts"]
    return [a["account_id"] for a in accounts.values()
            if a["balance"] - a["welcome_grant_balance"] >= at_least and a["role"] == "Contributor"]


def start_seed(node, data, port, tries=600):
    """A seed process on `data` (which holds its ledger file) and 127.0.0.1:`port`,
    once it answers (tries: 0.1 s apart, more for a large ledger)."""
    env = {"PATH": "/usr/bin:/bin", "TOLVEX_DIST_DIR": "/no/dashboard"}
    proc = subprocess.Popen([node, "--seed-node", "--headless", "--data-dir", data, "--port", str(port)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(tries):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if s.recv(16).startswith(b"HTTP/1.1 200"): return proc
        except OSError:
            pass
        time.sleep(0.1)
    proc.kill()
    raise SystemExit("the seed did not start")


def free_port():
    """A loopback port no listener holds now."""
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def rss_mib(pid, key="VmRSS"):
    """A process's resident memory (or another /proc status figure) in MiB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"): return int(line.split()[1]) / 1024
