#!/usr/bin/env bash
# The programs load FFmpeg's libraries only for the work that needs them:
# the playback check of a copy and the splitting of AAC audio in a rebuild,
# each through its module. Neither program names FFmpeg's libraries in its
# dynamic section, a run without a check or a rebuild loads none of them,
# the work that needs them finds its module from the program, and a program
# without its modules says so and still does the rest.
#
#   ffmpeg_loads_only_for_its_work.sh CLI APP|"" SAMPLES_FOLDER WITH_FFMPEG(0|1)
set -euo pipefail
cli=$1 app=$2 samples=$3 with_ffmpeg=$4
status=0
fail() { echo "FAILED: $*" >&2; status=1; }
ffmpeg_libraries='libavcodec|libavformat|libavutil'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

programs=("$cli")
[[ -n $app ]] && programs+=("$app")
for program in "${programs[@]}"; do
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [[ -n $needed ]] || fail "readelf shows no libraries $(basename "$program") needs: is it a dynamic program?"
    if grep -E "^($ffmpeg_libraries)\." <<<"$needed" >/dev/null; then
        fail "$(basename "$program") needs FFmpeg's libraries: $(grep -E "^($ffmpeg_libraries)\." <<<"$needed" | tr '\n' ' ')"
    fi
done

# The libraries a run loaded, as the dynamic loader reports them.
loaded() { sed -n 's/.*calling init: .*\/\([^/]*\)$/\1/p' "$1" | sort -u; }
loads_ffmpeg() { loaded "$1" | grep -E "^($ffmpeg_libraries)\." >/dev/null; }

run() {  # LOG ARGS...: the program's run, the loader's report in LOG
    local log=$1
    shift
    LD_DEBUG=libs "$cli" "$@" >"$work/out" 2>"$log" || return $?
}

sample=$samples/moov_at_front.mp4
run "$work/no_check.log" --no-check "$sample" "$work/copy.mp4" || fail "video_repair_cli --no-check did not repair $sample"
loads_ffmpeg "$work/no_check.log" && fail "video_repair_cli --no-check loaded FFmpeg: $(loaded "$work/no_check.log" | tr '\n' ' ')"
run "$work/help.log" --help || fail "video_repair_cli --help failed"
loads_ffmpeg "$work/help.log" && fail "video_repair_cli --help loaded FFmpeg"

if [[ -n $app ]]; then
    QT_QPA_PLATFORM=offscreen VR_APP_QUIT_AFTER_MS=200 LD_DEBUG=libs timeout 60 "$app" >"$work/out" 2>"$work/app.log" ||
        fail "video_repair_app did not start and end cleanly"
    loads_ffmpeg "$work/app.log" && fail "video_repair_app loaded FFmpeg before any repair"
fi

if ((with_ffmpeg)); then
    # The check's module, found from the program, brings the demuxer.
    rm -f "$work/copy.mp4"
    run "$work/check.log" "$sample" "$work/copy.mp4" || fail "video_repair_cli did not repair $sample"
    grep -q "^The repaired copy plays: " "$work/out" || fail "video_repair_cli did not check its copy: $(cat "$work/out")"
    loaded "$work/check.log" | grep -q '^libavformat\.' || fail "the check ran without loading libavformat?"

    # The AAC decoder's module: the decoder alone, no demuxer.
    "$cli" --version | grep -q ', AAC audio' || fail "video_repair_cli --version: $("$cli" --version)"
    # The victim cut short inside its media data: its index (at the end) is lost.
    pairs=$samples/reference_pairs
    victim=$pairs/h264_high_aac_stereo_victim.mp4
    head -c $(($(stat -c %s "$victim") * 9 / 10)) "$victim" >"$work/victim.mp4"
    run "$work/rebuild.log" --no-check --json --reference "$pairs/h264_high_aac_stereo_reference.mp4" \
        "$work/victim.mp4" "$work/rebuilt.mp4" || fail "the rebuild failed: $(cat "$work/out")"
    grep -Eq '"audio_frames": *[1-9]' "$work/out" || fail "the rebuild recovered no AAC frames: $(cat "$work/out")"
    loaded "$work/rebuild.log" | grep -q '^libavcodec\.' || fail "the rebuild split AAC audio without loading libavcodec?"
    loaded "$work/rebuild.log" | grep -q '^libavformat\.' && fail "a rebuild without the check loaded the demuxer"

    # The program away from its modules says so, and the rebuild keeps the
    # video and leaves the AAC track out with a note that says why.
    mkdir "$work/bin"
    cp "$cli" "$work/bin/"
    alone=$work/bin/$(basename "$cli")
    "$alone" --version | grep -q "AAC audio tracks are left out (the AAC decoder's module could not be loaded)" ||
        fail "a program without its AAC module: $("$alone" --version)"
    "$alone" --no-check --json --reference "$pairs/h264_high_aac_stereo_reference.mp4" "$work/victim.mp4" \
        "$work/alone.mp4" >"$work/out" || fail "the rebuild without the AAC module failed: $(cat "$work/out")"
    grep -Eq '"video_frames": *[1-9]' "$work/out" || fail "the rebuild without the AAC module kept no video: $(cat "$work/out")"
    grep -Eq '"audio_frames": *0' "$work/out" || fail "the rebuild without the AAC module kept audio? $(cat "$work/out")"
    grep -q "this build can't split AAC audio (Could not load '" "$work/out" ||
        fail "no note says why the AAC track was left out: $(cat "$work/out")"
fi

((status == 0)) && echo "FFmpeg's libraries load only for a check or a rebuild's AAC audio"
exit $status
