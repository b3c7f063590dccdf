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

# ROUNDS (5) rounds of sixteen 16 MiB integer bodies at once (the heap keeps
# their freed pages for reuse a moment), then at once 24 connections that
# announce 16 MiB and send 4 KiB every 0.5 s, kept open for 20 s (they stay
# above the minimum rate): the node's RSS after the fast rounds and its peak
# while the slow bodies are open, against the idle node.
ratchet_case() {
  local name="ratchet: ${ROUNDS:-5} x 16 fast, then 24 slow bodies"
  [[ "$name" =~ ${ONLY:-.} ]] || return 0
  start_node
  local base fast
  base="$(kib x VmRSS)"
  for _ in $(seq 1 "${ROUNDS:-5}"); do
    local pids=()
    for _ in $(seq 1 16); do
      post "$work/ints.json" &
      pids+=($!)
    done
    wait "${pids[@]}"
  done
  fast="$(kib x VmRSS)"
  local slow
  slow="$(python3 - "$PORT" "$node_pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1])
conns = []
for _ in range(24):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/network/heartbeat HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n")
    conns.append(s)
peak, piece = 0, b"1," * 2048
for _ in range(40):
    for s in conns: s.sendall(piece)
    time.sleep(0.5)
    peak = max(peak, rss_kib())
print(peak)
PY
)"
  printf '%-44s %8.0f MB after the fast rounds %8.0f MB peak with the slow bodies open (idle node %3.0f MB)\n' \
    "$name" "$((fast / 1024))" "$((slow / 1024))" "$((base / 1024))"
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
