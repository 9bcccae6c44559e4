#!/usr/bin/env bash
# Whether the size cap bounds the disk: the simulator offers a steady load of realistic traces
# (four writers, 1,000 traces/s by default) to a ring that `vembra-collector daemon` drains into
# a database capped by retention.max_mb, and the sizes of the database file and its -wal file
# are sampled every few seconds. Prints one line per sample and, at the end, the largest
# database + WAL seen after the first minute against the cap, the daemon's CPU share and its
# size-cap log lines.
# Usage: bench/size_cap.sh [build-dir] [seconds] [max_mb] [traces/s]
set -euo pipefail
build=${1:-build}
seconds=${2:-600}
max_mb=${3:-50}
rate=${4:-1000}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
for f in "$bin" "$sim"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vembra-cap-XXXXXX")
ring=$(mktemp -u /dev/shm/vembra-cap-ring-XXXXXX)
trap 'kill "${daemon:-}" "${writers:-}" 2>/dev/null || true; rm -rf "$work" "$ring"' EXIT
db=$work/traces.db
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

cat >"$work/collector.toml" <<EOF
[input]
shm_path = "$ring"
control_path = ""
[storage]
db_path = "$db"
[collector]
mode = ring
[retention]
days = 30
max_mb = $max_mb
[logging]
quiet = true
EOF

"$sim" -ring "$ring" -create -capacity $((64 << 20)) -writers 0 >/dev/null
"$bin" daemon -c "$work/collector.toml" 2>"$work/daemon.log" &
daemon=$!
sleep 1
per_writer=$(echo "$rate / 4" | bc -l)
"$sim" -ring "$ring" -payload trace -writers 4 -rate "$per_writer" -count 0 \
  -duration "${seconds}s" -seed 7 >"$work/sim.out" &
writers=$!
t0=$(cpu_ticks "$daemon")
start=$(date +%s)
max_after_warmup=0
printf '%6s %10s %10s %10s %9s\n' seconds db_MiB wal_MiB total_MiB traces
while kill -0 "$writers" 2>/dev/null; do
  sleep 5
  now=$(($(date +%s) - start))
  d=$(size "$db"); w=$(size "$db-wal"); total=$((d + w))
  traces=$(sqlite3 "file:$db?mode=ro" "SELECT COUNT(*) FROM traces" 2>/dev/null || echo '?')
  printf '%6d %10.1f %10.1f %10.1f %9s\n' "$now" "$(echo "$d / 1048576" | bc -l)" \
    "$(echo "$w / 1048576" | bc -l)" "$(echo "$total / 1048576" | bc -l)" "$traces"
  if [ "$now" -ge 60 ] && [ "$total" -gt "$max_after_warmup" ]; then max_after_warmup=$total; fi
done
wait "$writers" || true; writers=
t1=$(cpu_ticks "$daemon")
elapsed=$(($(date +%s) - start))
kill -TERM "$daemon"; wait "$daemon" || true; daemon=

echo
printf 'cap                         %d MiB\n' "$max_mb"
printf 'largest db + wal after 60s  %.1f MiB\n' "$(echo "$max_after_warmup / 1048576" | bc -l)"
printf 'final db, wal               %.1f MiB, %.1f MiB\n' "$(echo "$(size "$db") / 1048576" | bc -l)" \
  "$(echo "$(size "$db-wal") / 1048576" | bc -l)"
printf 'daemon CPU                  %.1f %% of one core\n' "$(echo "($t1 - $t0) / $hz / $elapsed * 100" | bc -l)"
printf 'simulator                   %s\n' "$(tr '\n' ' ' <"$work/sim.out")"
printf 'size-cap purges             %d\n' "$(grep -c 'over the .* MB cap' "$work/daemon.log" || true)"
grep -E 'over the .* MB cap|error|Error' "$work/daemon.log" | tail -5 || true
tail -3 "$work/daemon.log"
