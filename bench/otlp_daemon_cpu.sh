#!/usr/bin/env bash
# The daemon's CPU with OTLP export on against off, in the same run: two daemons side by side,
# each fed a steady 1,000 traces/s by the extension simulator (4 ring writers at 250/s), one
# exporting every trace (sample rate 100, http/protobuf, gzip unless told otherwise) to a loopback receiver that
# answers 200, the other with no [otlp] endpoint. Both run at once, so load from the rest of
# the machine falls on both alike. Reports each daemon's CPU share, the ratio (goal: at most
# 1.25), each daemon's VmRSS once idle, and what the receiver got.
# Usage: bench/otlp_daemon_cpu.sh [build-dir] [seconds] [compression: gzip or none]
set -euo pipefail
build=${1:-build}
secs=${2:-30}
compression=${3:-gzip}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
for f in "$bin" "$sim"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "needs python3 for the receiver" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vembra-otlp-cpu-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# The receiver (otlp_receiver.py) answers every request with success and counts them.
python3 "$(dirname "$0")/otlp_receiver.py" "$work/rx.stats" >"$work/rx.port" &
pids+=($!)
while [ ! -s "$work/rx.port" ]; do sleep 0.05; done
port=$(cat "$work/rx.port")

declare -A daemon
for side in on off; do
  "$sim" -ring "$work/$side.ring" -create -capacity $((64 << 20)) -writers 0 >/dev/null
  {
    printf '[input]\nshm_path = "%s"\njsonl_path = "%s"\ncontrol_path = ""\n' "$work/$side.ring" "$work/none.jsonl"
    printf '[storage]\ndb_path = "%s/%s/traces.db"\n' "$work" "$side"
    printf '[collector]\nmode = "ring"\n[logging]\nquiet = true\n'
    if [ "$side" = on ]; then
      printf '[otlp]\nendpoint = "http://127.0.0.1:%s/v1/traces"\ncompression = "%s"\n' "$port" "$compression"
    fi
  } >"$work/$side.toml"
  mkdir -p "$work/$side"
  env -u OTEL_EXPORTER_OTLP_ENDPOINT -u OTEL_EXPORTER_OTLP_TRACES_ENDPOINT \
    "$bin" daemon -c "$work/$side.toml" 2>"$work/$side.log" &
  daemon[$side]=$!
  pids+=($!)
done
sleep 1

t0_on=$(cpu_ticks "${daemon[on]}"); t0_off=$(cpu_ticks "${daemon[off]}"); s0=$(date +%s.%N)
"$sim" -ring "$work/on.ring" -payload trace -writers 4 -rate 250 -count 0 -duration "${secs}s" -seed 7 >"$work/sim_on.out" &
sim_on=$!
"$sim" -ring "$work/off.ring" -payload trace -writers 4 -rate 250 -count 0 -duration "${secs}s" -seed 7 >"$work/sim_off.out"
wait "$sim_on"
sleep 3  # the last batch of each: the flush interval, and the exporter's
t1_on=$(cpu_ticks "${daemon[on]}"); t1_off=$(cpu_ticks "${daemon[off]}"); s1=$(date +%s.%N)
rss() { awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
rss_on=$(rss "${daemon[on]}"); rss_off=$(rss "${daemon[off]}")  # idle: the input is read, the last batch sent
for side in on off; do kill -TERM "${daemon[$side]}"; wait "${daemon[$side]}" || true; done

cpu_on=$(echo "($t1_on - $t0_on) / $hz / ($s1 - $s0) * 100" | bc -l)
cpu_off=$(echo "($t1_off - $t0_off) / $hz / ($s1 - $s0) * 100" | bc -l)
printf 'export off   %5.1f %% of one core  (%s)\n' "$cpu_off" "$(cat "$work/sim_off.out")"
printf 'export on    %5.1f %% of one core  (%s)\n' "$cpu_on" "$(cat "$work/sim_on.out")"
printf 'on / off     %.2f (goal: at most 1.25)\n' "$(echo "$cpu_on / $cpu_off" | bc -l)"
printf 'idle VmRSS   on %s, off %s\n' "$rss_on" "$rss_off"
printf 'receiver     %s\n' "$(cat "$work/rx.stats" 2>/dev/null || echo "nothing received")"
printf 'simulator    %s committed\n' "$(awk '{print $3}' "$work/sim_on.out")"
grep -h "otlp:\|read=" "$work/on.log" "$work/off.log" || true
