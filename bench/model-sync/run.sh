#!/usr/bin/env bash
# Model distribution between two full nodes. A seed process holds a random
# model file of MB megabytes (10^6 bytes); an ordinary node with no model,
# pointed at the seed, is started and timed until its /api/model/status says
# "seeding" (its model sync fetches the file chunk by chunk from
# GET /api/model/chunk); the copy must be byte-equal. Against it: the same
# file in one curl stream (GET /api/model/download), the two interleaved run
# by run, medians compared.
#
#  1. loopback: node and curl talk to the seed on 127.0.0.1;
#  2. a simulated wide-area link (WAN=1, needs root): the node and curl run in
#     a network namespace joined to this one by a veth pair shaped by tbf to
#     RATE each way, and reach the seed through delay_proxy.py, which holds
#     every byte DELAY_MS in each direction. Namespace, veth and proxy are
#     removed on exit.
#
# Then, on a freshly started seed, the seed's VmRSS while CLIENTS clients at
# once each pull CHUNKS chunks (tolvex-model-chunk-load). Not part of the test
# suite.
#
#   bench/model-sync/run.sh [BUILD_DIR]
#     RUNS=3 MB=840 WAN=1 RATE=200mbit DELAY_MS=40 CLIENTS=50 CHUNKS=20 ROUNDS=3 by default
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${RUNS:-3}
mb=${MB:-840}
wan=${WAN:-1}
rate_limit=${RATE:-200mbit}
delay_ms=${DELAY_MS:-40}
clients=${CLIENTS:-50}
chunks=${CHUNKS:-20}
rounds=${ROUNDS:-3}
node="$(realpath "$build/tolvex-node")"
load="$build/bench/model-sync/tolvex-model-chunk-load"
proxy_py="$PWD/bench/model-sync/delay_proxy.py"
[ -x "$node" ] && [ -x "$load" ] || { echo "build the node and $load first"; exit 1; }
command -v jq >/dev/null || { echo "jq is needed"; exit 1; }

model=Llama-3.2-1B-Tolvex.gguf
. bench/lib.sh
bench_work_dir
netns=""
veth=""
bench_sync_cleanup() {
  bench_cleanup
  [ -n "$veth" ] && ip link del "$veth" 2>/dev/null || true
  [ -n "$netns" ] && ip netns del "$netns" 2>/dev/null || true
}
trap bench_sync_cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }
rate() { awk -v s="$1" -v m="$mb" 'BEGIN {printf "%.1f", m / s}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
# Runs "$@" inside the bench namespace when $in_ns is set.
in_ns=""
run_in() { if [ -n "$in_ns" ]; then ip netns exec "$netns" "$@"; else "$@"; fi; }
sync_status() {
  run_in curl -s --max-time 2 "http://127.0.0.1:$1/api/model/status" | jq -r '.model_sync.status // empty' 2>/dev/null || true
}
vm() { awk -v k="$2:" '$1 == k {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
cpu_secs() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$1/stat"; }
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
  local prefix=()
  [ -n "$in_ns" ] && prefix=(ip netns exec "$netns")
  # Each of these programs execs the next: $! is the node itself.
  "${prefix[@]}" env -i PATH=/usr/bin:/bin TOLVEX_DIST_DIR=/no/dashboard "$@" \
    "$node" "${flags[@]}" --data-dir "$dir" --port "$port" >"$dir.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }

# One row: RUNS interleaved pairs of (node sync, one curl stream) from seed
# address $1:$2; $3 names the row.
compare() {
  local host=$1 port=$2 name=$3 r nport dir t t0 first hwm cpu sync_rates=() from_first=() curl_rates=()
  for r in $(seq "$runs"); do
    nport=$(free_port)
    dir="$work/node$r"
    mkdir -p "$dir"
    t0=$(now)
    start_node "$dir" "$nport" TOLVEX_SEED_HOST="$host" TOLVEX_SEED_PORT="$port"
    first=$(wait_seeding "$nport" 900)
    t=$(secs "$t0" "$(now)")
    hwm=$(vm "$last_pid" VmHWM)
    cpu=$(cpu_secs "$last_pid")
    stop_pid "$last_pid"
    cmp -s "$file" "$dir/models/$model" || { echo "$name run $r: the node's copy differs from the seed's file"; exit 1; }
    sync_rates+=("$(rate "$t")")
    from_first+=("$(rate "$(secs "$first" "$t")")")
    echo "$name node sync run $r: $t s from start to \"seeding\", $(rate "$t") MB/s (first answer after $first s;" \
      "$(rate "$(secs "$first" "$t")") MB/s from there), byte-equal; node CPU $cpu s, VmHWM $hwm"
    rm -rf "$dir" "$dir.log"

    t0=$(now)
    run_in curl -s --fail --max-time 900 -o "$work/download.gguf" "http://$host:$port/api/model/download"
    t=$(secs "$t0" "$(now)")
    cmp -s "$file" "$work/download.gguf" || { echo "$name curl run $r: the file differs"; exit 1; }
    rm -f "$work/download.gguf"
    curl_rates+=("$(rate "$t")")
    echo "$name one curl stream run $r: $t s, $(rate "$t") MB/s, byte-equal"
  done
  local ns nf nc
  ns=$(median "${sync_rates[@]}")
  nf=$(median "${from_first[@]}")
  nc=$(median "${curl_rates[@]}")
  echo "$name median MB/s: node model sync $ns start to \"seeding\" ($nf from its first answer), one curl stream $nc;" \
    "sync / curl = $(ratio "$ns" "$nc") ($(ratio "$nf" "$nc") from the first answer); load average $(load_avg)"
}

echo "machine: $(nproc) cores, load average $(load_avg); $runs runs, model file $mb MB (10^6 bytes)"
mkdir -p "$work/seed/models"
head -c $((mb * 1000000)) /dev/urandom >"$work/seed/models/$model"
file="$work/seed/models/$model"

sport=$(free_port)
t0=$(now)
start_node "$work/seed" "$sport" --seed; seed=$last_pid
wait_seeding "$sport" 120 >/dev/null
echo "seed up and seeding in $(secs "$t0" "$(now)") s (VmRSS $(vm "$seed" VmRSS))"

compare 127.0.0.1 "$sport" loopback

if [ "$wan" = 1 ]; then
  netns="tvx-sync-$$"
  veth="tvxs$$"
  addr_here=10.213.77.1
  addr_there=10.213.77.2
  ip netns add "$netns"
  ip link add "$veth" type veth peer name "${veth}n"
  ip link set "${veth}n" netns "$netns"
  ip addr add "$addr_here/30" dev "$veth"
  ip link set "$veth" up
  ip netns exec "$netns" ip addr add "$addr_there/30" dev "${veth}n"
  ip netns exec "$netns" ip link set "${veth}n" up
  ip netns exec "$netns" ip link set lo up
  # The rate limit, both directions; the queue holds about 50 ms at that rate.
  tc qdisc add dev "$veth" root tbf rate "$rate_limit" burst 64kb latency 50ms
  ip netns exec "$netns" tc qdisc add dev "${veth}n" root tbf rate "$rate_limit" burst 64kb latency 50ms
  pport=$(free_port)
  python3 "$proxy_py" "$addr_here" "$pport" 127.0.0.1 "$sport" "$delay_ms" &
  pids+=("$!")
  for _ in $(seq 1 100); do
    ip netns exec "$netns" bash -c "exec 3<>/dev/tcp/$addr_here/$pport" 2>/dev/null && break
    sleep 0.1
  done
  echo "simulated link: tbf $rate_limit each way on a veth pair, $delay_ms ms each way in delay_proxy.py"
  in_ns=1
  compare "$addr_here" "$pport" wan
  in_ns=""
fi

# The memory side, on a seed that has served nothing yet.
stop_pid "$seed"
sport=$(free_port)
start_node "$work/seed" "$sport" --seed; seed=$last_pid
wait_seeding "$sport" 120 >/dev/null
"$load" --port "$sport" --pid "$seed" --file "$file" --clients "$clients" --chunks "$chunks" --rounds "$rounds"
echo "load average at the end: $(load_avg)"
