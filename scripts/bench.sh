#!/usr/bin/env bash
# The engine's benchmark. Builds a Release tree with the benchmarks into
# build-bench/ and runs repair_bench, which generates its own inputs in a
# temporary folder, measures every figure against a baseline measured in the
# same run and prints medians and ratios:
#
#   scripts/bench.sh [--runs N] [--only clean|search|hostile|rebuild|check] [--shape NAME] [--work-dir DIR]
#                    [--rebuild-mib N] [--compare-cli PATH]
#                    [--micro] [--xfs]
#
#   1. a clean 1 GiB file through video_repair_cli against cp and an
#      in-kernel copy loop, each with and without an fsync of the copy
#      (--compare-cli PATH: and another build's video_repair_cli, such as
#      main's, interleaved with them);
#   2. the chain search over 64 MiB of random bytes against plain 1 MiB reads;
#   3. hostile leading regions (64 MiB in ransomware mode, 8 MiB in normal
#      mode) against random regions of the same size;
#   4. the peak resident memory of every video_repair_cli run;
#   5. rebuilding the lost index of a 4 GiB recording (--rebuild-mib N: an
#      input of N MiB; a recording's media repeated, no moov) with --reference
#      against cat to /dev/null and cp into the same folder, and the
#      rebuild's peak memory against 64 MiB + 32 bytes per sample: a 720p
#      H.264 + AAC recording like a camera's that ffmpeg makes (and the same
#      video without audio), then the test suite's tiny recordings (many
#      small samples); the camera's recording is also rebuilt choosing its
#      reference in a folder of 200 recordings (--reference FOLDER), against
#      the rebuild given the fitting one;
#   6. (check_bench) the playback check of a repaired 1 GiB recording, which
#      ffmpeg builds, against the repair's own time.
#
# --work-dir is where the temporary folder goes (default: build-bench/, on
# the project's own file system); it needs about 9 GiB free for a moment
# (the 4 GiB input and its rebuilt copy).
# --xfs runs only the rebuild, on an XFS file system that shares blocks
# (mkfs.xfs -m reflink=1) in a sparse image loop-mounted under build-bench/,
# where the rebuild's copy of the media data costs next to nothing; the image
# is unmounted and removed afterwards. It needs root and mkfs.xfs.
# --micro also runs engine_microbench (Google Benchmark): the search's inner
# loops in memory. A full run takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
# The rebuild part on a loop-mounted XFS with reflinks; says why not where it
# cannot be made.
xfs_image=build-bench/xfs.img
xfs_mount=build-bench/xfs
run_on_xfs() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: --xfs mounts a file system image, which needs root: not run" >&2
    exit 1
  fi
  if ! command -v mkfs.xfs >/dev/null 2>&1; then
    echo "error: --xfs needs mkfs.xfs (Debian package xfsprogs): not run" >&2
    exit 1
  fi
  # The input, one copy at a time beside it (shared blocks, but a copy that
  # cannot share them must fit), and room for the file system's own data.
  local image_mib=$((2 * rebuild_mib + 2048))
  if [ -e "$xfs_image" ] || mountpoint -q "$xfs_mount" 2>/dev/null; then
    echo "error: $xfs_image or $xfs_mount is left from an earlier run; unmount and remove it first" >&2
    exit 1
  fi
  trap 'umount "$xfs_mount" 2>/dev/null || umount -l "$xfs_mount" 2>/dev/null; rmdir "$xfs_mount" 2>/dev/null; rm -f "$xfs_image"' EXIT
  trap 'exit 130' INT TERM HUP
  truncate -s "${image_mib}M" "$xfs_image"
  mkfs.xfs -q -m reflink=1 "$xfs_image"
  mkdir -p "$xfs_mount"
  if ! mount -o loop "$xfs_image" "$xfs_mount"; then
    echo "error: could not loop-mount the XFS image (no loop devices here?): not run" >&2
    exit 1
  fi
  build-bench/bench/repair_bench --cli build-bench/cli/video_repair_cli "${args[@]}" --work-dir "$xfs_mount" \
    --only rebuild
}

micro=0
xfs=0
only=""
rebuild_mib=4096
work_dir_given=0
args=()
check_args=()
previous=""
for a in "$@"; do
  case "$a" in
    --micro) micro=1 ;;
    --xfs) xfs=1 ;;
    *) args+=("$a") ;;
  esac
  [ "$previous" = --only ] && only=$a
  [ "$previous" = --rebuild-mib ] && rebuild_mib=$a
  [ "$previous" = --work-dir ] && work_dir_given=1
  # check_bench takes the options that concern it.
  case "$previous" in --runs|--work-dir) check_args+=("$previous" "$a") ;; esac
  previous=$a
done
if [ "$xfs" = 1 ] && [ "$work_dir_given" = 1 ]; then
  echo "error: --xfs makes its own work folder; --work-dir cannot go with it" >&2
  exit 64
fi
if [ "$xfs" = 1 ] && [ -n "$only" ] && [ "$only" != rebuild ]; then
  echo "error: --xfs runs the rebuild part only, not --only $only" >&2
  exit 64
fi

bash scripts/install_deps.sh bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_BENCH=ON -DVR_BUILD_TESTS=OFF -DVR_BUILD_APP=OFF \
  -DVR_WARNINGS_AS_ERRORS=ON >/dev/null
if ! cmake --build build-bench -j "$jobs" --target repair_bench video_repair_cli engine_microbench check_bench \
  >build-bench/build.log 2>&1; then
  cat build-bench/build.log >&2
  exit 1
fi

if [ "$xfs" = 1 ]; then
  run_on_xfs
  exit 0
fi
if [ "$only" != check ]; then
  build-bench/bench/repair_bench --cli build-bench/cli/video_repair_cli --work-dir build-bench "${args[@]}"
fi
if [ -z "$only" ] || [ "$only" = check ]; then
  build-bench/bench/check_bench --cli build-bench/cli/video_repair_cli --work-dir build-bench "${check_args[@]}"
fi
if [ "$micro" = 1 ]; then
  build-bench/bench/engine_microbench
fi
