# Pieces every benchmark script shares; sourced, never run on its own.

# The tolvex-node programs the arguments name (each a build directory or the
# program itself), in $nodes; stops the script when one is missing.
bench_nodes() {
  nodes=()
  local a n
  for a in "$@"; do
    n=$(realpath "$a"); [ -d "$n" ] && n="$n/tolvex-node"
    [ -x "$n" ] || { echo "no $n"; exit 1; }
    nodes+=("$n")
  done
}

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

# Runs `bash SCRIPT ARGS...` in a private network and mount namespace with
# loopback up and an /etc/hosts that maps the built-in seed host (read from
# BUILD's generated deployment header) to 127.0.0.1. The script finds a scratch
# directory in $TOLVEX_BENCH_NS_SCRATCH (set only inside: a script tells by it
# that it runs inside), removed afterwards. Returns the script's exit status.
# Usage: run_in_seed_namespace BUILD SCRIPT ARGS...
run_in_seed_namespace() {
  local build=$1 script=$2 scratch seed_host status=0
  shift 2
  scratch=$(mktemp -d)
  seed_host=$(grep -oP 'kSeedHost\[\] = "\K[^"]+' "$build/generated/common/deployment.hpp" 2>/dev/null ||
    echo seed.tolvex.example)
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$seed_host" > "$scratch/hosts"
  unshare --net --mount --fork --propagation private sh -c \
    'ip link set lo up && mount --bind "$0/hosts" /etc/hosts && TOLVEX_BENCH_NS_SCRATCH="$0" exec bash "$@"' \
    "$scratch" "$script" "$@" || status=$?
  rm -rf "$scratch"
  return "$status"
}

# Sets $node to the node binary ARG names (a build directory or the binary
# itself). Outside the seed namespace, runs `bash SCRIPT $node` again inside it
# (run_in_seed_namespace) and exits with its status; inside, returns.
# Usage: node_in_seed_namespace SCRIPT ARG
node_in_seed_namespace() {
  local arg
  arg=$(realpath "$2")
  node="$arg"
  [ -d "$arg" ] && node="$arg/tolvex-node"
  [ -x "$node" ] || { echo "no $node (build first)"; exit 1; }
  if [ -z "${TOLVEX_BENCH_NS_SCRATCH:-}" ]; then
    run_in_seed_namespace "$(dirname "$node")" "$1" "$node"
    exit $?
  fi
}

# Sets $nodes to the node programs the arguments name (bench_nodes). Outside
# the seed namespace, runs `bash SCRIPT` with them again inside it
# (run_in_seed_namespace, with the first one's build) and exits with its
# status; inside, returns.
# Usage: nodes_in_seed_namespace SCRIPT NODE [NODE...]
nodes_in_seed_namespace() {
  local script=$1
  shift
  bench_nodes "$@"
  if [ -z "${TOLVEX_BENCH_NS_SCRATCH:-}" ]; then
    run_in_seed_namespace "$(dirname "${nodes[0]}")" "$script" "${nodes[@]}"
    exit $?
  fi
}
