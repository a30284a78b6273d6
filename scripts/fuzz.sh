#!/usr/bin/env bash
# Builds the libFuzzer target, replays every committed regression input and
# the seed corpus through it, then fuzzes for a short fixed time.
#
#   scripts/fuzz.sh [SECONDS]     (default 60; FUZZ_BUILD_DIR to choose the build folder)
#
# Prints "skipped: ..." and succeeds when clang or its fuzzer runtime is
# missing. A failing input found here is saved in the build folder: fix the
# fault, then commit the input under fuzz/regressions/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "skipped: clang++ is not installed (apt-get install -y clang libclang-rt-14-dev)"
    exit 0
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
    echo "skipped: clang's fuzzer runtime is missing (apt-get install -y libclang-rt-14-dev)"
    exit 0
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVR_BUILD_FUZZ=ON -DVR_BUILD_APP=OFF -DVR_BUILD_TESTS=OFF -DVR_WARNINGS_AS_ERRORS=ON >/dev/null
fi
cmake --build "$build" --target fuzz_repair fuzz_rebuild -j "$(nproc)" >/dev/null
fuzzer="$build/fuzz/fuzz_repair"
work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every regression input whole, whatever its length.
mapfile -t regressions < <(find "$root/fuzz/regressions" -type f | sort)
if [ "${#regressions[@]}" -gt 0 ]; then
    "$fuzzer" -runs=1 "${regressions[@]}" 2>"$work/replay.log" || {
        cat "$work/replay.log"
        echo "FAILED: a committed regression input fails again"
        exit 1
    }
fi
echo "replayed ${#regressions[@]} regression input(s)"

# The seed corpus and the sample recordings (cut to the length limit) are
# run first, then new inputs for a fixed time. New inputs go to the scratch
# corpus only, never into the repository.
if ! "$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=4096 \
    -dict="$root/fuzz/repair.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "$root/fuzz/corpus" "$root/tests/data" >"$work/fuzz.log" 2>&1; then
    tail -n 60 "$work/fuzz.log"
    echo "FAILED: the fuzzer found a failing input: $(ls "$work/artifacts")"
    echo "(saved in $work/artifacts; fix the fault and commit the input under fuzz/regressions/)"
    exit 1
fi
grep -E "^stat::number_of_executed_units|^Done" "$work/fuzz.log" || true
echo "fuzzing passed: ${seconds}s without a failing input"

# The index rebuild's parsers, for a third of the time: its regressions,
# then the sample recordings and the seed corpus as damaged files.
rebuild_seconds=$(( seconds / 3 > 10 ? seconds / 3 : 10 ))
rebuild_fuzzer="$build/fuzz/fuzz_rebuild"
mkdir -p "$work/rebuild_corpus" "$work/rebuild_artifacts"
"$rebuild_fuzzer" -runs=1 "$root/fuzz/rebuild_regressions"/* 2>"$work/rebuild_replay.log" || {
    cat "$work/rebuild_replay.log"
    echo "FAILED: a committed rebuild regression input fails again"
    exit 1
}
if ! "$rebuild_fuzzer" -max_total_time="$rebuild_seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$work/rebuild_artifacts/" -print_final_stats=1 \
    "$work/rebuild_corpus" "$root/fuzz/rebuild_regressions" "$root/tests/data" "$root/fuzz/corpus" >"$work/rebuild_fuzz.log" 2>&1; then
    tail -n 60 "$work/rebuild_fuzz.log"
    echo "FAILED: the rebuild fuzzer found a failing input: $(ls "$work/rebuild_artifacts")"
    echo "(saved in $work/rebuild_artifacts; fix the fault and commit the input under fuzz/rebuild_regressions/)"
    exit 1
fi
grep -E "^stat::number_of_executed_units|^Done" "$work/rebuild_fuzz.log" || true
echo "rebuild fuzzing passed: ${rebuild_seconds}s without a failing input"
