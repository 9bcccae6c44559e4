#!/usr/bin/env bash
# The collector under a busy server's mixed load for a given time: `vembra-collector serve`
# reads a ring that the extension simulator fills at 500 traces/s, takes 200 traces/s of
# ingest (batches of 500), answers 20 dashboard pollers (one request a second each, cycling
# through the answers the dashboard polls), streams to 5 live clients and exports every trace
# over OTLP to a loopback receiver. Every 30 s it prints the write-ahead log and database
# sizes, serve's RssAnon and the pollers' p50/p99 of that interval; at the end the same over
# the whole run.
# Usage: bench/soak.sh [build-dir] [seconds] [db-to-start-from]
#   db-to-start-from, when given, is copied first (e.g. a database made by api_load gen).
set -euo pipefail
build=${1:-build}
secs=${2:-300}
seed_db=${3:-}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
for f in "$bin" "$sim" "$build/bench/ingest_bench" "$build/bench/live_fanout"; do
  [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "needs python3 for the pollers and the receiver" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vembra-soak-XXXXXX")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work" /dev/shm/$(basename "$work").ring' EXIT
ring=/dev/shm/$(basename "$work").ring
db=$work/traces.db
[ -n "$seed_db" ] && cp "$seed_db" "$db"

python3 "$(dirname "$0")/otlp_receiver.py" >"$work/rx.port" &
pids+=($!)
while [ ! -s "$work/rx.port" ]; do sleep 0.05; done

port=$((20000 + RANDOM % 20000))
"$sim" -ring "$ring" -create -capacity $((64 << 20)) -writers 0 >/dev/null
{
  printf '[input]\nshm_path = "%s"\njsonl_path = "%s/none.jsonl"\ncontrol_path = ""\n' "$ring" "$work"
  printf '[storage]\ndb_path = "%s"\n' "$db"
  printf '[collector]\nmode = "ring"\n[retention]\ndays = 30\nmax_mb = 0\n[logging]\nquiet = true\n'
  printf '[server]\nmax_conns_per_ip = 200\n'
  printf '[otlp]\nendpoint = "http://127.0.0.1:%s/v1/traces"\n' "$(cat "$work/rx.port")"
} >"$work/serve.toml"
env -u OTEL_EXPORTER_OTLP_ENDPOINT -u OTEL_EXPORTER_OTLP_TRACES_ENDPOINT \
  "$bin" serve -c "$work/serve.toml" -addr "127.0.0.1:$port" 2>"$work/serve.log" &
serve=$!
pids+=($serve)
for _ in $(seq 300); do
  grep -q 'Collecting' "$work/serve.log" && break
  sleep 0.1
done

"$sim" -ring "$ring" -payload trace -writers 2 -rate 250 -count 0 -duration "${secs}s" -seed 7 \
  >"$work/sim.out" &
pids+=($!)
"$build/bench/ingest_bench" load -port "$port" -conns 2 -rate 0.4 -seconds "$secs" \
  >"$work/ingest.out" 2>&1 &
ingest=$!
pids+=($ingest)
"$build/bench/live_fanout" -port "$port" -clients 5 >"$work/fan.out" 2>&1 &
fan=$!
pids+=($fan)

# 20 pollers, one request a second each; each interval's latencies go to the reporter.
cat >"$work/poll.py" <<'PY'
import sys, threading, time, urllib.request
port, secs, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
paths = ["/api/v1/overview", "/api/v1/timeseries", "/api/v1/domains", "/api/v1/users",
         "/api/v1/components", "/api/v1/php-versions", "/api/v1/traces?limit=50",
         "/api/v1/queries/slow", "/api/v1/alerts", "/api/v1/health"]
lock = threading.Lock()
lat, errors = [], [0]
by_path = {p: [] for p in paths}
def poller(i):
    end = time.monotonic() + secs
    k, nxt = i, time.monotonic() + (i % 20) / 20.0
    while nxt < end:
        time.sleep(max(0.0, nxt - time.monotonic()))
        t0 = time.monotonic()
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}{paths[k % len(paths)]}", timeout=30).read()
            ok = True
        except Exception:
            ok = False
        ms = (time.monotonic() - t0) * 1000
        with lock:
            lat.append(ms)
            by_path[paths[k % len(paths)]].append(ms)
            if not ok: errors[0] += 1
        k += 1
        nxt += 1.0
def pct(v, p):
    return v[min(int(len(v) * p), len(v) - 1)] if v else 0.0
for i in range(20):
    threading.Thread(target=poller, args=(i,), daemon=True).start()
every, allv, t = 30.0, [], 0
while t < secs:
    time.sleep(min(every, secs - t)); t += every
    with lock:
        v, e = sorted(lat), errors[0]
        lat.clear(); errors[0] = 0
    allv += v
    with open(out, "a") as f:
        f.write(f"{len(v)} {pct(v, .5):.1f} {pct(v, .99):.1f} {max(v) if v else 0:.1f} {e}\n")
allv.sort()
with open(out, "a") as f:
    for p, v in by_path.items():
        v.sort()
        f.write(f"path {p} {len(v)} {pct(v, .5):.1f} {pct(v, .99):.1f} {v[-1] if v else 0:.1f}\n")
    f.write(f"all {len(allv)} {pct(allv, .5):.1f} {pct(allv, .99):.1f} {allv[-1] if allv else 0:.1f}\n")
PY
: >"$work/poll.out"
python3 "$work/poll.py" "$port" "$secs" "$work/poll.out" &
poll=$!
pids+=($poll)

size() { stat -c %s "$1" 2>/dev/null || echo 0; }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
printf '%6s %9s %9s %9s %7s %9s %9s %9s %6s\n' time wal_MiB db_MiB rssanon_MiB polls p50_ms p99_ms max_ms errors
start=$SECONDS; seen=0; wal_max=0
while kill -0 "$poll" 2>/dev/null; do
  sleep 1
  w=$(size "$db-wal"); [ "$w" -gt "$wal_max" ] && wal_max=$w
  lines=$(grep -vcE '^(all|path)' "$work/poll.out" || true)
  if [ "$lines" -gt "$seen" ]; then
    seen=$lines
    read -r n p50 p99 mx errs < <(grep -vE '^(all|path)' "$work/poll.out" | sed -n "${lines}p")
    rss=$(awk '/^RssAnon:/ {printf "%.1f", $2 / 1024}' "/proc/$serve/status")
    printf '%6s %9s %9s %9s %7s %9s %9s %9s %6s\n' "$((SECONDS - start))s" "$(mib "$w")" \
      "$(mib "$(size "$db")")" "$rss" "$n" "$p50" "$p99" "$mx" "$errs"
  fi
done
read -r _ n p50 p99 mx < <(grep '^all' "$work/poll.out")
printf 'whole run: %s polls, p50 %s ms, p99 %s ms, max %s ms; largest WAL seen %s MiB\n' \
  "$n" "$p50" "$p99" "$mx" "$(mib "$wal_max")"
grep '^path' "$work/poll.out" | awk '{printf "  %-28s %5s polls  p50 %7s ms  p99 %7s ms  max %7s ms\n", $2, $3, $4, $5, $6}'
printf 'ring: %s\n' "$(cat "$work/sim.out" 2>/dev/null)"
wait "$ingest" || true
printf 'ingest: %s\n' "$(grep -E '^load|^latency' "$work/ingest.out" | tr '\n' ' ')"
kill -TERM "$fan" 2>/dev/null || true; wait "$fan" 2>/dev/null || true
printf 'live: %s\n' "$(cat "$work/fan.out")"
curl -s "http://127.0.0.1:$port/metrics" 2>/dev/null | grep -E '^vembra_(wal|db)_size_bytes' || true
kill -TERM "$serve"; wait "$serve" || true
grep -h "read=" "$work/serve.log" | tail -n 1 || true
