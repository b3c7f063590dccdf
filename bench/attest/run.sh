#!/usr/bin/env bash
# The hardware attestation as a member runs it: POST /api/hardware/attest at
# the largest size on a full node whose CPU-threads setting is THREADS, next to
# the machine's f32 FMA peak on the same number of threads (measured with a
# tight FMA loop by tolvex-llm-kernel-bench) and the nominal peak
# (threads x clock x FMA lanes x 2 ports x 2 flops).
#   bench/attest/run.sh [BUILD_DIR]      THREADS=4 RUNS=7 by default
set -euo pipefail
build=${1:-build}
threads=${THREADS:-4}
runs=${RUNS:-7}
node="$build/tolvex-node"
kbench="$build/bench/llm/tolvex-llm-kernel-bench"
[ -x "$node" ] || { echo "build the node first ($node)"; exit 1; }

dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$node" --headless --data-dir "$dir/data" --port "$port" >"$dir/node.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
curl -sf -X POST "http://127.0.0.1:$port/api/settings/cpu-threads" -d "{\"threads\": $threads}" >/dev/null

figures=()
for _ in $(seq "$runs"); do
  g=$(curl -sf -X POST "http://127.0.0.1:$port/api/hardware/attest" -d '{"matrix_dim": 1024}' | jq -r .gflops)
  figures+=("$g")
done
median=$(printf '%s\n' "${figures[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "attestation 1024x1024 on the full node, $threads threads: ${figures[*]} GFLOP/s (median $median)"

mhz=$(awk -F: '/cpu MHz/ {print $2; exit}' /proc/cpuinfo | tr -d ' ')
lanes=8
grep -qw avx512f /proc/cpuinfo && lanes=16
nominal=$(awk -v t="$threads" -v m="$mhz" -v l="$lanes" 'BEGIN {printf "%.1f", t * m / 1000 * l * 2 * 2}')
echo "nominal peak: $threads threads x $mhz MHz x $lanes lanes x 2 FMA ports x 2 flops = $nominal GFLOP/s"
if [ -x "$kbench" ]; then
  measured=$("$kbench" --threads "$threads" --reps 3 | awk '/fma_peak_gflops/ {print $2}')
  echo "measured FMA peak ($threads threads): $measured GFLOP/s"
  awk -v a="$median" -v p="$measured" -v n="$nominal" \
    'BEGIN {printf "attestation / measured peak = %.0f%%, / nominal peak = %.0f%%\n", 100*a/p, 100*a/n}'
fi
