#!/usr/bin/env bash
# wrk load on the HTTP API over a generated database, with and without a writer storing
# batches in the same process, with and without the read connections.
#   bench/api_wrk.sh BUILD_DIR [TRACES] [DAYS] [WINDOW]
# Prints wrk's requests/s and p50/p99 latency per endpoint and the writer's rate.
# API_POOLS="4" limits the read-connection settings tried (default "0 4").
set -euo pipefail
build=${1:?build dir}
traces=${2:-1000000}
days=${3:-7}
window=${4:-60}
dur=${WRK_SECONDS:-8}
conns=${WRK_CONNECTIONS:-64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
port=19393
# API_BENCH_DB reuses a database made before (it gains the writer's traces).
if [ -n "${API_BENCH_DB:-}" ]; then
  db=$API_BENCH_DB
else
  db=$work/api_bench.db
  "$build/bench/api_load" gen -s "$db" -n "$traces" -days "$days"
fi
id=$(sqlite3 "$db" "SELECT id FROM traces ORDER BY id DESC LIMIT 1 OFFSET 100")
paths=("/api/v1/overview?window=$window" "/api/v1/traces?limit=100&window=$window"
       "/api/v1/traces/$id" "/api/v1/domains?window=$window")
per_run=$(( dur + 3 ))

# One server per endpoint and setting: requests queued by an earlier run must not be counted
# against the next one.
run() {  # pool writer path
  "$build/bench/api_load" serve -s "$db" -addr 127.0.0.1:$port -seconds "$per_run" -pool "$1" $2 \
    > "$work/serve.out" 2>/dev/null &
  local pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
  local out rps p50 p99 errs
  out=$(wrk -t2 -c"$conns" -d"${dur}s" --latency "http://127.0.0.1:$port$3" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  wait "$pid"
  printf '  %-42s %8s req/s  p50 %9s  p99 %9s  %s %s\n' "$3" "$rps" "$p50" "$p99" \
    "$(cat "$work/serve.out")" "$errs"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "writer alone:"
"$build/bench/api_load" serve -s "$db" -addr 127.0.0.1:$port -seconds "$per_run" -writer -pool 0 2>/dev/null
for pool in ${API_POOLS:-0 4}; do
  for writer in "" "-writer"; do
    echo "== read connections: $pool ${writer:+(with writer)}"
    for p in "${paths[@]}"; do run "$pool" "$writer" "$p"; done
  done
done
