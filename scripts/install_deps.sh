#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get itself, as another user through sudo; where there is no sudo it
# prints the exact command to run as root and stops.
#   scripts/install_deps.sh [build|test|windows|package|icons|screenshots|bench]
# "test" adds what the test suite drives (GoogleTest, ffmpeg, clang for the
# fuzzer, Google Benchmark for the benchmarks the suite builds, the
# validators of the desktop entry and the AppStream metainfo, groff for the
# manual page, dpkg-dev for the Debian package, xfsprogs for the copy that
# shares blocks on a loop-mounted XFS, exfatprogs, exfat-fuse, dosfstools and
# fusefat for the camera cards mounted through FUSE, strace for a report
# that fails once); "windows"
# adds to that the MinGW-w64 cross compiler and Wine for
# scripts/test_windows.sh; "package" what scripts/package.sh needs; "icons"
# rsvg-convert for scripts/render_icons.sh; "screenshots" what
# scripts/screenshot.sh drives; "bench" Google Benchmark for
# scripts/bench.sh's micro-benchmarks, ffmpeg for the recordings its
# rebuild and playback-check benchmarks build, and xfsprogs for its --xfs.
set -euo pipefail

build_packages=(g++ cmake make pkg-config libcli11-dev nlohmann-json3-dev qt6-base-dev qt6-image-formats-plugins
                libavformat-dev libavcodec-dev libavutil-dev)
# dpkg-shlibdeps (dpkg-dev) and file find the package's dependencies in the built programs.
package_packages=(dpkg-dev file)
test_packages=(libgtest-dev libbenchmark-dev ffmpeg clang libclang-rt-14-dev desktop-file-utils appstream groff-base
               xfsprogs exfatprogs exfat-fuse dosfstools fusefat strace "${package_packages[@]}")
windows_packages=(g++-mingw-w64-x86-64-posix wine64 wine)
icon_packages=(librsvg2-bin)
screenshot_packages=(xvfb xauth xdotool imagemagick openbox)
bench_packages=(libbenchmark-dev ffmpeg xfsprogs)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  windows) wanted=("${build_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}") ;;
  package) wanted=("${build_packages[@]}" "${package_packages[@]}") ;;
  icons) wanted=("${icon_packages[@]}") ;;
  screenshots) wanted=("${build_packages[@]}" "${screenshot_packages[@]}") ;;
  bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|test|windows|package|icons|screenshots|bench]" >&2; exit 64 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "Missing Debian packages. Install them as root (for example after 'su -') with:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
