#!/usr/bin/env bash
# Installs what is needed, builds, and runs the collector service on local paths inside the
# repository (run/): the extension simulator writes realistic traces into a ring buffer at a
# steady rate, and `vembra-collector serve` reads them into run/traces.db and serves the
# dashboard and the API on 127.0.0.1:9191 (VEMBRA_ADDR changes it). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

addr=${VEMBRA_ADDR:-127.0.0.1:9191}

./scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target vembra-collector vembra-sim

mkdir -p run
ring=run/ring
build/tools/vembra-sim -ring "$ring" -create -capacity $((16 << 20)) -writers 0 >/dev/null
# Two PHP workers at 10 requests a second each, until stopped.
build/tools/vembra-sim -ring "$ring" -payload trace -writers 2 -rate 10 -count 0 >/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT

echo
echo "Dashboard:  http://$addr/"
echo "Collecting into run/traces.db; in another terminal try:"
echo "  build/vembra-collector top -addr $addr"
echo "  build/vembra-collector slow-queries -s run/traces.db -n 10"
echo
# No secret: the dashboard and the API answer without a token, on this machine only by default.
VEMBRA_JWT_SECRET= build/vembra-collector serve -mode ring -shm "$ring" -s run/traces.db -addr "$addr"
