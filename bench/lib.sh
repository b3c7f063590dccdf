# Pieces every benchmark script shares; sourced, never run on its own.

# A scratch directory in $work; on exit every process listed in $pids is
# stopped and the directory removed.
bench_work_dir() {
  work="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Waits up to 10 s for something to listen on 127.0.0.1:$1; otherwise ends the
# script with $2 (or a message naming the port).
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "${2:-nothing listens on port $1}" >&2
  exit 1
}

# Stops one started process and reaps it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
