#!/usr/bin/env bash
# Solo latency of the answers the dashboard polls, on a database as it is: the api command
# over DB, then each answer asked N times in turn, one request at a time. Prints the first
# request's time (it fills what the collector keeps in memory) and the median and p99 of the
# rest, per answer.
#   bench/window_reads.sh BUILD_DIR DB [N]
# DB is served as it is (use a copy: the server may migrate it).
set -euo pipefail
build=${1:?build dir}
db=${2:?database}
n=${3:-20}
port=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
"$build/vembra-collector" api -s "$db" -addr "127.0.0.1:$port" >"$work/api.log" 2>&1 &
api=$!
trap 'kill $api 2>/dev/null; wait $api 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && break; sleep 0.1; done

ms() { curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port$1" | awk '{printf "%.1f\n", $1 * 1000}'; }
printf '%-28s %9s %9s %9s\n' answer first_ms p50_ms p99_ms
for path in /api/v1/overview /api/v1/timeseries /api/v1/domains /api/v1/users \
  /api/v1/components /api/v1/php-versions "/api/v1/overview?window=1440"; do
  first=$(ms "$path")
  # The overview and domain list share an answer for a second: wait it out between requests.
  for _ in $(seq "$n"); do sleep 1.05; ms "$path"; done | sort -n >"$work/t"
  awk -v p="$path" -v f="$first" '{a[NR]=$1} END {i=int(NR*0.99)+1; if (i>NR) i=NR;
    printf "%-28s %9s %9s %9s\n", p, f, a[int(NR/2)+1], a[i]}' "$work/t"
done
