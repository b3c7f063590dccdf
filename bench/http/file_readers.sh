#!/usr/bin/env bash
# Many readers of one large file on a fresh node, once for a generated image
# (IMAGE_BYTES, 8 MiB, planted in the data directory's generated-images folder)
# and once for a dashboard file (DASH_BYTES, 6.7 MB, in a web root given with
# --dist-dir): STALLED (256) readers that take nothing and SLOW (256) that take
# RATE_KIB (16) KiB/s each hold their replies for HOLD (14) seconds while
# /api/health is asked every 200 ms (file_readers.py). Prints per case the
# node's peak RSS and the slowest health answer; then FAST (4) clients fetch the
# file back to back FETCHES (128) times each, for the bytes a second and the
# node's CPU time per GiB sent. About a minute. Not part of the test suite.
#
#   bench/http/file_readers.sh              # NODE (build/tolvex-node), PORT (18093)
#   NODE=/path/to/other/tolvex-node ONLY=image bench/http/file_readers.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
NODE="${NODE:-build/tolvex-node}"
PORT="${PORT:-18093}"
STALLED="${STALLED:-256}"
FAST="${FAST:-4}"
FETCHES="${FETCHES:-128}"
SLOW="${SLOW:-256}"
RATE_KIB="${RATE_KIB:-16}"
HOLD="${HOLD:-14}"
IMAGE_BYTES="${IMAGE_BYTES:-8388608}"
DASH_BYTES="${DASH_BYTES:-6700000}"
[ -x "$NODE" ] || { echo "build $NODE first" >&2; exit 1; }

. bench/lib.sh
bench_work_dir

# The picture's name is the engine's: "tolvex-" and the first 16 hex digits of
# its bytes' SHA-256.
mkdir -p "$work/data/models/generated_images" "$work/web/assets"
head -c "$IMAGE_BYTES" /dev/urandom >"$work/picture"
image="tolvex-$(sha256sum "$work/picture" | cut -c1-16).png"
mv "$work/picture" "$work/data/models/generated_images/$image"
head -c "$DASH_BYTES" /dev/urandom >"$work/web/assets/bundle.js"
echo '<html>dashboard</html>' >"$work/web/index.html"

run_case() {  # run_case NAME PATH
  [[ "$1" =~ ${ONLY:-.} ]] || return 0
  "$NODE" --seed --headless --port "$PORT" --data-dir "$work/data" --dist-dir "$work/web" >"$work/node.log" 2>&1 &
  local node_pid=$!
  pids+=("$node_pid")
  wait_port "$PORT" "the node did not start"
  echo "$1 ($2): $STALLED stalled readers, $SLOW at $RATE_KIB KiB/s, ${HOLD} s"
  python3 bench/http/file_readers.py --port "$PORT" --path "$2" --pid "$node_pid" --stalled "$STALLED" \
    --slow "$SLOW" --rate-kib "$RATE_KIB" --seconds "$HOLD"
  python3 bench/http/file_readers.py --port "$PORT" --path "$2" --pid "$node_pid" --fast "$FAST" --fetches "$FETCHES"
  stop_pid "$node_pid"
  pids=()
}

run_case image "/api/images/$image"
run_case dashboard "/assets/bundle.js"
