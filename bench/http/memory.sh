#!/usr/bin/env bash
# Peak resident memory of a full node (a fresh one per case) while it takes big
# JSON bodies on loopback. Prints, per case, the peak RSS (VmHWM) and the RSS
# left a few seconds after the last reply. Not part of the test suite.
#
#   bench/http/memory.sh            # BUILD_DIR (build), PORT (18090)
#   ONLY='at once' bench/http/memory.sh   # only the cases whose name matches
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
PORT="${PORT:-18090}"
NODE="$BUILD_DIR/tolvex-node"
[ -x "$NODE" ] || { echo "build $NODE first" >&2; exit 1; }

. bench/lib.sh
bench_work_dir
node_pid=""

# Bodies of the worst shapes, each just under the 16 MiB limit.
python3 - "$work" <<'PY'
import sys
limit = 16 * 1024 * 1024
def fill(name, unit, open_="[", close="]"):
    n = (limit - len(open_) - len(close)) // len(unit)
    body = open_ + unit * n
    body = body[:-1] if body.endswith(",") else body
    open(f"{sys.argv[1]}/{name}.json", "w").write(body + close)
fill("ints", "1,")
fill("tiny_arrays", "[1],")
fill("empty_objects", "{},")
fill("short_strings", '"a",')
fill("ints15", "1,")
with open(f"{sys.argv[1]}/ints15.json", "r+") as f:
    f.truncate(15 * 1024 * 1024)
    f.seek(15 * 1024 * 1024 - 1)
    f.write("]")
PY

start_node() {
  rm -rf "$work/data"
  "$NODE" --seed --headless --port "$PORT" --data-dir "$work/data" >"$work/node.log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  wait_port "$PORT" "the node did not start"
}

stop_node() {
  stop_pid "$node_pid"
  node_pid=""
  pids=()
}

kib() { awk -v k="$1" '/^'"$2"':/ { print $2 }' "/proc/$node_pid/status"; }

post() {  # post FILE [curl options...]
  local file="$1"
  shift
  curl -s -o /dev/null --max-time 120 -H 'Content-Type: application/json' --data-binary "@$file" "$@" \
    "http://127.0.0.1:$PORT/api/network/heartbeat" || true
}

run_case() {  # run_case NAME FILE COUNT [curl options...]
  local name="$1" file="$2" count="$3"
  shift 3
  [[ "$name" =~ ${ONLY:-.} ]] || return 0
  start_node
  local base
  base="$(kib x VmRSS)"
  local pids=()
  for _ in $(seq 1 "$count"); do
    post "$file" "$@" &
    pids+=($!)
  done
  wait "${pids[@]}"
  sleep 2
  printf '%-44s %8.0f MB peak %8.0f MB after (idle node %3.0f MB)\n' "$name" \
    "$(($(kib x VmHWM) / 1024))" "$(($(kib x VmRSS) / 1024))" "$((base / 1024))"
  stop_node
}

# The ratchet: ROUNDS (5) times, sixteen 16 MiB integer bodies at once (the
# heap keeps their freed pages for reuse a moment), then at once 24 more
# connections that announce 16 MiB and send 4 KiB every 0.5 s, kept open to
# the end (they stay above the minimum rate). Prints the node's RSS a second
# after each round's fast bodies and its peak over the 10 s after the last
# round (only the slow bodies open), against the idle node.
ratchet_case() {
  local name="ratchet: ${ROUNDS:-5} x (16 fast, then 24 slow bodies)"
  [[ "$name" =~ ${ONLY:-.} ]] || return 0
  start_node
  printf '%s\n' "$name"
  python3 - "$PORT" "$node_pid" "$work/ints.json" "${ROUNDS:-5}" <<'PY'
import socket, sys, threading, time
port, pid, body_file, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
body = open(body_file, "rb").read()
def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024
answers = []
def post():
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(f"POST /api/network/heartbeat HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
    except OSError:
        pass  # refused before the body was sent whole: its answer says so
    try:
        answers.append(s.recv(12)[9:12].decode() or "none")
        while s.recv(65536): pass
    except OSError:
        answers.append("reset")
    s.close()
idle = rss_mib()
slow, lock, peak, stop = [], threading.Lock(), [0.0], threading.Event()
def trickle():
    piece = b"1," * 2048
    while not stop.wait(0.5):
        with lock:
            for s in slow: s.sendall(piece)
threading.Thread(target=trickle, daemon=True).start()
for r in range(rounds):
    fast = [threading.Thread(target=post) for _ in range(16)]
    for t in fast: t.start()
    for t in fast: t.join()
    with lock:
        for _ in range(24):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /api/network/heartbeat HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n[")
            slow.append(s)
    time.sleep(1)
    print(f"  round {r + 1}: {rss_mib():6.0f} MB a second after the fast bodies, {len(slow)} slow bodies open",
          flush=True)
for _ in range(20):  # after the last round: only the slow bodies
    time.sleep(0.5)
    peak[0] = max(peak[0], rss_mib())
stop.set()
print(f"  the next 10 s: peak {peak[0]:6.0f} MB with the slow bodies open (idle node {idle:.0f} MB); "
      f"fast bodies answered {dict((a, answers.count(a)) for a in sorted(set(answers)))}")
PY
  stop_node
}

ratchet_case
run_case "one 16 MiB body of small integers" "$work/ints.json" 1
run_case "one 16 MiB body of one-element arrays" "$work/tiny_arrays.json" 1
run_case "one 16 MiB body of empty objects" "$work/empty_objects.json" 1
run_case "one 16 MiB body of one-letter strings" "$work/short_strings.json" 1
run_case "16 such integer bodies at once" "$work/ints.json" 16
run_case "16 one-letter string bodies at once" "$work/short_strings.json" 16
run_case "16 one-element array bodies at once" "$work/tiny_arrays.json" 16
run_case "50 x 15 MiB bodies sent slowly (4 MB/s)" "$work/ints15.json" 50 --limit-rate 4M
