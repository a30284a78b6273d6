#!/usr/bin/env bash
# The engine's benchmark. Builds a Release tree with the benchmarks into
# build-bench/ and runs repair_bench, which generates its own inputs in a
# temporary folder, measures every figure against a baseline measured in the
# same run and prints medians and ratios:
#
#   scripts/bench.sh [--runs N] [--only clean|search|hostile|rebuild|check] [--shape NAME] [--work-dir DIR]
#                    [--rebuild-mib N]
#                    [--micro]
#
#   1. a clean 1 GiB file through video_repair_cli against cp and an
#      in-kernel copy loop, each with and without an fsync of the copy;
#   2. the chain search over 64 MiB of random bytes against plain 1 MiB reads;
#   3. hostile leading regions (64 MiB in ransomware mode, 8 MiB in normal
#      mode) against random regions of the same size;
#   4. the peak resident memory of every video_repair_cli run;
#   5. rebuilding the lost index of a 4 GiB recording (H.264 + AAC, and video
#      only: a real recording's media repeated, no moov) with --reference
#      against cat to /dev/null and cp of the same file, and the rebuild's
#      peak memory against 64 MiB + 32 bytes per sample (--rebuild-mib N: an
#      input of N MiB);
#   6. (check_bench) the playback check of a repaired 1 GiB recording, which
#      ffmpeg builds, against the repair's own time.
#
# --work-dir is where the temporary folder goes (default: build-bench/, on
# the project's own file system); it needs about 9 GiB free for a moment
# (the 4 GiB input and its rebuilt copy).
# --micro also runs engine_microbench (Google Benchmark): the search's inner
# loops in memory. A full run takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_BENCH=ON -DVR_BUILD_TESTS=OFF -DVR_BUILD_APP=OFF \
  -DVR_WARNINGS_AS_ERRORS=ON >/dev/null
if ! cmake --build build-bench -j "$jobs" --target repair_bench video_repair_cli engine_microbench check_bench \
  >build-bench/build.log 2>&1; then
  cat build-bench/build.log >&2
  exit 1
fi

micro=0
only=""
args=()
check_args=()
previous=""
for a in "$@"; do
  if [ "$a" = --micro ]; then micro=1; else args+=("$a"); fi
  [ "$previous" = --only ] && only=$a
  # check_bench takes the options that concern it.
  case "$previous" in --runs|--work-dir) check_args+=("$previous" "$a") ;; esac
  previous=$a
done
if [ "$only" != check ]; then
  build-bench/bench/repair_bench --cli build-bench/cli/video_repair_cli --work-dir build-bench "${args[@]}"
fi
if [ -z "$only" ] || [ "$only" = check ]; then
  build-bench/bench/check_bench --cli build-bench/cli/video_repair_cli --work-dir build-bench "${check_args[@]}"
fi
if [ "$micro" = 1 ]; then
  build-bench/bench/engine_microbench
fi
