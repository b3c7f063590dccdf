#!/usr/bin/env bash
# Model distribution between two full nodes on loopback. A seed process holds
# a random model file of MB megabytes (10^6 bytes); an ordinary node with no
# model, pointed at the seed, is started and timed until its
# /api/model/status says "seeding" (its model sync fetches the file chunk by
# chunk from GET /api/model/chunk); the copy must be byte-equal. Beside it:
# the same file fetched with one curl per chunk from the same route (in order)
# and in one GET /api/model/download. Then, on a freshly started seed, the
# seed's VmRSS while CLIENTS clients at once each pull CHUNKS chunks
# (tolvex-model-chunk-load). Not part of the test suite.
#
#   bench/model-sync/run.sh [BUILD_DIR]      RUNS=5 MB=200 CLIENTS=50 CHUNKS=20 ROUNDS=3 by default
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${RUNS:-5}
mb=${MB:-200}
clients=${CLIENTS:-50}
chunks=${CHUNKS:-20}
rounds=${ROUNDS:-3}
node="$build/tolvex-node"
load="$build/bench/model-sync/tolvex-model-chunk-load"
[ -x "$node" ] && [ -x "$load" ] || { echo "build the node and $load first"; exit 1; }
command -v jq >/dev/null || { echo "jq is needed"; exit 1; }

model=Llama-3.2-1B-Tolvex.gguf
. bench/lib.sh
bench_work_dir

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
rate() { awk -v s="$1" -v m="$mb" 'BEGIN {printf "%.1f", m / s}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
sync_status() {
  curl -s --max-time 2 "http://127.0.0.1:$1/api/model/status" | jq -r '.model_sync.status // empty' 2>/dev/null || true
}
vm() { awk -v k="$2:" '$1 == k {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
# Waits (at most $2 seconds) until node $1 reports "seeding"; prints the seconds to its first answer.
wait_seeding() {
  local port=$1 limit=$2 start first="" s
  start=$(now)
  while :; do
    s=$(sync_status "$port")
    [ -n "$s" ] && [ -z "$first" ] && first=$(secs "$start" "$(now)")
    [ "$s" = seeding ] && break
    if awk -v a="$start" -v b="$(now)" -v l="$limit" 'BEGIN {exit !(b - a > l)}'; then
      echo "no \"seeding\" from port $port within $limit s (last status: '$s')" >&2
      return 1
    fi
    sleep 0.02
  done
  echo "$first"
}
start_node() {  # dir port [--seed] [NAME=value...]; sets $last_pid
  local dir=$1 port=$2 flags=(--headless)
  shift 2
  if [ "${1:-}" = --seed ]; then flags+=(--seed); shift; fi
  env -i PATH=/usr/bin:/bin TOLVEX_DIST_DIR=/no/dashboard "$@" \
    "$node" "${flags[@]}" --data-dir "$dir" --port "$port" >"$dir.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "machine: $(nproc) cores, load average $(load_avg); $runs runs, model file $mb MB (10^6 bytes)"
mkdir -p "$work/seed/models"
head -c $((mb * 1000000)) /dev/urandom >"$work/seed/models/$model"
file="$work/seed/models/$model"

sport=$(free_port)
t0=$(now)
start_node "$work/seed" "$sport" --seed; seed=$last_pid
wait_seeding "$sport" 120 >/dev/null
echo "seed up and seeding in $(secs "$t0" "$(now)") s (VmRSS $(vm "$seed" VmRSS))"

sync_rates=()
for r in $(seq "$runs"); do
  nport=$(free_port)
  dir="$work/node$r"
  mkdir -p "$dir"
  t0=$(now)
  start_node "$dir" "$nport" TOLVEX_SEED_HOST=127.0.0.1 TOLVEX_SEED_PORT="$sport"
  first=$(wait_seeding "$nport" 600)
  t=$(secs "$t0" "$(now)")
  hwm=$(vm "$last_pid" VmHWM)
  stop_pid "$last_pid"
  cmp -s "$file" "$dir/models/$model" || { echo "run $r: the node's copy differs from the seed's file"; exit 1; }
  sync_rates+=("$(rate "$t")")
  echo "node sync run $r: $t s from start to \"seeding\", $(rate "$t") MB/s (first answer after $first s;" \
    "$(rate "$(secs "$first" "$t")") MB/s from there), byte-equal; node VmHWM $hwm"
  rm -rf "$dir"
done

total=$(curl -s --max-time 5 "http://127.0.0.1:$sport/api/model/chunks/manifest" | jq -r .total_chunks)
curl_rates=()
for r in $(seq "$runs"); do
  t0=$(now)
  for ((i = 0; i < total; i++)); do
    curl -s --fail --max-time 60 "http://127.0.0.1:$sport/api/model/chunk?index=$i"
  done >"$work/chunks.gguf"
  t=$(secs "$t0" "$(now)")
  cmp -s "$file" "$work/chunks.gguf" || { echo "curl run $r: the fetched chunks differ from the file"; exit 1; }
  curl_rates+=("$(rate "$t")")
  echo "curl chunk by chunk run $r: $total requests in $t s, $(rate "$t") MB/s, byte-equal"
done
rm -f "$work/chunks.gguf"

dl_rates=()
for r in $(seq "$runs"); do
  t0=$(now)
  curl -s --fail --max-time 120 -o "$work/download.gguf" "http://127.0.0.1:$sport/api/model/download"
  t=$(secs "$t0" "$(now)")
  cmp -s "$file" "$work/download.gguf" || { echo "download run $r: the file differs"; exit 1; }
  dl_rates+=("$(rate "$t")")
  echo "curl whole-file download run $r: $t s, $(rate "$t") MB/s, byte-equal"
done
rm -f "$work/download.gguf"

ns=$(median "${sync_rates[@]}")
nc=$(median "${curl_rates[@]}")
nd=$(median "${dl_rates[@]}")
echo "median MB/s: node model sync $ns (start to \"seeding\"), curl per chunk $nc, curl whole file $nd;" \
  "sync / curl per chunk = $(awk -v a="$ns" -v b="$nc" 'BEGIN {printf "%.2f", a / b}')"

# The memory side, on a seed that has served nothing yet.
stop_pid "$seed"
sport=$(free_port)
start_node "$work/seed" "$sport" --seed; seed=$last_pid
wait_seeding "$sport" 120 >/dev/null
"$load" --port "$sport" --pid "$seed" --file "$file" --clients "$clients" --chunks "$chunks" --rounds "$rounds"
echo "load average at the end: $(load_avg)"
