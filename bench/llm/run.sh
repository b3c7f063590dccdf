#!/usr/bin/env bash
# The inference layer on random-weight 1B files of every block format: prompt
# and generation tokens/s at each prompt length and thread count (medians of
# REPS runs), generation next to its memory-bandwidth bound (best read
# bandwidth / file bytes: every weight is read once per token), peak resident memory while
# loading, and the dense f32 GEMM next to the measured FMA peak. Not part of
# the test suite; the machine should be otherwise idle for figures that mean
# anything (the load average is printed first).
#
#   bench/llm/run.sh
#   FORMATS="q4_k_m q8_0" THREADS="4 8" PROMPTS=512 REPS=3 bench/llm/run.sh
#
# Settings (environment): BUILD_DIR (build), MODELS (directory for the generated
# files, /tmp/tolvex-llm-bench; about 12 GB for all formats), FORMATS, THREADS
# (1 4 8), PROMPTS (64 512), GEN (128), REPS (3).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="${BUILD_DIR:-build}"
MODELS="${MODELS:-/tmp/tolvex-llm-bench}"
FORMATS="${FORMATS:-q4_k_m q5_k_m q8_0 q4_0 q4_1 q5_0 q5_1 f16 bf16}"
THREADS="${THREADS:-1 4 8}"
PROMPTS="${PROMPTS:-64 512}"
GEN="${GEN:-128}"
REPS="${REPS:-3}"

cmake --build "$BUILD_DIR" --target tolvex-llm tolvex-llm-kernel-bench >/dev/null
tool="$BUILD_DIR/tools/tolvex-llm"
kernels="$BUILD_DIR/bench/llm/tolvex-llm-kernel-bench"
mkdir -p "$MODELS"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
declare -A bandwidth fma
for t in $THREADS; do
  out="$("$kernels" --threads "$t" --reps "$REPS")"
  echo "$out" | sed "s/^/  /"
  # The bound takes the best repetition: other work on the machine only
  # ever lowers a bandwidth reading.
  bandwidth[$t]="$(echo "$out" | awk '/^read_bandwidth_gbs/ {gsub(/\)/, "", $NF); print $NF}')"
  fma[$t]="$(echo "$out" | awk '/^fma_peak_gflops/ {print $2}')"
done

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
printf '\n%-7s %7s %6s %12s %12s %12s %6s %11s %9s\n' format threads prompt "prompt t/s" "decode t/s" \
  "bound t/s" share "load peak" "file MiB"
for f in $FORMATS; do
  file="$MODELS/$f.gguf"
  [ -f "$file" ] || "$tool" make-random "$file" --shape 1b --type "$f"
  bytes="$(stat -c %s "$file")"
  for t in $THREADS; do
    for p in $PROMPTS; do
      out="$("$tool" bench --model "$file" --threads "$t" --prompt "$p" --gen "$GEN" --reps "$REPS")"
      pp="$(echo "$out" | awk '/^prompt processing:/ {print $3}')"
      tg="$(echo "$out" | awk '/^generation:/ {print $2}')"
      peak="$(echo "$out" | awk '/peak while loading:/ {print $(NF-1)}')"
      bound="$(awk -v bw="${bandwidth[$t]}" -v b="$bytes" 'BEGIN {printf "%.1f", bw * 1e9 / b}')"
      share="$(awk -v tg="$tg" -v bd="$bound" 'BEGIN {printf "%.0f%%", 100 * tg / bd}')"
      printf '%-7s %7s %6s %12s %12s %12s %6s %7s MiB %9.0f\n' "$f" "$t" "$p" "$pp" "$tg" "$bound" "$share" \
        "$peak" "$(awk -v b="$bytes" 'BEGIN {print b / 1048576}')"
      echo "$f $t $p $pp $tg $bound" >>"$results"
    done
  done
done

echo
awk '
  { pp[$1 " " $2 " " $3] = $4; tg[$1 " " $2 " " $3] = $5; bd[$1 " " $2 " " $3] = $6 }
  END {
    for (k in pp) {
      split(k, a, " ")
      ref = pp["q4_k_m " a[2] " " a[3]]
      if (a[1] != "q4_k_m" && ref > 0)
        printf "prompt %s vs q4_k_m (%s threads, %s tokens): %.2fx\n", a[1], a[2], a[3], pp[k] / ref
    }
    for (k in pp) {
      split(k, a, " ")
      four = a[1] " 4 " a[3]
      if (a[2] == 8 && pp[four] > 0)
        printf "%s prompt %s: 8 threads vs 4: %.2fx (decode %.2fx, its bound %.2fx)\n", a[1], a[3], pp[k] / pp[four],
          tg[k] / tg[four], bd[k] / bd[four]
    }
  }' "$results" | sort
# What the machine itself gives compute-bound work on twice the threads (a
# shared or throttled host shows here first).
if [ -n "${fma[4]:-}" ] && [ -n "${fma[8]:-}" ]; then
  awk -v a="${fma[4]}" -v b="${fma[8]}" 'BEGIN {printf "fma peak 8 threads vs 4: %.2fx\n", b / a}'
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
