#!/usr/bin/env bash
# /api/status under a flood of new connections, node builds side by side: each
# build's seed pinned to CORES cores and wrk (WRK_THREADS threads, CONNS
# connections, --latency) on the others, every reply closing its connection;
# ROUNDS rounds, the builds interleaved within each round. Prints each run's
# requests/s and p99 and, per build, the median and worst p99 and the ratio of
# its median p99 to the first build's. Also prints how the connections spread
# over the node's threads (CPU time of each thread during the last run of each
# build: a flood taken by one event loop shows as one busy thread).
#
#   bench/http/status_tail.sh NODE [NODE...]
#
# Settings (environment): CORES (4), CONNS (64), WRK_THREADS (4), DURATION (5s),
# ROUNDS (6), PORT (18096), PATH_ASKED (/api/status).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh

CORES="${CORES:-4}"
CONNS="${CONNS:-64}"
WRK_THREADS="${WRK_THREADS:-4}"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-6}"
PORT="${PORT:-18096}"
PATH_ASKED="${PATH_ASKED:-/api/status}"

command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }
total_cores="$(nproc)"
((CORES < total_cores)) || { echo "CORES=$CORES leaves no core for wrk"; exit 1; }
server_cpus="0-$((CORES - 1))"
client_cpus="$CORES-$((total_cores - 1))"

bench_nodes "$@"
bench_work_dir

# Thread CPU ticks (utime+stime) of a process, one "tid ticks" line each.
thread_ticks() {
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '{ print tid, $14 + $15 }' "$t/stat" 2>/dev/null || true
  done
}

declare -A p99s rates spread
for round in $(seq 1 "$ROUNDS"); do
  for i in "${!nodes[@]}"; do
    node="${nodes[$i]}"
    dir="$work/data$i"
    taskset -c "$server_cpus" "$node" --seed --headless --port "$PORT" --data-dir "$dir" >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_port "$PORT"
    curl -s -o /dev/null "http://127.0.0.1:$PORT$PATH_ASKED"
    before="$(thread_ticks "$pid")"
    out="$(taskset -c "$client_cpus" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency \
      -H "Connection: close" "http://127.0.0.1:$PORT$PATH_ASKED")"
    after="$(thread_ticks "$pid")"
    stop_pid "$pid"
    p99="$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' <<<"$out")"
    rate="$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")"
    p99s[$i]="${p99s[$i]:-} $p99"
    rates[$i]="${rates[$i]:-} $rate"
    spread[$i]="$(join <(sort <<<"$before") <(sort <<<"$after") | awk '{ d = $3 - $2; if (d > 0) print d }' |
      sort -rn | head -12 | tr '\n' ' ')"
    printf 'round %d  %-40s %10s req/s  p99 %8s ms\n' "$round" "$node" "$rate" "$p99"
  done
done

base=""
for i in "${!nodes[@]}"; do
  med="$(tr ' ' '\n' <<<"${p99s[$i]}" | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')"
  worst="$(tr ' ' '\n' <<<"${p99s[$i]}" | grep . | sort -g | tail -1)"
  rmed="$(tr ' ' '\n' <<<"${rates[$i]}" | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')"
  [ -n "$base" ] || base="$med"
  printf '%s\n  p99 ms:%s\n  median p99 %s ms, worst %s ms, x%.2f of the first; median %s req/s\n' \
    "${nodes[$i]}" "${p99s[$i]}" "$med" "$worst" "$(awk -v a="$med" -v b="$base" 'BEGIN { print a / b }')" "$rmed"
  printf '  CPU ticks of its busiest threads in the last run: %s\n' "${spread[$i]}"
done
