#!/usr/bin/env bash
# Compares the node's HTTP core with nginx serving the same small JSON body,
# one request per connection ("Connection: close") at the same concurrency and
# on the same number of server cores. Not part of the test suite.
#
#   bench/http/run.sh                 # the stand-alone bench server
#   NODE_CMD='build/tolvex-node --headless --port {port} --data-dir /tmp/tolvex-bench' bench/http/run.sh
#
# Settings (environment): CORES (server cores, default 2), CONNS (64), DURATION (10s),
# WRK_THREADS (2), BUILD_DIR (build), NODE_PORT (18080), NGINX_PORT (18081), URL_PATH (/api/health).
set -euo pipefail
cd "$(dirname "$0")/../.."

CORES="${CORES:-2}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10s}"
WRK_THREADS="${WRK_THREADS:-2}"
BUILD_DIR="${BUILD_DIR:-build}"
NODE_PORT="${NODE_PORT:-18080}"
NGINX_PORT="${NGINX_PORT:-18081}"
URL_PATH="${URL_PATH:-/api/health}"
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

if [ -z "${NODE_CMD:-}" ]; then
  cmake --build "$BUILD_DIR" --target tolvex-http-bench-server >/dev/null
  NODE_CMD="$BUILD_DIR/bench/http/tolvex-http-bench-server --port {port} --threads $CORES"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# The node (or the bench server).
node_cmd="${NODE_CMD//\{port\}/$NODE_PORT}"
# shellcheck disable=SC2086
taskset -c "$server_cpus" $node_cmd >"$work/node.log" 2>&1 &
node_pid=$!
pids+=($node_pid)
wait_port "$NODE_PORT"

# nginx with the same body, closing every connection after its reply.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $CORES;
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
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type application/json;
      return 200 '$BODY';
    }
  }
}
CONF
taskset -c "$server_cpus" "$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.log" 2>&1 &
nginx_pid=$!
pids+=($nginx_pid)
wait_port "$NGINX_PORT"

# CPU time (clock ticks, user + system) of a process and its children.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$total"
}

# Prints "<requests/s> <p99 in ms> <server CPU microseconds per request>" for one URL.
measure() {
  local url="$1" pid="$2" before after
  taskset -c "$client_cpus" wrk -t"$WRK_THREADS" -c"$CONNS" -d2s -H "Connection: close" "$url" >/dev/null
  before="$(cpu_ticks "$pid")"
  taskset -c "$client_cpus" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency -H "Connection: close" "$url" \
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
    /Socket errors/ { errors = $0 }
    END {
      printf "%s %s %.1f\n", rps, p99, (total > 0 ? ticks / hz * 1e6 / total : 0)
      if (errors != "") print errors > "/dev/stderr"
    }
  ' "$work/wrk.out"
}

echo "server cores: $CORES ($server_cpus), wrk: $WRK_THREADS threads on $client_cpus, $CONNS connections, $DURATION"
echo "check: node replies: $(curl -s "http://127.0.0.1:$NODE_PORT$URL_PATH" || true)"
read -r node_rps node_p99 node_cpu < <(measure "http://127.0.0.1:$NODE_PORT$URL_PATH" "$node_pid")
read -r nginx_rps nginx_p99 nginx_cpu < <(measure "http://127.0.0.1:$NGINX_PORT$URL_PATH" "$nginx_pid")

# CPU per request is the steadier figure on a busy machine; requests/s is the target.
printf '%-8s %12s %10s %16s\n' "server" "requests/s" "p99 ms" "CPU us/request"
printf '%-8s %12.0f %10.2f %16.1f\n' "node" "$node_rps" "$node_p99" "$node_cpu"
printf '%-8s %12.0f %10.2f %16.1f\n' "nginx" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
awk -v a="$node_rps" -v b="$nginx_rps" -v c="$node_p99" -v d="$nginx_p99" \
  'BEGIN { printf "ratio node/nginx: requests/s %.2fx, p99 %.2fx (target: requests/s >= 0.80x)\n", a / b, c / d }'
