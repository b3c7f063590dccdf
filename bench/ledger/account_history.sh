#!/usr/bin/env bash
# One account's transactions (GET /api/ledger/transactions?account=) whose text
# is large beside the 80 MiB reply budget. A seed on a ledger of about
# LEDGER_MB (2) MB plus an account "big" with a history text of about BIG_MB
# (82) MiB and one account per size in SLOW_MB (20) with histories of that many
# MiB; each node given starts on its own copy and runs, ROUNDS (2) times:
#   nobody-then-big: ?account=nobody, then ?account=big read at full speed;
#   slow-then-second (per SLOW_MB size): a reader takes ?account=slowN at
#     RATE_KB (1000) KB/s through a 64 KiB receive buffer; 1 s later
#     ?account=nobody, then a second caller asks for the same account at full
#     speed. The slow reader stops after HOLD (15) s.
# Prints each answer's status line (none when the connection ended without
# one), the bytes received against the whole reply and how it ended (whole,
# reset, or a clean end after a short body), and the time.
# LEDGER_FILE: where the ledger made is kept, and taken from when it exists
# (making it takes a minute or two).
# Usage: [BIG_MB=82 SLOW_MB=20,45 ROUNDS=2 LEDGER_FILE=] bench/ledger/account_history.sh NODE [NODE...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 NODE [NODE...]"; exit 1; }
. "$(dirname "$(realpath "$0")")/../lib.sh"
bench_nodes "$@"
exec python3 - "$(dirname "$(realpath "$0")")" "${nodes[@]}" <<'PY'
import os, shutil, socket, sys, tempfile, threading, time
sys.path.insert(0, sys.argv[1])
from ledger_fixture import make_ledger, start_seed, free_port
nodes = sys.argv[2:]
ledger_mb = float(os.environ.get("LEDGER_MB", 2))
big_mb = float(os.environ.get("BIG_MB", 82))
slow_mb = [float(x) for x in os.environ.get("SLOW_MB", "20").split(",") if x]
rounds = int(os.environ.get("ROUNDS", 2))
rate = float(os.environ.get("RATE_KB", 1000)) * 1000
hold = float(os.environ.get("HOLD", 15))

def get(port, account, rate=None, stop_after=None):
    """Status line, bytes received, the whole reply's bytes, how it ended, seconds."""
    s = socket.socket()
    if rate: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    t0 = time.monotonic()
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /api/ledger/transactions?account={account} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data, ended = bytearray(), "clean end"
    try:
        while True:
            c = s.recv(65536)
            if not c: break
            data += c
            if rate:
                time.sleep(len(c) / rate)
                if time.monotonic() - t0 > stop_after: ended = "stopped"; break
    except ConnectionResetError:
        ended = "reset"
    except socket.timeout:
        ended = "time-out"
    s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].decode() if data.startswith(b"HTTP/") else "none"
    whole = None
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"): whole = len(head) + 4 + int(line.split(b":")[1])
    if whole is not None and len(data) == whole and ended == "clean end": ended = "whole"
    elif ended == "clean end": ended = "CLEAN END, SHORT" if data else "ended, nothing"
    return status, len(data), whole, ended, time.monotonic() - t0

def show(label, r):
    status, got, whole, ended, secs = r
    w = f"{whole / 2**20:.1f}" if whole is not None else "?"
    print(f"    {label:<34} {status:<42} {got / 2**20:7.1f} of {w:>6} MiB  {ended:<16} {secs:5.1f} s", flush=True)

with tempfile.TemporaryDirectory() as scratch:
    ledger = f"{scratch}/tolvex_ledger.db"
    histories = {"big": int(big_mb * 2**20)}
    for mb in slow_mb: histories[f"slow{mb:g}"] = int(mb * 2**20)
    kept = os.environ.get("LEDGER_FILE")
    if kept and os.path.exists(kept):
        shutil.copy(kept, ledger)
    else:
        make_ledger(ledger, int(ledger_mb * 1e6), histories)
        if kept: shutil.copy(ledger, kept)
    print(f"ledger file {os.path.getsize(ledger) / 2**20:.1f} MiB; histories {', '.join(f'{a} ~{b / 2**20:g} MiB' for a, b in histories.items())}", flush=True)
    for index, node in enumerate(nodes):
        data = f"{scratch}/node{index}"
        os.makedirs(data)
        shutil.copy(ledger, f"{data}/tolvex_ledger.db")
        port = free_port()
        proc = start_seed(node, data, port, tries=6000)
        print(node, flush=True)
        try:
            for r in range(rounds):
                print(f"  round {r + 1}", flush=True)
                show("nobody", get(port, "nobody"))
                show("big, after nobody", get(port, "big"))
                for mb in slow_mb:
                    account = f"slow{mb:g}"
                    slow = {}
                    t = threading.Thread(target=lambda: slow.update(r=get(port, account, rate, hold)))
                    t.start()
                    time.sleep(1)
                    show("nobody", get(port, "nobody"))
                    show(f"{account}, second caller", get(port, account))
                    t.join()
                    show(f"{account}, reader at {rate / 1000:g} KB/s", slow["r"])
        finally:
            proc.kill(); proc.wait()
PY
