#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the release build's unit and
# integration tests, its Debian package's checks and install test, the same tests again under
# AddressSanitizer and UBSan, the unit and daemon integration tests under ThreadSanitizer, and a
# short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup-debian.sh
jobs=$(nproc)

# Four builds of the same sources: ccache keeps a rebuild after a small change short. Paths are
# taken relative to the checkout and the build directory is left out of the key, so clones in
# other directories share the cache (their debug info then names the first clone's paths).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Debug information is line tables only (-g1): the sanitizers' reports and perf still name file
# and line, and a heavy file compiles in two thirds of the CPU time that full -g takes.
relflags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
dbgflags=(-DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMBRA_WERROR=ON "${launcher[@]}" \
  "${relflags[@]}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The Debian package of the release build: lintian, the unit's verification and, as root, an
# install, upgrade and purge that leaves the machine as it was.
./scripts/package-test.sh build

# The Prometheus example shipped in contrib/: the scrape configuration and the alerting rules are
# valid, and the rules fire (and stay quiet) on the series of their unit tests.
(cd contrib/prometheus && promtool check config prometheus.yml &&
  promtool test rules vembra-collector.rules.test.yml)

# The sanitizer builds compile in unity batches (CMAKE_UNITY_BUILD): the heavy headers (GoogleTest,
# fmt, simdjson, the standard library) are parsed once for several files, which takes about a
# third off their cold build. The release build above stays one file at a time, as developers
# build.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined "${launcher[@]}" \
  "${dbgflags[@]}" -DVEMBRA_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
cmake --build build-asan -j "$jobs"
# Under the sanitizers the integration tests run one at a time, and the tests that kill the
# daemon at moments chosen by the clock, or time its stop, are left to the release stage above:
# slowed several times over, they would measure the machine, not the code.
timing_bound='KilledAndRestarted|SigkillUnderLoad|WithinASecond|WithinFiveSeconds'
# The write-ahead log's bound holds while reads end within the checkpoint's wait; slowed several
# times over, the readers of that test outlast it, so it too runs in the release stage only.
unit_timing_bound='WALBound'
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit -E "$unit_timing_bound"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j 1 -L integration -E "$timing_bound"

# ThreadSanitizer: the unit tests and the daemon's integration tests (the tasks, batching and
# shutdown are where threads meet). Optimised with debug info, so the run stays short.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread "${launcher[@]}" \
  "${relflags[@]}" -DVEMBRA_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
cmake --build build-tsan -j "$jobs" --target vembra_unit_tests daemon_integration_test
# g++ 12's ThreadSanitizer cannot place its shadow memory under the wider address randomisation
# of newer kernels (vm.mmap_rnd_bits above 28); setarch -R runs the tests without it.
# The fault guard (ring reader, control table) turns a SIGBUS from a shrunk mapping into an error
# by jumping out of the handler; ThreadSanitizer takes over signal delivery and does not run the
# handler at the fault, so the tests that cut a mapping under the reader, the control table or
# the daemon run in the other stages only.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit \
  -E "GuardedAccess|ChangedUnderneath|CutShortWhileMapped|$unit_timing_bound"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
  ctest --test-dir build-tsan --output-on-failure -j 1 -L daemon_integration \
  -E "$timing_bound|RingFaults"

# Fuzz targets: built with clang under ASan and UBSan, then each run for a few seconds from its
# seeds in fuzz/corpus/<name>/ as a smoke test (long runs: see fuzz/CMakeLists.txt).
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVEMBRA_FUZZ=ON "${launcher[@]}" \
  -DSANITIZE=address,undefined -DVEMBRA_BUILD_TESTS=OFF -DVEMBRA_BUILD_BENCH=OFF
mapfile -t fuzz_targets < <(sed -n 's/^\([A-Za-z0-9_][A-Za-z0-9_]*\).*/fuzz_\1/p' fuzz/targets.txt)
cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"
for target in "${fuzz_targets[@]}"; do
  name=${target#fuzz_}
  scratch=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  status=0
  "build-fuzz/fuzz/$target" -max_total_time=5 -print_final_stats=1 -artifact_prefix="$scratch/" \
    "$scratch" "${seeds[@]}" >"$scratch.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$scratch.log" >&2
    echo "$target failed; the input that broke it is in $scratch" >&2
    exit 1
  fi
  echo "$target: $(grep -E '^(Done|stat::(new_units_added|peak_rss_mb))' "$scratch.log" | tr '\n' ' ')"
  rm -f "$scratch.log"
  rm -rf "$scratch"
done
