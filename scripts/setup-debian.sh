#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark the collector.
# Safe to run again: apt skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libsqlite3-dev sqlite3
  libboost1.81-dev
  prometheus wrk nghttp2-client
  libcurl4-openssl-dev
  tmux
  libsimdjson-dev
  libssl-dev
  zlib1g-dev libdeflate-dev
  libfmt-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  clang libclang-rt-14-dev
  chromium
  libsystemd-dev
  dpkg-dev lintian systemd adduser man-db curl
)

# Node.js and npm run the browser tests; a machine that already has a Node.js of its own keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of the browser tests and of the OTLP receiver test, pinned by their lock
# files; installed again only when what is there does not match them.
for npm_tests in browser otlp; do
  npm_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/$npm_tests"
  if ! (cd "$npm_dir" && npm ls --depth=0 >/dev/null 2>&1); then
    (cd "$npm_dir" && npm ci --no-audit --no-fund)
  fi
done
