#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what it needs, builds,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh test
bash scripts/build.sh -DVR_BUILD_TESTS=ON
jobs=$(nproc 2>/dev/null || echo 2)
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
# The Windows build under Wine; says "skipped: ..." unless the cross compiler
# and Wine are installed (scripts/install_deps.sh windows).
bash scripts/test_windows.sh build-windows
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# worker tests under ThreadSanitizer.
bash scripts/test_sanitizers.sh all
# Replays the fuzz corpus and fuzzes for a minute; "skipped: ..." without
# clang's fuzzer runtime.
bash scripts/fuzz.sh 60
