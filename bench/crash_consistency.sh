#!/usr/bin/env bash
# Crash consistency, run long, and the ring space the daemon holds back:
#   1. for each input (ring, JSONL): the extension simulator writes traces with unique ids at a
#      steady rate while `vembra-collector daemon` is killed with SIGKILL at random moments and
#      started again, ROUNDS times; a last clean run stores the rest. Reports the traces written,
#      lost (must be 0) and stored twice (only a kill between a batch's commit and the saving of
#      the read position after it can cause one).
#   2. the ring space held back at 1,000 traces/s (4 writers at 250/s, default batch and flush):
#      WritePos - ReadPos sampled every 50 ms, in bytes and in traces.
# Usage: bench/crash_consistency.sh [build-dir] [rounds] [traces/s per writer, 2 writers]
set -euo pipefail
build=${1:-build}
rounds=${2:-50}
rate=${3:-250}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
for f in "$bin" "$sim"; do [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }; done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vembra-crash-XXXXXX)
cleanup() {
  [ -n "${daemon:-}" ] && kill -9 "$daemon" 2>/dev/null || true
  [ -n "${writer:-}" ] && kill "$writer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

distinct() { sqlite3 "$1" "SELECT COUNT(DISTINCT vembra_id) FROM traces" 2>/dev/null || echo 0; }
rows() { sqlite3 "$1" "SELECT COUNT(*) FROM traces" 2>/dev/null || echo 0; }
pause() { awk -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.1 + r / 32767 * 1.4 }'; }

crash_run() {
  local mode=$1 db=$work/$1.db input args
  if [ "$mode" = ring ]; then
    input=$work/ring
    "$sim" -ring "$input" -create -capacity $((256 << 20)) -writers 0 >/dev/null
    args=(-mode ring -shm "$input")
    simargs=(-ring "$input" -payload trace)
  else
    input=$work/traces.jsonl
    args=(-mode jsonl -f "$input")
    simargs=(-jsonl "$input")
  fi
  # Writers run for about as long as the kill rounds take.
  "$sim" "${simargs[@]}" -writers 2 -rate "$rate" -count 0 -duration "$((rounds * 8 / 10 + 1))s" \
    -seed 9 >"$work/$mode.sim" &
  writer=$!
  local kills=0
  for ((i = 0; i < rounds; i++)); do
    "$bin" daemon "${args[@]}" -s "$db" -q -poll 10 -flush 1 2>>"$work/$mode.log" &
    daemon=$!
    sleep "$(pause)"
    kill -9 "$daemon"; wait "$daemon" 2>/dev/null || true; daemon=
    kills=$((kills + 1))
  done
  wait "$writer"; writer=
  local written
  written=$(sed -n 's/.* \([0-9]*\) committed.*/\1/p' "$work/$mode.sim")
  "$bin" daemon "${args[@]}" -s "$db" -q -poll 10 -flush 1 2>>"$work/$mode.log" &
  daemon=$!
  for ((t = 0; t < 1200 && $(distinct "$db") < written; t++)); do sleep 0.05; done
  kill -TERM "$daemon"; wait "$daemon" || true; daemon=
  local d r
  d=$(distinct "$db"); r=$(rows "$db")
  printf '%-6s %7d written  %4d kills  %5d lost  %5d stored twice (%.2f per kill)\n' \
    "$mode" "$written" "$kills" "$((written - d))" "$((r - d))" "$(echo "($r - $d) / $kills" | bc -l)"
}

crash_run ring
crash_run jsonl

# 2. Held-back ring space at 1,000 traces/s. WritePos - ReadPos is what the ring cannot reuse:
#    records not read yet (up to one poll period's worth) and records read but not yet stored
#    (the batch being filled and the one being written). With -poll 10 the first part is small.
lag() { od -v -An -t u8 -j 64 -N 72 "$1" | tr -s ' \n' ' ' | awk '{ print $1 - $9 }'; }
held_back() {
  local poll=$1 ring=$work/steady-ring
  "$sim" -ring "$ring" -create -capacity $((64 << 20)) -writers 0 >/dev/null
  "$bin" daemon -mode ring -shm "$ring" -s "$work/steady-$poll.db" -q -poll "$poll" 2>"$work/steady.log" &
  daemon=$!
  sleep 1
  "$sim" -ring "$ring" -payload trace -writers 4 -rate 250 -count 0 -duration 20s -seed 7 >"$work/steady.sim" &
  writer=$!
  local samples=0 sum=0 max=0 l
  while kill -0 "$writer" 2>/dev/null; do
    l=$(lag "$ring"); samples=$((samples + 1)); sum=$((sum + l)); [ "$l" -gt "$max" ] && max=$l
    sleep 0.02
  done
  wait "$writer"; writer=
  kill -TERM "$daemon"; wait "$daemon" || true; daemon=
  local records bytes per
  records=$(sed -n 's/.* \([0-9]*\) committed.*/\1/p' "$work/steady.sim")
  bytes=$(sed -n 's/.*, \([0-9]*\) bytes in.*/\1/p' "$work/steady.sim")
  per=$(echo "$bytes / $records + 8" | bc)  # payload plus record header and alignment, roughly
  printf 'held back at 1000 traces/s, -poll %3d: mean %8d B (%5.1f traces), max %8d B (%5.1f traces); %d samples\n' \
    "$poll" "$((sum / samples))" "$(echo "$sum / $samples / $per" | bc -l)" "$max" "$(echo "$max / $per" | bc -l)" \
    "$samples"
}
held_back 100
held_back 10
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
