#!/usr/bin/env bash
# Live-stream fan-out: `vembra-collector serve` stores about 1,000 traces/s that the extension
# simulator appends to a JSONL file (4 writers at 250/s), first with no WebSocket client, then
# with N clients (live_fanout) reading /ws/traces. Reports
#   1. the serve process's CPU share over the writing window, without and with the clients;
#   2. the fewest and most messages one client received, against the traces written: a client
#      that keeps up must receive every one.
# Usage: bench/live_fanout.sh [build-dir] [clients] [seconds]
set -euo pipefail
build=${1:-build}
clients=${2:-100}
secs=${3:-20}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
fan=$build/bench/live_fanout
for f in "$bin" "$sim" "$fan"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "${serve:-}" "${fanpid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
count() { sqlite3 "$1" "SELECT COUNT(*) FROM traces" 2>/dev/null || echo 0; }
wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || { echo "timed out: $*" >&2; exit 1; }
    sleep 0.1
  done
}
connected() { [ "$(grep -c 'WS client connected' "$work/serve.log" || true)" -ge "$1" ]; }
stored() { [ "$(count "$work/t.db")" -ge "$1" ]; }

# run N: one serve run with N clients; sets share (percent of one core), written, fanline.
run() {
  rm -f "$work"/t.*
  : >"$work/t.jsonl"
  local port=$((20000 + RANDOM % 20000))
  # Every client connects from this machine: one address, which would otherwise hold 64 places.
  "$bin" serve -mode jsonl -f "$work/t.jsonl" -s "$work/t.db" -q -addr "127.0.0.1:$port" \
    -max-conns-per-ip $(($1 + 16)) 2>"$work/serve.log" &
  serve=$!
  wait_for 20 grep -q 'Collecting' "$work/serve.log"
  fanline="no clients"
  if [ "$1" -gt 0 ]; then
    "$fan" -port "$port" -clients "$1" >"$work/fan.out" &
    fanpid=$!
    wait_for 30 connected "$1"
  fi
  local t0 s0 t1 s1
  t0=$(cpu_ticks "$serve"); s0=$(date +%s.%N)
  "$sim" -jsonl "$work/t.jsonl" -writers 4 -rate 250 -count 0 -duration "${secs}s" -seed 7 \
    >"$work/sim.out"
  t1=$(cpu_ticks "$serve"); s1=$(date +%s.%N)
  share=$(echo "($t1 - $t0) / $hz / ($s1 - $s0) * 100" | bc -l)
  written=$(awk '{print $3}' "$work/sim.out")
  wait_for 60 stored "$written"
  if [ "$1" -gt 0 ]; then
    kill -TERM "$fanpid"; wait "$fanpid" || true; fanpid=
    fanline=$(cat "$work/fan.out")
  fi
  kill -TERM "$serve"; wait "$serve" || true; serve=
}

run 0
share0=$share; written0=$written
run "$clients"
printf 'load average                %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'traces written              %s (no clients), %s (%s clients), in %ss each\n' \
  "$written0" "$written" "$clients" "$secs"
printf 'serve CPU, no clients       %.1f %% of one core\n' "$share0"
printf 'serve CPU, %3d clients      %.1f %% of one core\n' "$clients" "$share"
printf 'clients                     %s\n' "$fanline"
