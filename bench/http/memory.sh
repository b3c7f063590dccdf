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

run_case "one 16 MiB body of small integers" "$work/ints.json" 1
run_case "one 16 MiB body of one-element arrays" "$work/tiny_arrays.json" 1
run_case "one 16 MiB body of empty objects" "$work/empty_objects.json" 1
run_case "one 16 MiB body of one-letter strings" "$work/short_strings.json" 1
run_case "16 such integer bodies at once" "$work/ints.json" 16
run_case "16 one-letter string bodies at once" "$work/short_strings.json" 16
run_case "16 one-element array bodies at once" "$work/tiny_arrays.json" 16
run_case "50 x 15 MiB bodies sent slowly (4 MB/s)" "$work/ints15.json" 50 --limit-rate 4M
