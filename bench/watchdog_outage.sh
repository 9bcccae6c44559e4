#!/usr/bin/env bash
# The service watchdog through storage outages: `serve` runs with a NOTIFY_SOCKET and a watchdog
# period, as systemd starts it, while a JSONL writer feeds it; the script records when each
# WATCHDOG=1 arrives and reports the longest gap between pings during
#   1. a disk-full spell: the database on a small tmpfs filled to the last byte for D seconds;
#   2. a write lock held by another connection for D seconds.
# Then it frees the space (drops the lock) and checks that every trace written meanwhile is
# stored. Needs root (mount) and python3.
# Usage: bench/watchdog_outage.sh [build-dir] [disk-full seconds] [lock seconds] [period s]
set -euo pipefail
build=${1:-build}
full_s=${2:-60}
lock_s=${3:-40}
period_s=${4:-8}
bin=$build/vembra-collector
[ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root to mount a small tmpfs" >&2; exit 1; }

work=$(mktemp -d /tmp/vembra-watchdog-XXXXXX)
mnt=$work/fs
mkdir -p "$mnt"
cleanup() {
  kill "${serve:-}" "${feeder:-}" "${listener:-}" "${holder:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  umount -l "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Records "<monotonic seconds>" for every WATCHDOG=1 datagram.
listen() {
  exec python3 - "$1" "$2" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        msg = s.recv(4096).decode(errors="replace")
        if "WATCHDOG=1" in msg:
            out.write("%.3f\n" % time.monotonic())
PY
}

# The longest gap between pings from $2 to $3 (monotonic seconds), edges included.
longest_gap() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
pings = [float(l) for l in open(sys.argv[1]) if l.strip()]
a, b = float(sys.argv[2]), float(sys.argv[3])
last, worst = a, 0.0
for t in pings:
    if a <= t <= b:
        worst, last = max(worst, t - last), t
print("%.2f" % max(worst, b - last))
PY
}
now() { python3 -c 'import time; print("%.3f" % time.monotonic())'; }
count() {
  timeout 10 python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM traces").fetchone()[0])' "$1" || echo 0
}

# One trace line a 20 ms; each is about 300 bytes.
feed() {
  exec python3 - "$1" <<'PY'
import json, sys, time
i = 0
with open(sys.argv[1], "a", buffering=1) as f:
    while True:
        f.write(json.dumps({"id": "w%d" % i, "ts": int(time.time()), "host": "shop.test",
                            "method": "GET", "uri": "/p/%d" % i, "status": 200,
                            "duration_ms": 12.5}) + "\n")
        i += 1
        time.sleep(0.02)
PY
}

run() {  # name db-dir
  local name=$1 dir=$2
  local db=$dir/traces.db jsonl=$work/$name.jsonl pings=$work/$name.pings
  : >"$jsonl"
  : >"$pings"
  listen "$work/$name.sock" "$pings" &
  listener=$!
  sleep 0.5
  NOTIFY_SOCKET=$work/$name.sock WATCHDOG_USEC=$((period_s * 1000000)) \
    "$bin" serve -addr 127.0.0.1:0 -mode jsonl -f "$jsonl" -s "$db" -flush 1 -q \
    2>"$work/$name.log" &
  serve=$!
  until grep -q "Collecting" "$work/$name.log"; do sleep 0.1; done
  feed "$jsonl" &
  feeder=$!
  sleep 2
}

stop() {
  kill -TERM "$serve"; wait "$serve" || true; serve=
  kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; listener=
}

# 1. Disk full.
mount -t tmpfs -o size=16m tmpfs "$mnt"
run full "$mnt"
# Fill what is left; the database cannot grow until the ballast goes.
dd if=/dev/zero of="$mnt/ballast" bs=64k 2>/dev/null || true
from=$(now)
sleep "$full_s"
to=$(now)
rm -f "$mnt/ballast"
kill "$feeder"; wait "$feeder" 2>/dev/null || true; feeder=
written=$(wc -l <"$work/full.jsonl")
for _ in $(seq 1 100); do [ "$(count "$mnt/traces.db")" -ge "$written" ] && break; sleep 0.2; done
stored=$(count "$mnt/traces.db")
echo "disk full for ${full_s}s, watchdog period ${period_s}s: longest gap between pings $(longest_gap "$work/full.pings" "$from" "$to") s; $stored of $written traces stored after space came back"
grep -c "Storage unavailable" "$work/full.log" | sed 's/^/  "Storage unavailable" lines: /'
stop

# 2. Another connection holds the write lock.
run lock "$work"
python3 - "$work/traces.db" "$lock_s" <<'PY' &
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
c.execute("BEGIN IMMEDIATE")
time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
PY
holder=$!
sleep 0.5
from=$(now)
wait "$holder"; holder=
to=$(now)
kill "$feeder"; wait "$feeder" 2>/dev/null || true; feeder=
written=$(wc -l <"$work/lock.jsonl")
for _ in $(seq 1 100); do [ "$(count "$work/traces.db")" -ge "$written" ] && break; sleep 0.2; done
stored=$(count "$work/traces.db")
echo "write lock held ${lock_s}s, watchdog period ${period_s}s: longest gap between pings $(longest_gap "$work/lock.pings" "$from" "$to") s; $stored of $written traces stored after the lock went"
stop
