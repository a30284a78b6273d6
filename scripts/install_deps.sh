#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get itself; otherwise it prints the exact command and stops.
#   scripts/install_deps.sh [build|test|windows|screenshots|bench]
# "windows" adds the MinGW-w64 cross compiler and Wine for
# scripts/test_windows.sh; "screenshots" what scripts/screenshot.sh drives;
# "bench" Google Benchmark for scripts/bench.sh's micro-benchmarks and ffmpeg
# for the recording its playback-check benchmark builds.
set -euo pipefail

build_packages=(g++ cmake make pkg-config libcli11-dev nlohmann-json3-dev qt6-base-dev qt6-image-formats-plugins
                libavformat-dev libavcodec-dev libavutil-dev)
test_packages=(libgtest-dev ffmpeg clang libclang-rt-14-dev)
windows_packages=(g++-mingw-w64-x86-64-posix wine64 wine)
screenshot_packages=(xvfb xauth xdotool imagemagick)
bench_packages=(libbenchmark-dev ffmpeg)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  test) wanted+=("${test_packages[@]}") ;;
  windows) wanted+=("${test_packages[@]}" "${windows_packages[@]}") ;;
  screenshots) wanted+=("${screenshot_packages[@]}") ;;
  bench) wanted+=("${bench_packages[@]}") ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
