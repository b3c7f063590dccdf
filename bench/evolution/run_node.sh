#!/usr/bin/env bash
# POST /api/evolution/train against a full node on a scratch data directory
# holding the Llama 3 tokenizer and one knowledge shard of about 2,000 tokens:
# what a dashboard user waits for per training request. Prints the median and
# the spread of RUNS requests. Each request names another caller address in
# X-Forwarded-For (honoured from a loopback peer), so the per-caller throttle
# does not hold them back. Not part of the test suite.
#
# Settings (environment): BUILD_DIR (build), PORT (18090), RUNS (15),
# TOKENIZER (BUILD_DIR/tokenizer-cache/llama3/tokenizer.json).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${BUILD_DIR:-build}"
PORT="${PORT:-18090}"
RUNS="${RUNS:-15}"
TOKENIZER="${TOKENIZER:-$BUILD_DIR/tokenizer-cache/llama3/tokenizer.json}"

dir="$(mktemp -d /tmp/tolvex-train-bench-XXXXXX)"
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/data/models"
if [ -f "$TOKENIZER" ]; then
  cp "$TOKENIZER" "$dir/data/models/tokenizer.json"
else
  echo "no tokenizer: word-hash ids"
fi
python3 - "$dir/data/knowledge_shards.json" <<'PY'
import json, sys
sentence = ("Federated low-rank adapters let volunteer nodes refine a shared model while each proof binds the "
            "update to its input seed and token count. ")
shard = {"id": "shard-00000000-0000-4000-8000-000000000000", "source": "arXiv:bench",
         "topic": "Verifiable federated adaptation", "content": sentence * 77,
         "constitutional_passed": True, "ingested_at": "2026-01-01T00:00:00Z"}
json.dump([shard], open(sys.argv[1], "w"), indent=2)
PY

"$BUILD_DIR/tolvex-node" --headless --port "$PORT" --data-dir "$dir/data" >"$dir/node.log" 2>&1 &
node_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/health" && break
  sleep 0.1
done

times=()
for i in $(seq "$RUNS"); do
  t=$(curl -s -o "$dir/reply.json" -w '%{time_total}' -X POST -H "X-Forwarded-For: 10.77.0.$i" \
        -d "{\"contributor\":\"bench-$i\"}" "http://127.0.0.1:$PORT/api/evolution/train")
  grep -q '"success":true' "$dir/reply.json" || { echo "request $i failed: $(cat "$dir/reply.json")"; exit 1; }
  if ! grep -q '"source_topic":"Verifiable federated adaptation"' "$dir/reply.json"; then
    echo "request $i did not train on the bench shard"
    exit 1
  fi
  times+=("$t")
done
printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$RUNS" '
  { t[NR] = $1 * 1000 }
  END { printf "POST /api/evolution/train, full node, %d runs: median %.1f ms (min %.1f, max %.1f)\n",
        runs, t[int((NR + 1) / 2)], t[1], t[NR] }'
