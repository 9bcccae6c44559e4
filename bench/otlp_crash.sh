#!/usr/bin/env bash
# kill -9 under `serve` with a busy ring and OTLP export: the extension simulator writes traces
# with unique ids into a ring while `vembra-collector serve` (exporting every trace as OTLP JSON
# to a loopback receiver) is killed with SIGKILL at random moments and started again, ROUNDS
# times; a last clean run stores and exports the rest. Reports the ring traces written, lost
# and stored twice, and the stored traces that never reached the receiver (with what arrived
# twice). The receiver (Python) counts a trace once it has answered 200 for its request.
# Usage: bench/otlp_crash.sh [build-dir] [rounds] [traces/s per writer, 2 writers]
set -euo pipefail
build=${1:-build}
rounds=${2:-15}
rate=${3:-300}
bin=$build/vembra-collector
sim=$build/tools/vembra-sim
for f in "$bin" "$sim"; do [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }; done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }
command -v python3 >/dev/null || { echo "needs python3" >&2; exit 1; }

work=$(mktemp -d /dev/shm/vembra-otlp-crash-XXXXXX)
cleanup() {
  [ -n "${daemon:-}" ] && kill -9 "$daemon" 2>/dev/null || true
  [ -n "${writer:-}" ] && kill "$writer" 2>/dev/null || true
  [ -n "${receiver:-}" ] && kill "$receiver" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/receiver.py" <<'EOF'
import gzip, http.server, json, sys
out = open(sys.argv[2], "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Encoding") == "gzip": body = gzip.decompress(body)
        ids = [a["value"]["stringValue"] for rs in json.loads(body)["resourceSpans"]
               for ss in rs["scopeSpans"] for s in ss["spans"] if s["kind"] == 2
               for a in s["attributes"] if a["key"] == "vembra.trace_id"]
        try:
            self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers()
            self.wfile.write(b"{}"); self.wfile.flush()
        except OSError:
            return  # the sender was killed: not answered, not counted
        out.write("".join(i + "\n" for i in ids))
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 "$work/receiver.py" "$port" "$work/received" &
receiver=$!
touch "$work/received"

db=$work/traces.db
ring=$work/ring
"$sim" -ring "$ring" -create -capacity $((256 << 20)) -writers 0 >/dev/null
cat >"$work/collector.toml" <<EOF
[input]
shm_path = "$ring"
jsonl_path = "$work/none.jsonl"
control_path = ""
[storage]
db_path = "$db"
[collector]
mode = "ring"
poll_interval_ms = 10
flush_interval_s = 1
[logging]
quiet = true
[otlp]
endpoint = "http://127.0.0.1:$port/v1/traces"
protocol = "http/json"
EOF

distinct() { sqlite3 "$db" "SELECT COUNT(DISTINCT vembra_id) FROM traces" 2>/dev/null || echo 0; }
rows() { sqlite3 "$db" "SELECT COUNT(*) FROM traces" 2>/dev/null || echo 0; }
missing() {
  sqlite3 "$db" "SELECT DISTINCT vembra_id FROM traces" | sort -u >"$work/stored.ids"
  sort -u "$work/received" >"$work/received.ids"
  comm -23 "$work/stored.ids" "$work/received.ids" | wc -l
}
pause() { awk -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.3 + r / 32767 * 1.7 }'; }

"$sim" -ring "$ring" -payload trace -writers 2 -rate "$rate" -count 0 \
  -duration "$((rounds * 14 / 10 + 1))s" -seed 11 >"$work/sim.out" &
writer=$!
for ((i = 0; i < rounds; i++)); do
  "$bin" serve -c "$work/collector.toml" -addr 127.0.0.1:0 2>>"$work/serve.log" &
  daemon=$!
  sleep "$(pause)"
  kill -9 "$daemon"; wait "$daemon" 2>/dev/null || true; daemon=
done
wait "$writer"; writer=
written=$(sed -n 's/.* \([0-9]*\) committed.*/\1/p' "$work/sim.out")
"$bin" serve -c "$work/collector.toml" -addr 127.0.0.1:0 2>>"$work/serve.log" &
daemon=$!
end=$((SECONDS + 180))
while ((SECONDS < end)) && (($(distinct) < written)); do sleep 1; done
end=$((SECONDS + 60))
while ((SECONDS < end)) && (($(missing) > 0)); do sleep 2; done
kill -TERM "$daemon"; wait "$daemon" || true; daemon=
d=$(distinct); r=$(rows); m=$(missing)
recv=$(wc -l <"$work/received"); urecv=$(wc -l <"$work/received.ids")
printf 'ring: %d written, %d kills, %d lost, %d stored twice\n' "$written" "$rounds" "$((written - d))" "$((r - d))"
printf 'otlp: %d stored, %d missing at the receiver, %d received twice\n' "$d" "$m" "$((recv - urecv))"
# What the last run counted instead of sending (the killed runs' counters die with them).
printf 'last run: %s\n' "$(grep -o 'otlp: [0-9]* traces.*exported.*' "$work/serve.log" | tail -1)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
