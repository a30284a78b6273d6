#!/usr/bin/env bash
# Builds the Debian package of both programs with CPack:
#
#   scripts/package.sh [BUILD_FOLDER]        (default: build)
#
# Configures and builds BUILD_FOLDER as scripts/build.sh does, then runs
# `cpack -G DEB` there; dpkg-shlibdeps finds the package's dependencies in
# the built programs. The package lands in BUILD_FOLDER/packages/, and its
# path is the last line printed. Install it with
#   apt-get install ./build/packages/quorvel-video-repair_VERSION_amd64.deb
# as root (or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/install_deps.sh package
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVR_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$build/packages"
if ! (cd "$build" && cpack -G DEB -B packages >packages.log 2>&1); then
    cat "$build/packages.log" >&2
    exit 1
fi
realpath "$build"/packages/*.deb
