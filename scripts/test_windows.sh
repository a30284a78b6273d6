#!/usr/bin/env bash
# Builds the engine, video_repair_cli and the tests for 64-bit Windows with
# MinGW-w64 and runs them under Wine:
#
#   scripts/test_windows.sh [BUILD_FOLDER]        (default: build-windows)
#
# 1. Cross-builds into BUILD_FOLDER (Windows .exe files, linked statically).
# 2. Runs the Windows test programs under Wine through CTest: the engine's
#    tests and the Windows-only ones (tests/windows).
# 3. Builds the command-line and recording tests for Linux into
#    BUILD_FOLDER/host and runs them against video_repair_cli.exe under Wine
#    (VR_CLI_COMMAND); the recordings are checked with Debian's ffmpeg.
# 4. Repairs a sparse file of more than 4 GiB, damaged past the 4 GiB mark,
#    with the Linux and the Windows program and compares notes and bytes.
#
# Needs Debian's g++-mingw-w64-x86-64-posix, wine64, wine and libgtest-dev
# besides the Linux build's packages (scripts/install_deps.sh windows). Without
# them it prints "skipped: ..." and exits 0, so the main test command can
# always call it. Run as root where mount namespaces are allowed, a tiny
# private file system stands in for a full disk; elsewhere that one test is
# skipped with a message.
#
# Environment: VR_JOBS (parallel jobs, default: all cores), VR_SKIP_LARGE=1
# (leave out step 4, which needs 10 GiB of free disk for a moment).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
jobs=${VR_JOBS:-$(nproc)}

skip() {
    echo "skipped: $*"
    exit 0
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    skip "no MinGW-w64 cross compiler (scripts/install_deps.sh windows installs it)"
command -v wine >/dev/null || skip "no Wine (scripts/install_deps.sh windows installs it)"
command -v cmake >/dev/null || skip "no cmake"
[[ -f /usr/src/googletest/CMakeLists.txt ]] || skip "no GoogleTest sources (scripts/install_deps.sh windows installs them)"

# A full volume for the disk-full tests: a 1 MiB tmpfs in a mount namespace
# of this script's own, so nothing outside ever sees it. Wine's server must
# start inside that namespace too, which is why the whole run moves there.
full_volume=$build/full_volume
if [[ -z ${VR_WINDOWS_NAMESPACE:-} && $(id -u) == 0 ]] && unshare -m true 2>/dev/null; then
    exec env VR_WINDOWS_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

mkdir -p "$build"
# Wine: its own prefix in the build folder, no console noise, no offers to
# download Mono or Gecko, and a UTF-8 locale so that names pass unchanged.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

full_disk=""
if [[ -n ${VR_WINDOWS_NAMESPACE:-} ]]; then
    mkdir -p "$full_volume"
    mount -t tmpfs -o size=1m vr_full_volume "$full_volume"
    full_disk=$full_volume
fi

echo "== Cross-building for Windows into $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_APP=OFF -DVR_BUILD_TESTS=ON -DVR_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$jobs"

echo "== Starting Wine (prefix $WINEPREFIX)"
# A server left over from an interrupted run would live in another namespace.
wineserver --kill >/dev/null 2>&1 || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
fi
# One server for the whole run, and Wine's own background programs started
# now: started by the first test program instead, they would hold its output
# open and CTest would wait for them until its time ran out.
wineserver --persistent
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
wineboot >/dev/null 2>&1

# The same repair of a sparse file of more than 4 GiB whose moov box, past
# the 4 GiB mark, has a broken size field: Linux and Windows must give the
# same notes and the same bytes, and the copy differs from the input only in
# that size field.
compare_large_repair() {
    local linux_cli=$1 dir=$2
    local gib=$((1024 * 1024 * 1024))
    local moov=$((4 * gib + 4096)) moov_len=4096 free_len=64
    local size=$((moov + moov_len + free_len))
    local available
    available=$(df --output=avail -B1 "$build" | tail -1)
    if ((available < 10 * gib)); then
        echo "skipped: the large-file comparison needs 10 GiB free in $build, $((available / gib)) GiB are"
        return 0
    fi
    rm -rf "$dir"
    mkdir -p "$dir/linux" "$dir/windows"
    local input=$dir/large.mp4
    put() { printf "$2" | dd of="$input" bs=64K seek="$1" oflag=seek_bytes conv=notrunc status=none; }
    be32() { printf '%08x' "$1" | sed 's/../\\x&/g'; }
    be64() { printf '%016x' "$1" | sed 's/../\\x&/g'; }
    truncate -s "$size" "$input"
    put 0 '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00'
    put 16 "\\x00\\x00\\x00\\x01mdat$(be64 $((moov - 16)))"
    put "$moov" '\x7f\xff\xff\xf0moov'
    put $((moov + moov_len)) "$(be32 "$free_len")free"

    (cd "$dir/linux" && "$linux_cli" --json --no-check ../large.mp4 repaired.mp4 >notes.json)
    (cd "$dir/windows" && wine "$build/cli/video_repair_cli.exe" --json --no-check ../large.mp4 repaired.mp4 >notes.json)
    local ok=1
    echo "Linux:   $(cat "$dir/linux/notes.json")"
    echo "Windows: $(cat "$dir/windows/notes.json")"
    cmp -s "$dir/linux/notes.json" "$dir/windows/notes.json" || { echo "FAILED: the notes differ"; ok=0; }
    grep -q "Box 'moov' at byte 4,294,971,392 had a broken size field -- corrected to 4,096 byte(s)." \
        "$dir/windows/notes.json" || { echo "FAILED: no correction of the moov box past 4 GiB"; ok=0; }
    cmp "$dir/linux/repaired.mp4" "$dir/windows/repaired.mp4" || { echo "FAILED: the copies differ"; ok=0; }
    # cmp -l counts from 1: the size field is at moov + 1 .. moov + 4.
    local differing expected
    differing=$(cmp -l "$input" "$dir/windows/repaired.mp4" | awk '{ print $1, $2, $3 }' || true)
    expected=$(printf '%s\n' "$((moov + 1)) 177 0" "$((moov + 2)) 377 0" "$((moov + 3)) 377 20" "$((moov + 4)) 360 0")
    echo "Bytes that differ from the input (offset from 1, old, new, octal):"
    echo "$differing"
    [[ $differing == "$expected" ]] ||
        { echo "FAILED: the Windows copy differs from the input elsewhere than in the moov size field"; ok=0; }
    rm -rf "$dir"
    ((ok)) && echo "same notes and bytes on Linux and Windows"
    ((ok))
}

status=0

echo "== Windows tests under Wine"
if [[ -n $full_disk ]]; then
    VR_FULL_DISK_FOLDER=$(winepath --windows "$full_disk")
    export VR_FULL_DISK_FOLDER
else
    echo "note: no full volume here (needs root and mount namespaces): the disk-full test is skipped"
fi
# The recording tests look for ffmpeg on the Windows PATH and would only skip
# themselves here; step 3 runs them against the Windows program instead.
# Under a heavy parallel load Wine now and then fails to start a test program
# at all (it ends within milliseconds, having printed nothing). Such tests run
# once more, one at a time; a test that really fails fails again.
if ! ctest --test-dir "$build" -j "$jobs" --output-on-failure -LE recordings; then
    echo "== Rerunning the failed Windows tests one at a time"
    ctest --test-dir "$build" --rerun-failed --output-on-failure || status=1
fi

echo "== Command-line and recording tests against video_repair_cli.exe under Wine"
host=$build/host
cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_APP=OFF -DVR_BUILD_TESTS=ON >/dev/null
cmake --build "$host" -j "$jobs" --target video_repair_cli cli_tests recording_tests
# The tests split the command on blanks: a build folder whose path has none.
export VR_CLI_COMMAND="wine $build/cli/video_repair_cli.exe"
"$host/tests/cli/cli_tests" || status=1
# Each of these starts the Windows program several times under Wine, which
# now and then fails to start it in the same way (exit 1, nothing printed):
# failed tests run once more, one at a time.
if ! ctest --test-dir "$host" -L recordings -j "$jobs" --output-on-failure; then
    echo "== Rerunning the failed recording tests one at a time"
    ctest --test-dir "$host" -L recordings --rerun-failed --output-on-failure || status=1
fi
unset VR_CLI_COMMAND

if [[ -z ${VR_SKIP_LARGE:-} ]]; then
    echo "== A file of more than 4 GiB, damaged past the 4 GiB mark: Linux and Windows"
    compare_large_repair "$host/cli/video_repair_cli" "$build/large" || status=1
fi

if [[ $status == 0 ]]; then echo "Windows tests: all passed"; else echo "Windows tests: FAILED"; fi
exit $status
