#!/usr/bin/env bash
# Request bodies asking more than the body budget holds, on a fresh full node:
# CONNS (64) bodies of 16 MiB announced, all but their last 64 KiB sent at
# once, then a byte every 10 s each, while a 2 MiB transfer is posted every
# 5 s (slow_clients.py --mode frontload). Prints what each connection was
# answered and when the node closed it, each probe's answer and time, the
# node's VmRSS, then whether the whole 256 MiB budget is free again. About
# 3 minutes. Not part of the test suite.
#
# Bodies that wait on each other for room: 17 bodies of 16 MiB, 15 MiB of each
# at once, then 16 KiB a second each (the budget fills within seconds; each
# read then needs room the other waiting bodies hold), and a 60-byte transfer
# every 5 s: shows when the oldest bodies complete (200 is the transfer route's
# answer to a body of blanks), which get 503 and when, and how long the small
# transfer waits.
#
#   bench/http/frontload.sh                 # NODE (build/tolvex-node), PORT (18091)
#   NODE=/path/to/other/tolvex-node SECONDS_PROBING=120 SETTLE=600 bench/http/frontload.sh
#   CONNS=17 TAIL_BYTES=1048576 TAIL_CHUNK=16384 INTERVAL=1 PROBE_BYTES=60 SETTLE=120 bench/http/frontload.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
NODE="${NODE:-build/tolvex-node}"
PORT="${PORT:-18091}"
CONNS="${CONNS:-64}"
SECONDS_PROBING="${SECONDS_PROBING:-60}"
SETTLE="${SETTLE:-90}"
TAIL_BYTES="${TAIL_BYTES:-65536}"
TAIL_CHUNK="${TAIL_CHUNK:-1}"
INTERVAL="${INTERVAL:-10}"
PROBE_BYTES="${PROBE_BYTES:-2097152}"
[ -x "$NODE" ] || { echo "build $NODE first" >&2; exit 1; }

. bench/lib.sh
bench_work_dir
"$NODE" --seed --headless --port "$PORT" --data-dir "$work/data" >"$work/node.log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_port "$PORT" "the node did not start"

python3 bench/http/slow_clients.py --port "$PORT" --mode frontload --conns "$CONNS" --body-bytes 16777216 \
  --tail-bytes "$TAIL_BYTES" --tail-chunk "$TAIL_CHUNK" --interval "$INTERVAL" \
  --probe-transfer --probe-bytes "$PROBE_BYTES" --probe-every 5 --probe-start 5 \
  --seconds "$SECONDS_PROBING" --settle "$SETTLE" --pid "$node_pid" --check-budget
