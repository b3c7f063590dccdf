#!/usr/bin/env bash
# Request bodies asking more than the body budget holds, on a fresh full node:
# CONNS (64) bodies of 16 MiB announced, all but their last 64 KiB sent at
# once, then a byte every 10 s each, while a 2 MiB transfer is posted every
# 5 s (slow_clients.py --mode frontload). Prints what each connection was
# answered and when the node closed it, each probe's answer and time, the
# node's VmRSS, then whether the whole 256 MiB budget is free again. About
# 3 minutes. Not part of the test suite.
#
#   bench/http/frontload.sh                 # NODE (build/tolvex-node), PORT (18091)
#   NODE=/path/to/other/tolvex-node SECONDS_PROBING=120 SETTLE=600 bench/http/frontload.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
NODE="${NODE:-build/tolvex-node}"
PORT="${PORT:-18091}"
CONNS="${CONNS:-64}"
SECONDS_PROBING="${SECONDS_PROBING:-60}"
SETTLE="${SETTLE:-90}"
[ -x "$NODE" ] || { echo "build $NODE first" >&2; exit 1; }

. bench/lib.sh
bench_work_dir
"$NODE" --seed --headless --port "$PORT" --data-dir "$work/data" >"$work/node.log" 2>&1 &
node_pid=$!
pids+=("$node_pid")
wait_port "$PORT" "the node did not start"

python3 bench/http/slow_clients.py --port "$PORT" --mode frontload --conns "$CONNS" --body-bytes 16777216 \
  --interval 10 --probe-transfer --probe-bytes 2097152 --probe-every 5 --probe-start 5 \
  --seconds "$SECONDS_PROBING" --settle "$SETTLE" --pid "$node_pid" --check-budget
