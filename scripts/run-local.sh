#!/usr/bin/env bash
# Installs what is needed, builds the release binary and runs the collector on local paths
# inside the repository, so nothing outside it is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target vembra-collector

# Prints the sample traces shipped in testdata/ the way `tail` shows live ones.
exec build/vembra-collector tail -F=false -f testdata/sample.jsonl
