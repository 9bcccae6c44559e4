#!/usr/bin/env bash
# Ingest end to end: `vembra-collector api` on a fresh database takes batches of 500 traces on
# POST /api/v1/ingest from 8 connections and stores each batch before answering. Reports its
# traces per CPU second and per wall second, and the ratio to the store path's own rate
# (storage_bench's BM_StoreBatch, traces per CPU second) measured in the same run, before and
# after the load so that a change in the machine's load hits both sides.
# The load uses the traces storage_bench writes (10 to 50 queries each), so that the two rates
# are comparable.
# Then the same load against `serve` reading a ring that the extension simulator fills as fast as
# it can: traces committed per second and the answers' latency (p50, p99; a 202 now waits for
# the commit), and the ring's stored rate with the ingest load beside it against the ring alone.
# Last, the answers' latency below saturation (a closed loop of 8 agents measures only its own
# queue): the same agents on a fixed schedule of $rate batches a second in all, beside a ring
# that the simulator fills at a steady 1,000 traces a second.
# Usage: bench/ingest_e2e.sh [build-dir] [seconds] [rate]
set -euo pipefail
build=${1:-build}
secs=${2:-20}
rate=${3:-4}
bin=$build/vembra-collector
for f in "$bin" "$build/bench/ingest_bench" "$build/bench/storage_bench"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "${api:-}" "${srv:-}" "${sim:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# BM_StoreBatch's median traces per CPU second, from the summary storage_bench prints last.
store_rate() {
  "$build/bench/storage_bench" --benchmark_filter='^BM_StoreBatch/' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null |
    awk '$1 == "BM_StoreBatch" && NF == 3 {print $2; exit}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
store1=$(store_rate)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin" api -s "$work/ingest.db" -addr "127.0.0.1:$port" >"$work/api.out" 2>"$work/api.log" &
api=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
out=$("$build/bench/ingest_bench" load -port "$port" -pid "$api" -busy -conns 8 -seconds "$secs")
echo "$out"
rows=$(sqlite3 "$work/ingest.db" "SELECT COUNT(*) FROM traces")
kill "$api"; wait "$api" 2>/dev/null || true; api=

store2=$(store_rate)
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

accepted=$(echo "$out" | awk '/ requests, / {for (i = 1; i <= NF; i++) if ($(i + 1) == "traces,") print $i}')
per_cpu=$(echo "$out" | awk '/^traces_per_cpu_second/ {print $2}')
per_wall=$(echo "$out" | awk '/^traces_per_wall_second/ {print $2}')
store=$(echo "($store1 + $store2) / 2" | bc -l)
printf 'stored rows                 %d (accepted %d)\n' "$rows" "$accepted"
printf 'ingest through api          %.0f traces per CPU second of the api process, %.0f/s wall\n' \
  "$per_cpu" "$per_wall"
printf 'store path (BM_StoreBatch)  %.0f traces per CPU second (%.0f before, %.0f after)\n' \
  "$store" "$store1" "$store2"
printf 'ingest / store path         %.2f\n' "$(echo "$per_cpu / $store" | bc -l)"

# ---- serve: ingest beside a ring ----
simbin=$build/tools/vembra-sim
[ -x "$simbin" ] || { echo "missing $simbin: build first" >&2; exit 1; }
rows() { sqlite3 "$work/serve.db" "SELECT COUNT(*) FROM traces" 2>/dev/null || echo 0; }

# One run of serve on a new ring and database: the ring filled for $secs seconds and, when $1
# is "ingest", the 8-connection ingest load at the same time; "solo" is that load with nothing
# written to the ring, for serve's own ingest rate; when $1 is "open", the ring
# filled at 1,000 traces a second and the ingest load on its schedule. Prints the ring's stored
# rate and the load's report.
serve_run() {
  rm -f "$work"/serve.db* "$work/ring"
  "$simbin" -ring "$work/ring" -create -capacity 268435456 -writers 0 >/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$bin" serve -mode ring -shm "$work/ring" -s "$work/serve.db" -q -addr "127.0.0.1:$port" \
    >"$work/serve.out" 2>"$work/serve.log" &
  srv=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  local simrate=0 writers=2
  [ "$1" = open ] && simrate=500
  [ "$1" = solo ] && writers=0
  if [ "$writers" -gt 0 ]; then
    "$simbin" -ring "$work/ring" -payload trace -writers "$writers" -rate "$simrate" -count 0 \
      -duration "${secs}s" >"$work/sim.out" 2>&1 &
    sim=$!
  fi
  local load=""
  if [ "$1" = ingest ] || [ "$1" = solo ]; then
    load=$("$build/bench/ingest_bench" load -port "$port" -pid "$srv" -busy -conns 8 -seconds "$secs" || true)
  elif [ "$1" = open ]; then
    load=$("$build/bench/ingest_bench" load -port "$port" -pid "$srv" -busy -conns 8 -seconds "$secs" \
      -rate "$rate" || true)
  fi
  [ -n "${sim:-}" ] && { wait "$sim" || true; sim=; }
  kill "$srv"; wait "$srv" 2>/dev/null || true; srv=
  local ingested
  ingested=$(echo "$load" | awk '/ requests, / {for (i = 1; i <= NF; i++) if ($(i + 1) == "traces,") print $i}')
  local ring_rows=$(( $(rows) - ${ingested:-0} ))
  echo "ring_per_second $(echo "$ring_rows / $secs" | bc -l)"
  echo "$load"
}

alone=$(serve_run ring)
beside=$(serve_run ingest)
echo "$beside"
ring_alone=$(echo "$alone" | awk '/^ring_per_second/ {print $2}')
ring_beside=$(echo "$beside" | awk '/^ring_per_second/ {print $2}')
s_wall=$(echo "$beside" | awk '/^traces_per_wall_second/ {print $2}')
s_cpu=$(echo "$beside" | awk '/^traces_per_cpu_second/ {print $2}')
p50=$(echo "$beside" | awk '/^latency_ms_p50/ {print $2}')
p99=$(echo "$beside" | awk '/^latency_ms_p99/ {print $2}')
printf 'serve: ingest committed     %.0f traces/s wall, %.0f per CPU second of serve (ring beside it)\n' \
  "$s_wall" "$s_cpu"
printf 'serve: ingest / store path  %.2f per CPU second (the CPU of serve includes its ring reading)\n' \
  "$(echo "$s_cpu / $store" | bc -l)"
printf 'serve: answer latency       p50 %.1f ms, p99 %.1f ms\n' "$p50" "$p99"
printf 'serve: ring stored          %.0f/s alone, %.0f/s beside ingest (%.2f)\n' \
  "$ring_alone" "$ring_beside" "$(echo "$ring_beside / $ring_alone" | bc -l)"

solo=$(serve_run solo)
solo_cpu=$(echo "$solo" | awk '/^traces_per_cpu_second/ {print $2}')
printf 'serve: ingest alone         %.0f per CPU second of serve (%.2f of the store path)\n' \
  "$solo_cpu" "$(echo "$solo_cpu / $store" | bc -l)"

open=$(serve_run open)
o50=$(echo "$open" | awk '/^latency_ms_p50/ {print $2}')
o99=$(echo "$open" | awk '/^latency_ms_p99/ {print $2}')
o_wall=$(echo "$open" | awk '/^traces_per_wall_second/ {print $2}')
printf 'serve: on a schedule        %s batches/s (%.0f traces/s committed) beside a 1,000/s ring: p50 %.1f ms, p99 %.1f ms\n' \
  "$rate" "$o_wall" "$o50" "$o99"
