#!/usr/bin/env bash
# Cheap answers beside expensive ones: the api command over a database, a restricted token's
# most expensive read looped on CONNS connections (wrk), and meanwhile health, the dashboard page
# and metrics asked one at a time, each N times; prints p50/p99/max of those, and the expensive
# read's own rate.
#   bench/api_isolation.sh BUILD_DIR DB [DOMAIN]
# DB is served as it is (use a copy: the server may migrate it). CONNS (default 8), N (200).
set -euo pipefail
build=${1:?build dir}
db=${2:?database}
domain=${3:-example.com}
conns=${CONNS:-8}
n=${N:-200}
port=19394
secret=bench-secret
work=$(mktemp -d)
"$build/vembra-collector" api -s "$db" -addr "127.0.0.1:$port" -secret "$secret" \
  >"$work/api.log" 2>&1 &
api=$!
trap 'kill $api 2>/dev/null; wait $api 2>/dev/null; rm -rf "$work"' EXIT
token=$("$build/vembra-collector" token -secret "$secret" -sub tenant -role user -domains "$domain")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/v1/health" >/dev/null && break; sleep 0.1; done

# p50 p99 max in ms of N sequential requests to $1.
timings() {
  for _ in $(seq "$n"); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port$1"
  done | sort -n | awk '{a[NR]=$1*1000} END {
    p50=a[int(NR*0.5)+1]; i=int(NR*0.99)+1; if (i>NR) i=NR;
    printf "p50 %.1f ms  p99 %.1f ms  max %.1f ms\n", p50, a[i], a[NR]}'
}

expensive="/api/v1/traces?window=100000000&limit=-1"
echo "idle:      health $(timings /api/v1/health)"
echo "idle:      page   $(timings /)"
wrk -t2 -c"$conns" -d600s -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port$expensive" >"$work/wrk.log" 2>&1 &
load=$!
sleep 3
echo "$conns x $expensive ($domain):"
echo "  health  $(timings /api/v1/health)"
echo "  page    $(timings /)"
echo "  metrics $(timings /metrics)"
kill -INT $load 2>/dev/null || true
wait $load 2>/dev/null || true
grep -E "Requests/sec|Latency" "$work/wrk.log" | sed 's/^/  expensive read: /'
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
