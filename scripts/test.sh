#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what it needs, builds,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything the suite drives, the MinGW-w64 cross compiler and Wine of the
# Windows suite included (as root, or through sudo).
bash scripts/install_deps.sh windows
# The benchmarks are built too (not run: scripts/bench.sh does), so that a
# change that breaks their build shows here.
bash scripts/build.sh -DVR_BUILD_TESTS=ON -DVR_BUILD_BENCH=ON
for b in repair_bench check_bench engine_microbench; do
  [ -x "build/bench/$b" ] || { echo "error: the benchmark $b was not built" >&2; exit 1; }
done
# The recordings of phones and cameras the rebuild is tested on, from their
# packages (a fetch that fails fails the suite).
bash scripts/fetch_recordings.sh
jobs=$(nproc 2>/dev/null || echo 2)
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
# The Debian package: built from build/, installed on this machine, used from
# its installed paths and removed again; "skipped: ..." without root or sudo.
bash scripts/package.sh
bash scripts/test_package.sh
# The Windows build under Wine.
bash scripts/test_windows.sh build-windows
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# worker tests under ThreadSanitizer.
bash scripts/test_sanitizers.sh all
# Replays the fuzz corpus and fuzzes for a minute; "skipped: ..." without
# clang's fuzzer runtime.
bash scripts/fuzz.sh 60
