#!/usr/bin/env bash
# wrk load on the HTTP API over a generated database, with and without a writer storing
# batches in the same process, with and without the read connections.
#   bench/api_wrk.sh BUILD_DIR [TRACES] [DAYS] [WINDOW]
# Prints, per endpoint: wrk's requests/s and p50/p99 latency with the time spent in the
# handlers, without and with the writer, the writer's rate alone just before and its share of
# that rate under the load; every line carries the load average when it was measured.
# API_POOLS="0 4" read-connection settings tried (default "4"); API_NICE="0 5" niceness added
# to the API server's threads (default 10, the server's own); REPEAT=N rounds (default 1);
# API_BENCH_DB=path reuses a database made before; the writer's traces are deleted after each
# run (API_BENCH_KEEP=1 keeps them, so later runs see a busier last hour). API_SECRET and
# API_TOKEN: the server checks tokens with the secret and wrk sends the token (a restricted
# one measures the domain restriction).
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
if [ -n "${API_BENCH_DB:-}" ]; then
  db=$API_BENCH_DB
else
  db=$work/api_bench.db
  "$build/bench/api_load" gen -s "$db" -n "$traces" -days "$days"
fi
id=$(sqlite3 "$db" "SELECT id FROM traces ORDER BY id DESC LIMIT 1 OFFSET 100")
paths=("/api/v1/overview?window=$window" "/api/v1/traces?limit=100&window=$window"
       "/api/v1/traces/$id" "/api/v1/domains?window=$window")
per_run=$(( dur + 60 ))  # a cap only: each run ends when its measured span does

load() { cut -d' ' -f1 /proc/loadavg; }

# Removes what the writer stored after the trace with id $1.
forget() {
  [ -n "${API_BENCH_KEEP:-}" ] && return 0
  sqlite3 "$db" "BEGIN; DELETE FROM queries WHERE trace_id > $1; DELETE FROM http_calls WHERE trace_id > $1;
    DELETE FROM marks WHERE trace_id > $1; DELETE FROM errors WHERE trace_id > $1;
    DELETE FROM traces WHERE id > $1; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
}

# Starts api_load serve with the options given, its output in $work/serve.out, and waits until
# it answers; server_pid is its process.
start_server() {
  "$build/bench/api_load" serve -s "$db" -addr 127.0.0.1:$port -seconds "$per_run" \
    ${API_SECRET:+-secret "$API_SECRET"} "$@" \
    > "$work/serve.out" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
}

# One server per endpoint and setting: requests queued by an earlier run must not be counted
# against the next one.
run() {  # pool writer path nice
  local last
  last=$(sqlite3 "$db" "SELECT MAX(id) FROM traces")
  local in_window
  in_window=$(sqlite3 "$db" "SELECT COUNT(*) FROM traces WHERE timestamp >= strftime('%s','now') - $window * 60")
  start_server -pool "$1" $2 -nice "$4"
  local out rps p50 p99 errs l
  l=$(load)
  kill -USR1 "$server_pid"  # the writer's figures cover wrk's run only
  out=$(wrk -t2 -c"$conns" -d"${dur}s" --latency ${API_TOKEN:+-H "Authorization: Bearer $API_TOKEN"} \
    "http://127.0.0.1:$port$3" 2>&1)
  kill -USR2 "$server_pid"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  wait "$server_pid"
  [ -n "$2" ] && forget "$last"
  printf '  nice %s %-8s %-36s %8s req/s  p50 %8s  p99 %8s  [load %s, %s traces in window] %s %s\n' \
    "$4" "${2:-solo}" "$3" "$rps" "$p50" "$p99" "$l" "$in_window" \
    "$(tr '\n' ';' < "$work/serve.out")" "$errs"
}

# The writer alone, with the same server idle beside it.
writer_alone() {  # pool
  local last l
  last=$(sqlite3 "$db" "SELECT MAX(id) FROM traces")
  l=$(load)
  start_server -writer -pool "$1"
  kill -USR1 "$server_pid"
  sleep "$dur"
  kill -USR2 "$server_pid"
  wait "$server_pid"
  printf '         %-8s %-36s %s [load %s]\n' "alone" "" "$(tr '\n' ';' < "$work/serve.out")" "$l"
  forget "$last"
}

echo "$(nproc) cores; database $(du -h "$db" | cut -f1), $(sqlite3 "$db" "SELECT COUNT(*) FROM traces") traces"
for round in $(seq "${REPEAT:-1}"); do
  for pool in ${API_POOLS:-4}; do
    echo "== round $round, read connections: $pool"
    for p in "${paths[@]}"; do
      writer_alone "$pool"
      for nice in ${API_NICE:-10}; do
        run "$pool" "" "$p" "$nice"
        run "$pool" "-writer" "$p" "$nice"
      done
    done
  done
done
