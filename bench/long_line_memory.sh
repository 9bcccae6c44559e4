#!/usr/bin/env bash
# Memory after one very long JSONL line: a 60 MiB trace whose size is one string (its URI), then
# an ordinary line. Reports the daemon's RssAnon before the line, at its peak, and once both
# traces are stored and the reader is idle (what it gives back to the system).
# Usage: bench/long_line_memory.sh [build-dir] [MiB]
set -euo pipefail
build=${1:-build}
mib=${2:-60}
bin=$build/vembra-collector
[ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 1; }
work=$(mktemp -d /tmp/vembra-longline-XXXXXX)
trap 'kill "${daemon:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
anon() { awk '/RssAnon/ {print $2}' "/proc/$1/status"; }
count() { python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM traces").fetchone()[0])' "$1" 2>/dev/null || echo 0; }

: >"$work/t.jsonl"
"$bin" daemon -mode jsonl -f "$work/t.jsonl" -s "$work/t.db" -flush 1 -q 2>"$work/log" &
daemon=$!
until grep -q Collecting "$work/log"; do sleep 0.1; done
sleep 1
before=$(anon "$daemon")
python3 - "$work/t.jsonl" "$mib" <<'PY'
import json, sys, time
with open(sys.argv[1], "a") as f:
    t = {"id": "long", "ts": int(time.time()), "host": "h.test", "uri": "/" + "u" * (int(sys.argv[2]) << 20)}
    f.write(json.dumps(t) + "\n")
    f.write(json.dumps({"id": "short", "ts": int(time.time()), "host": "h.test", "uri": "/"}) + "\n")
PY
peak=$before
until [ "$(count "$work/t.db")" -ge 2 ]; do
  a=$(anon "$daemon"); [ "$a" -gt "$peak" ] && peak=$a; sleep 0.2
done
sleep 3  # the reader goes idle and hands the freed pages back
after=$(anon "$daemon")
echo "RssAnon: ${before} kB before, ${peak} kB at the peak, ${after} kB after one ${mib} MiB single-string line ($(( (after - before) / 1024 )) MiB above the start)"
