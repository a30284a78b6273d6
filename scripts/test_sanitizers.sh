#!/usr/bin/env bash
# The test suite under the sanitizers, each in a build folder of its own:
#   build-asan/  every test, under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the desktop program's worker tests (ctest label "worker"),
#                under ThreadSanitizer
#
#   scripts/test_sanitizers.sh [asan|tsan|all]     (default all)
#
# Any sanitizer report fails the test it occurs in. Needs the packages of
# scripts/install_deps.sh test (the main test command installs them first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
which=${1:-all}
jobs=${VR_JOBS:-$(nproc 2>/dev/null || echo 2)}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# configure FOLDER FLAGS [extra cmake options...]
configure() {
    local folder=$1 flags=$2
    shift 2
    cmake -S "$root" -B "$folder" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_TESTS=ON -DVR_WARNINGS_AS_ERRORS=ON \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
        "$@" >/dev/null
}

run_asan() {
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the whole test suite (build-asan)"
    configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    cmake --build build-asan -j "$jobs"
    # A leak fails its test; lsan.supp is where a system library's own would be named.
    # intercept_tls_get_addr=0: the runtime's record of the thread-local
    # storage of libraries loaded while the program runs (the check's and the
    # AAC decoder's modules bring FFmpeg's) can be wrong with this glibc, and
    # the leak check at exit then crashes now and then ("Tracer caught signal
    # 11"); the project's own thread-local storage is in the programs, not there.
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0"
    export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    (cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 1800)
}

run_tsan() {
    echo "== ThreadSanitizer: the desktop program's worker tests (build-tsan)"
    if [ ! -f app/CMakeLists.txt ]; then
        echo "skipped: the desktop program is not part of this tree yet"
        return 0
    fi
    configure build-tsan "-fsanitize=thread -fno-omit-frame-pointer" -DVR_BUILD_APP=ON
    # Debian's Qt is not instrumented: its own locks and the calls it makes
    # into libc are invisible to ThreadSanitizer, so only accesses from the
    # project's code (and Qt's inline headers) are judged.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/sanitizers/tsan.supp"
    # Only the programs of the worker tests are built.
    local targets
    targets=$(cd build-tsan && ctest -N -V -L worker 2>&1 |
        sed -n -e 's|.*Test command: \([^ ]*\).*|\1|p' -e 's|^Could not find executable \([^ ]*\)$|\1|p' |
        xargs -r -n1 basename | sort -u)
    # Programs whose tests are listed only once they are built (GoogleTest's
    # discovery) and that hold worker tests: the rebuild's threaded scan ...
    if [ -f tests/recordings/CMakeLists.txt ] && grep -q "LABELS worker" tests/recordings/CMakeLists.txt; then
        targets="$targets index_rebuild_tests"
    fi
    # ... and the rebuild's copy beside its scan.
    if grep -q "LABELS worker" tests/engine/CMakeLists.txt; then
        targets="$targets engine_tests"
    fi
    if [ -z "$targets" ]; then
        echo "skipped: no test is labelled 'worker'"
        return 0
    fi
    # shellcheck disable=SC2086
    cmake --build build-tsan -j "$jobs" --target $targets
    (cd build-tsan && ctest --output-on-failure -j "$jobs" -L worker --timeout 1800)
}

case "$which" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    all) run_asan && run_tsan ;;
    *) echo "usage: $0 [asan|tsan|all]" >&2; exit 64 ;;
esac
