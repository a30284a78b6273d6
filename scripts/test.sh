#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what it needs, builds,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything the suite drives, the MinGW-w64 cross compiler and Wine of the
# Windows suite included (as root, or through sudo).
bash scripts/install_deps.sh windows
bash scripts/build.sh -DVR_BUILD_TESTS=ON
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
