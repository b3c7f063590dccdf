#!/usr/bin/env bash
# The full node's HTTP speed against nginx, one request per connection
# ("Connection: close"), both pinned to the same CORES cores and wrk on the
# others, their runs interleaved (a round of nginx, health, status, RUNS times)
# so that a busy machine weighs on both alike; then the stand-alone bench server (the node's accept loop and
# connection task with one trivial route) as a second figure; then two
# slow-client attacks on the node while /api/health is probed every 200 ms.
# Loopback only; bounded in time (about 5 minutes with the defaults). Not part
# of the test suite.
#
#   bench/http/run.sh
#
# Settings (environment): CORES (server cores, default 4), CONNS ("64 256"),
# DURATION (5s), RUNS (3; medians are printed), WRK_THREADS (2), BUILD_DIR
# (build), NODE_PORT (18080), NGINX_PORT (18081), SLOW_CONNS (600),
# SLOW_SECONDS (30), STANDALONE (1: also measure the bench server), SLOW (1: run
# the slow-client attacks).
set -euo pipefail
cd "$(dirname "$0")/../.."

CORES="${CORES:-4}"
CONNS="${CONNS:-64 256}"
DURATION="${DURATION:-5s}"
RUNS="${RUNS:-3}"
WRK_THREADS="${WRK_THREADS:-2}"
BUILD_DIR="${BUILD_DIR:-build}"
NODE_PORT="${NODE_PORT:-18080}"
NGINX_PORT="${NGINX_PORT:-18081}"
SLOW_CONNS="${SLOW_CONNS:-600}"
SLOW_SECONDS="${SLOW_SECONDS:-30}"
STANDALONE="${STANDALONE:-1}"
SLOW="${SLOW:-1}"
BODY='{"status":"ok","success":true}'

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

total_cores="$(nproc)"
if ((CORES >= total_cores)); then
  echo "CORES=$CORES leaves no core for wrk (this machine has $total_cores)" >&2
  exit 1
fi
server_cpus="0-$((CORES - 1))"
client_cpus="$CORES-$((total_cores - 1))"

if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake --build "$BUILD_DIR" --target tolvex-node tolvex-http-bench-server >/dev/null
fi

. bench/lib.sh
bench_work_dir
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

start_pinned() {  # start_pinned PORT CMD...: runs CMD on the server cores, sets started_pid
  local port="$1"
  shift
  taskset -c "$server_cpus" "$@" >>"$work/servers.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_port "$port"
}

# nginx with the same small body, closing every connection after its reply.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $CORES;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location / {
      default_type application/json;
      return 200 '$BODY';
    }
  }
}
CONF

# CPU time (clock ticks, user + system) of a process and its children.
cpu_ticks() {
  local total=0 p t
  for p in "$1" $(pgrep -P "$1" || true); do
    # A child (the node's curl) may end between the listing and the reading.
    t="$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null)" || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# One run: "<requests/s> <p99 ms> <server CPU us/request>".
measure_once() {
  local url="$1" pid="$2" conns="$3" before after
  taskset -c "$client_cpus" wrk -t"$WRK_THREADS" -c"$conns" -d1s -H "Connection: close" "$url" >/dev/null
  before="$(cpu_ticks "$pid")"
  taskset -c "$client_cpus" wrk -t"$WRK_THREADS" -c"$conns" -d"$DURATION" --latency -H "Connection: close" "$url" \
    >"$work/wrk.out"
  after="$(cpu_ticks "$pid")"
  awk -v ticks="$((after - before))" -v hz="$(getconf CLK_TCK)" '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /m$/)  { sub(/m$/, "", v);  return v * 60000 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    /requests in/ { total = $1 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %s %.1f\n", rps, p99, (total > 0 ? ticks / hz * 1e6 / total : 0) }
  ' "$work/wrk.out"
}

# Medians of the runs in FILE: "<requests/s> <p99 ms> <CPU us/request>".
medians() {
  local col
  for col in 1 2 3; do
    sort -g -k"$col","$col" "$1" | awk -v c="$col" '{ v[NR] = $c } END { printf "%s ", v[int((NR + 1) / 2)] }'
  done
  echo
}

declare -A rps p99 cpu
# interleave NAME:URL:PID...: for each connection count, RUNS rounds of one
# run of each target in turn, so that a change in the machine's load falls on
# all of them alike; then the medians of each.
interleave() {
  local c i target name url pid
  for c in $CONNS; do
    for i in $(seq 1 "$RUNS"); do
      for target in "$@"; do
        IFS='|' read -r name url pid <<<"$target"
        measure_once "$url" "$pid" "$c" >>"$work/runs.$name.$c"
      done
    done
    for target in "$@"; do
      IFS='|' read -r name url pid <<<"$target"
      read -r rps["$name/$c"] p99["$name/$c"] cpu["$name/$c"] < <(medians "$work/runs.$name.$c")
    done
  done
}

echo "server cores: $CORES ($server_cpus); wrk: $WRK_THREADS threads on $client_cpus; $DURATION per run," \
  "median of $RUNS interleaved; load average now: $(cut -d' ' -f1-3 /proc/loadavg)"

# Both servers run side by side on the same cores; the one not measured is idle.
start_pinned "$NGINX_PORT" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf"
nginx_pid=$started_pid
start_pinned "$NODE_PORT" "$BUILD_DIR/tolvex-node" --seed --headless --port "$NODE_PORT" --data-dir "$work/node"
node_pid=$started_pid
interleave "nginx|http://127.0.0.1:$NGINX_PORT/api/health|$nginx_pid" \
  "health|http://127.0.0.1:$NODE_PORT/api/health|$node_pid" \
  "status|http://127.0.0.1:$NODE_PORT/api/status|$node_pid"
stop_pid "$nginx_pid"

if [ "$STANDALONE" = 1 ]; then
  stop_pid "$node_pid"
  start_pinned "$NODE_PORT" "$BUILD_DIR/bench/http/tolvex-http-bench-server" --port "$NODE_PORT" --threads "$CORES"
  bench_pid=$started_pid
  interleave "bench|http://127.0.0.1:$NODE_PORT/api/health|$bench_pid"
  stop_pid "$bench_pid"
fi

printf '\n%-32s %6s %12s %9s %14s %10s %9s\n' "what" "conns" "requests/s" "p99 ms" "CPU us/request" \
  "vs nginx" "p99 vs"
for c in $CONNS; do
  for name in nginx health status bench; do
    [ -n "${rps[$name/$c]:-}" ] || continue
    case "$name" in
      nginx) label="nginx (fixed body)" ;;
      health) label="node GET /api/health" ;;
      status) label="node GET /api/status" ;;
      bench) label="stand-alone server /api/health" ;;
    esac
    awk -v l="$label" -v c="$c" -v r="${rps[$name/$c]}" -v p="${p99[$name/$c]}" -v u="${cpu[$name/$c]}" \
      -v nr="${rps[nginx/$c]}" -v np="${p99[nginx/$c]}" \
      'BEGIN { printf "%-32s %6s %12.0f %9.2f %14.1f %9.2fx %8.2fx\n", l, c, r, p, u, r / nr, p / np }'
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(targets at 64 and 256 connections: p99 <= 1.5x nginx's for health and status; status >= 1.0x nginx's requests/s)"

if [ "$SLOW" = 1 ]; then
  if [ "$STANDALONE" = 1 ]; then
    start_pinned "$NODE_PORT" "$BUILD_DIR/tolvex-node" --seed --headless --port "$NODE_PORT" --data-dir "$work/node"
    node_pid=$started_pid
  fi
  echo
  echo "slow clients against the node ($SLOW_CONNS connections, ${SLOW_SECONDS}s each):"
  for mode in trickle idle; do
    taskset -c "$client_cpus" python3 bench/http/slow_clients.py --port "$NODE_PORT" --mode "$mode" \
      --conns "$SLOW_CONNS" --seconds "$SLOW_SECONDS"
  done
fi
