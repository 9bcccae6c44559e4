#!/usr/bin/env bash
# Open-loop load on the API with a writer storing traces meanwhile (api_load serve -writer).
#   bench/api_openloop.sh DB BUILD_DIR [OLD_DIR]
# Per run, on a fresh copy of DB (DB itself is only read):
#   solo      the writer alone: its traces/s.
#   open      RATE requests/s offered open loop (h2load --rps, HTTP/1.1) across the overview,
#             the trace list, trace details (real ids), the domains and the endpoints, each kind
#             at an equal share of the rate from clients of its own, each kind from a loopback
#             address of its own (bind_source.c), as different users would: achieved rate and
#             p50/p99 per kind and overall, and the writer's traces/s against its solo rate.
#   open+hog  the same while HOG_CONNS connections loop (wrk, from ::1, another client again)
#             on the most expensive read a restricted token can ask for, and health and the
#             dashboard page are asked HEALTH_RPS times a second each: their p99 is the figure
#             that must stay under 100 ms.
# OLD_DIR (same layout: vembra-collector and bench/api_load) is run in the same rounds,
# alternated with BUILD_DIR; each figure is printed per run and as the median over ROUNDS.
# Every line carries the 1-minute load average at the run's end (the machine may be shared).
#
# DURATION seconds per run (60), RATE (200), ROUNDS (3), HOG_CONNS (8), HEALTH_RPS (10),
# DOMAIN of the restricted token (the database's busiest host), WINDOW in minutes (default: from
# now back to an hour before the newest trace of DB, so that a database generated earlier still
# has an hour of traces in it), HOG path, SCRATCH directory for the copies (a new temporary
# directory), WORK_PER_PEER passed to the server (default: its own), KINDS the kinds of request
# offered (default "overview list detail domains endpoints").
set -euo pipefail
src=${1:?database}
new=${2:?build dir}
old=${3:-}
dur=${DURATION:-60}
rate=${RATE:-200}
rounds=${ROUNDS:-3}
hog_conns=${HOG_CONNS:-8}
health_rps=${HEALTH_RPS:-10}
hog_path=${HOG:-/api/v1/traces?window=100000000&limit=-1}
port=19395
secret=bench-secret
for tool in h2load wrk sqlite3 curl cc; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/setup-debian.sh)" >&2; exit 1; }
done
if [ -n "${SCRATCH:-}" ]; then
  work=$SCRATCH
  mkdir -p "$work"
else
  work=$(mktemp -d)
fi
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -f "$work"/run.db "$work"/run.db-wal "$work"/run.db-shm
  [ -z "${SCRATCH:-}" ] && rm -rf "$work"
  return 0
}
trap cleanup EXIT

cc -shared -fPIC -o "$work/bind_source.so" "$(dirname "$0")/bind_source.c" -ldl

newest=$(sqlite3 "file:$src?mode=ro" "SELECT MAX(timestamp) FROM traces")
window=${WINDOW:-$(( ($(date +%s) - newest) / 60 + 60 ))}
domain=${DOMAIN:-$(sqlite3 "file:$src?mode=ro" \
  "SELECT host FROM traces WHERE id > (SELECT MAX(id) FROM traces) - 10000
   GROUP BY host ORDER BY COUNT(*) DESC LIMIT 1")}
base="http://127.0.0.1:$port"
read -r -a kinds <<<"${KINDS:-overview list detail domains endpoints}"
uri_of() {
  case $1 in
    overview) echo "$base/api/v1/overview?window=$window" ;;
    list) echo "$base/api/v1/traces?limit=100&window=$window" ;;
    domains) echo "$base/api/v1/domains?window=$window" ;;
    endpoints) echo "$base/api/v1/endpoints?window=$window" ;;
    health) echo "$base/api/v1/health" ;;
    page) echo "$base/" ;;
  esac
}
# Trace details: ids of the newest traces, which keep their query and call rows.
sqlite3 "file:$src?mode=ro" "SELECT id FROM traces WHERE id > (SELECT MAX(id) FROM traces) - 100000
  ORDER BY random() LIMIT 400" | sed "s|^|$base/api/v1/traces/|" >"$work/detail.uris"
for k in overview list domains endpoints health page; do uri_of "$k" >"$work/$k.uris"; done
echo "database $src: window $window min, restricted token for $domain, $rate req/s for ${dur}s," \
  "hog: $hog_conns x $hog_path"

# Starts the server of build dir $1 on a fresh copy of the database; server_pid is its process.
start_server() {
  cp "$src" "$work/run.db"
  rm -f "$work/run.db-wal" "$work/run.db-shm"
  chmod u+w "$work/run.db"
  "$1/bench/api_load" serve -s "$work/run.db" -addr ":$port" -seconds $(( dur * 3 + 120 )) \
    -secret "$secret" -writer ${WORK_PER_PEER:+-work-per-peer "$WORK_PER_PEER"} \
    >"$work/serve.out" 2>"$work/serve.err" &
  server_pid=$!
  for _ in $(seq 300); do curl -sf -o /dev/null "$base/api/v1/health" && return 0; sleep 0.1; done
  echo "server did not start:" >&2
  cat "$work/serve.err" >&2
  exit 1
}

# Ends the measured span and waits for the server; writer_rate is its writer's traces/s.
stop_server() {
  kill -USR2 "$server_pid"
  wait "$server_pid" || true
  server_pid=
  writer_rate=$(sed -n 's/^writer: \([0-9]*\) traces.*/\1/p' "$work/serve.out")
}

# h2load for kind $1 at $2 requests/s from 127.0.0.$3, open loop: clients that each send at
# most 5 a second, so that a slow answer delays few of the requests behind it. The first
# seconds, where every client sends its first request at once, are not counted.
offer() {
  local kind=$1 rps=$2 clients
  clients=$(( (rps + 4) / 5 ))
  LD_PRELOAD="$work/bind_source.so" BENCH_SOURCE_ADDR="127.0.0.$3" h2load --h1 -c "$clients" --rps $(( rps / clients )) -D "$dur" --warm-up-time=2 -i "$work/$kind.uris" \
    -H "Authorization: Bearer $admin" --log-file "$work/$kind.log" >"$work/$kind.h2load" 2>&1
}

# Prints "achieved req/s, p50 ms, p99 ms, answers not 2xx" of the h2load logs named (their
# rows: start in microseconds, status or -1 for a failed request, microseconds to the answer).
figures() {
  cat "$@" | awk '{ print $3 / 1000, $2 }' | sort -n | awk -v d="$dur" '
    { a[NR] = $1; if ($2 < 200 || $2 >= 300) bad++ }
    END {
      if (NR == 0) { print "0 - - 0"; exit }
      i = int(NR * 0.99 + 0.999999); if (i > NR) i = NR
      printf "%.1f %.1f %.1f %d\n", NR / d, a[int(NR * 0.5 + 0.999999)], a[i], bad }'
}

results=$work/results.tsv
: >"$results"
record() {  # variant phase name value
  printf '%s\t%s\t%s\t%s\n' "$@" >>"$results"
}

run_variant() {  # name dir round
  local name=$1 dir=$2 round=$3 solo loaded hog_pid
  admin=$("$dir/vembra-collector" token -secret "$secret" -sub bench -role admin)
  tenant=$("$dir/vembra-collector" token -secret "$secret" -sub tenant -role user -domains "$domain")

  start_server "$dir"
  sleep 2
  kill -USR1 "$server_pid"
  sleep "$dur"
  stop_server
  solo=$writer_rate
  record "$name" solo writer "$solo"
  echo "[$name $round] solo: writer $solo traces/s  (load $(cut -d' ' -f1 /proc/loadavg))"

  for phase in open open+hog; do
    start_server "$dir"
    for k in "${kinds[@]}"; do curl -s -o /dev/null -H "Authorization: Bearer $admin" "$(head -1 "$work/$k.uris")"; done
    hog_pid=
    if [ "$phase" = open+hog ]; then
      wrk -t1 -c"$hog_conns" -d$(( dur + 30 ))s -H "Authorization: Bearer $tenant" \
        "http://[::1]:$port$hog_path" >"$work/hog.out" 2>&1 &
      hog_pid=$!
      sleep 3
    fi
    rm -f "$work"/*.log
    kill -USR1 "$server_pid"
    local pids=() share=$(( rate / ${#kinds[@]} ))
    local i=10
    for k in "${kinds[@]}"; do offer "$k" "$share" $(( ++i )) & pids+=($!); done
    if [ -n "$hog_pid" ]; then
      offer health "$health_rps" 21 & pids+=($!)
      offer page "$health_rps" 22 & pids+=($!)
    fi
    wait "${pids[@]}"
    local la
    la=$(cut -d' ' -f1 /proc/loadavg)
    [ -n "$hog_pid" ] && { kill -INT "$hog_pid" 2>/dev/null; wait "$hog_pid" 2>/dev/null || true; }
    stop_server
    loaded=$writer_rate
    local all=() line
    for k in "${kinds[@]}"; do all+=("$work/$k.log"); done
    line="[$name $round] $phase (load $la): writer ${loaded:-?} traces/s"
    [ -n "$solo" ] && [ -n "$loaded" ] &&
      line+=" = $(awk -v a="$loaded" -v b="$solo" 'BEGIN { printf "%.2f", a / b }') x solo"
    echo "$line"
    record "$name" "$phase" writer "$loaded"
    record "$name" "$phase" writer_ratio "$(awk -v a="${loaded:-0}" -v b="$solo" 'BEGIN { printf "%.3f", a / b }')"
    record "$name" "$phase" load "$la"
    local shown=("${kinds[@]}")
    [ -n "$hog_pid" ] && shown+=(health page)
    for k in "${shown[@]}" all; do
      local f
      if [ "$k" = all ]; then f=$(figures "${all[@]}"); else f=$(figures "$work/$k.log"); fi
      read -r got p50 p99 bad <<<"$f"
      local offered=$share
      [ "$k" = all ] && offered=$(( share * ${#kinds[@]} ))
      { [ "$k" = health ] || [ "$k" = page ]; } && offered=$health_rps
      printf '  %-9s offered %4s req/s, achieved %6s, p50 %7s ms, p99 %7s ms, not 2xx %s\n' \
        "$k" "$offered" "$got" "$p50" "$p99" "$bad"
      record "$name" "$phase" "$k.rate" "$got"
      record "$name" "$phase" "$k.p50" "$p50"
      record "$name" "$phase" "$k.p99" "$p99"
      record "$name" "$phase" "$k.bad" "$bad"
    done
    [ -n "$hog_pid" ] && grep -E "Requests/sec" "$work/hog.out" | sed 's/^/  hog: /'
  done
}

for round in $(seq "$rounds"); do
  if [ -n "$old" ]; then
    # Alternated, and the one that goes first changes every round.
    if (( round % 2 )); then
      run_variant old "$old" "$round"
      run_variant new "$new" "$round"
    else
      run_variant new "$new" "$round"
      run_variant old "$old" "$round"
    fi
  else
    run_variant new "$new" "$round"
  fi
done

echo "medians over $rounds rounds:"
sort -t$'\t' -k1,1 -k2,2 -k3,3 -k4,4g "$results" | awk -F'\t' '
  { key = $1 "\t" $2 "\t" $3; v[key, ++n[key]] = $4; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
  END { for (i = 1; i <= k; i++) { key = order[i]; c = n[key]
    m = (c % 2) ? v[key, (c + 1) / 2] : (v[key, c / 2] + v[key, c / 2 + 1]) / 2
    split(key, p, "\t"); printf "  %-4s %-9s %-16s %s\n", p[1], p[2], p[3], m } }'
