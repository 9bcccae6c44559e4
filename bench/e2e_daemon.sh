#!/usr/bin/env bash
# End-to-end collector throughput: the extension simulator writes realistic version-5 traces
# into a ring and `vembra-collector daemon` stores them in SQLite. Reports
#   1. sustained traces/s: a ring prefilled with N traces, drained and stored from a cold start;
#   2. the daemon's CPU share while the simulator offers a fixed 1,000 traces/s;
#   3. the daemon's peak RSS;
#   4. the bare-SQLite write limit of the same machine in the same run (storage_bench's
#      BM_BareSQLite, one transaction per trace, traces per CPU second) and the ratio of the
#      daemon's traces per CPU second in (1) to it: what reading, decoding and batching cost on
#      top of the writes themselves.
# Usage: bench/e2e_daemon.sh [build-dir] [traces]
set -euo pipefail
build=${1:-build}
n=${2:-20000}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
for f in "$bin" "$sim" "$build/bench/storage_bench"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vembra-e2e-XXXXXX)
trap 'kill "${daemon:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
ring=$work/ring
count() { sqlite3 "$1" "SELECT COUNT(*) FROM traces" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hwm_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# 1. Sustained: prefill, then time the drain from daemon start to the last row stored.
"$sim" -ring "$ring" -create -capacity $((256 << 20)) -payload trace -count "$n" -seed 42 >/dev/null
"$bin" daemon -mode ring -shm "$ring" -s "$work/sustained.db" -q -poll 10 2>"$work/sustained.log" &
daemon=$!
start=$(date +%s.%N)
while [ "$(count "$work/sustained.db")" -lt "$n" ]; do sleep 0.05; done
end=$(date +%s.%N)
rss_sustained=$(hwm_kb "$daemon")
cpu_sustained=$(cpu_ticks "$daemon")
kill -TERM "$daemon"; wait "$daemon" || true; daemon=
sustained=$(echo "$n / ($end - $start)" | bc -l)
per_cpu=$(echo "$n / ($cpu_sustained / $hz)" | bc -l)
# The simulator's natural traffic mix carries fewer queries per trace than the storage bench's
# 10-50-query traces, so the two are compared per stored row (trace plus its query rows).
q_daemon=$(sqlite3 "$work/sustained.db" "SELECT 1.0 * (SELECT COUNT(*) FROM queries) / COUNT(*) FROM traces")

# 2. CPU share at a fixed 1,000 traces/s (4 writers at 250/s each) for 20 s.
"$sim" -ring "$ring" -create -capacity $((64 << 20)) -writers 0 >/dev/null
"$bin" daemon -mode ring -shm "$ring" -s "$work/steady.db" -q 2>"$work/steady.log" &
daemon=$!
sleep 1
t0=$(cpu_ticks "$daemon"); s0=$(date +%s.%N)
"$sim" -ring "$ring" -payload trace -writers 4 -rate 250 -count 0 -duration 20s -seed 7 >"$work/sim.out"
t1=$(cpu_ticks "$daemon"); s1=$(date +%s.%N)
rss_steady=$(hwm_kb "$daemon")
kill -TERM "$daemon"; wait "$daemon" || true; daemon=
cpu_share=$(echo "($t1 - $t0) / $hz / ($s1 - $s0) * 100" | bc -l)

# 4. The bare-SQLite limit, measured now on the same machine.
bare_out=$("$build/bench/storage_bench" --benchmark_filter='BM_BareSQLite/' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
q_bare=$(echo "$bare_out" | awk '/_median/ {print $NF; exit}')
bare=$(echo "$bare_out" |
  awk '/_median/ { for (i = 1; i <= NF; i++) if ($i ~ /\/s$/) {
         v = $i; sub(/\/s$/, "", v); m = 1
         if (v ~ /k$/) { m = 1e3; sub(/k$/, "", v) } else if (v ~ /M$/) { m = 1e6; sub(/M$/, "", v) }
         print v * m; exit } }')

printf 'traces                      %d\n' "$n"
printf 'sustained                   %.0f traces/s wall clock, %.0f per CPU second (ring to SQLite)\n' \
  "$sustained" "$per_cpu"
printf 'bare SQLite limit           %.0f traces/s per CPU second (%.1f queries a trace, one transaction each)\n' \
  "$bare" "$q_bare"
printf 'daemon queries a trace      %.1f\n' "$q_daemon"
printf 'daemon / bare, rows per CPU second  %.2f\n' \
  "$(echo "($per_cpu * (1 + $q_daemon)) / ($bare * (1 + $q_bare))" | bc -l)"
printf 'CPU at 1000 traces/s        %.1f %% of one core (%s)\n' "$cpu_share" "$(cat "$work/sim.out")"
printf 'peak RSS                    %d KiB (sustained), %d KiB (steady)\n' "$rss_sustained" "$rss_steady"
