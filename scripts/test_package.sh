#!/usr/bin/env bash
# Installs the Debian package that scripts/package.sh built on this machine
# and uses it as a user would, from its installed paths:
#
#   scripts/test_package.sh [PACKAGE.deb]    (default: the one in build/packages/)
#
# Checks that dpkg-shlibdeps named the programs' libraries, that the package
# holds exactly the programs, the desktop entry, the icons, the metainfo and
# the manual page, that the installed entry and metainfo validate, that the
# installed video_repair_cli repairs a damaged sample from tests/data, and
# that it checks the copy for playback with its module, that it rebuilds a
# lost index with AAC audio through the AAC decoder's module, that neither
# program needs FFmpeg's libraries itself, and that the installed desktop
# program starts (offscreen, with that file) and ends cleanly. Needs root or sudo; without either it prints "skipped: ...".
# A package that was not installed before is removed again at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:-$(ls "$root"/build/packages/*.deb 2>/dev/null | head -n 1)}
if [[ ! -f $deb ]]; then
    echo "test_package.sh: no package '$deb'; build it with scripts/package.sh" >&2
    exit 1
fi
deb=$(realpath "$deb")
name=$(dpkg-deb -f "$deb" Package)
id=com.quorvel.VideoRepair

if [[ $(id -u) == 0 ]]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "skipped: installing $name needs root or sudo"
    exit 0
fi

status=0
fail() { echo "FAILED: $*" >&2; status=1; }

echo "== The package's dependencies, from the built programs"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for wanted in libc6 libstdc++6 libqt6core6 libqt6widgets6 qt6-qpa-plugins; do
    [[ ", $depends," == *", $wanted "* || ", $depends," == *", $wanted,"* ]] || fail "Depends lacks $wanted"
done
# The playback check's module and the AAC decoder's bring FFmpeg's libraries.
for wanted in libavformat libavcodec; do
    [[ ", $depends" == *", $wanted"[0-9]* ]] || fail "Depends lacks $wanted"
done

work=$(mktemp -d)
was_installed=0
dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' && was_installed=1
# shellcheck disable=SC2317  # run by the trap
clean_up() {
    rm -rf "$work"
    if ((was_installed == 0)); then
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$name" >/dev/null || true
    fi
}
trap clean_up EXIT

echo "== Installing $(basename "$deb")"
# --reinstall: an installed package of the same version is replaced too, so
# the files checked are this build's. The lock timeout waits for another
# apt-get instead of failing.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }

echo "== The installed files"
expected=(/usr/bin/video_repair_app /usr/bin/video_repair_cli
          "/usr/share/applications/$id.desktop"
          "/usr/share/icons/hicolor/scalable/apps/$id.svg"
          "/usr/share/metainfo/$id.metainfo.xml"
          /usr/share/man/man1/video_repair_cli.1.gz
          /usr/lib/quorvel-video-repair/video_repair_check.so
          /usr/lib/quorvel-video-repair/video_repair_decoders.so)
for size in 16 22 24 32 48 64 128 256 512; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
listed=$(dpkg -L "$name" | while read -r path; do [[ -d $path ]] || echo "$path"; done | sort)
diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$listed") >"$work/files.diff" ||
    fail "the package's files differ from the expected list (< missing, > unexpected): $(cat "$work/files.diff")"
echo "$(wc -l <<<"$listed") files"
[[ $(command -v video_repair_cli) == /usr/bin/video_repair_cli ]] || fail "video_repair_cli is not found on PATH"

if ! report=$(desktop-file-validate "/usr/share/applications/$id.desktop" 2>&1) || [[ -n $report ]]; then
    fail "the installed desktop entry does not validate: $report"
fi
report=$(appstreamcli validate --no-net --strict "/usr/share/metainfo/$id.metainfo.xml" 2>&1) ||
    fail "the installed metainfo does not validate: $report"

echo "== The installed video_repair_cli on a damaged sample"
# moov_at_end.mp4 with its moov box's size field broken (the box is at byte
# 190,734): the repair rewrites that field, and the copy is the sample again.
sample=$root/tests/data/moov_at_end.mp4
damaged="$work/damaged clip.mp4"
cp "$sample" "$damaged"
printf '\x7f\xff\xff\xf0' | dd of="$damaged" bs=1 seek=190734 conv=notrunc status=none
(cd "$work" && env -i PATH=/usr/bin:/bin /usr/bin/video_repair_cli "damaged clip.mp4" repaired.mp4 >cli.log 2>&1) ||
    fail "video_repair_cli failed: $(cat "$work/cli.log")"
cat "$work/cli.log"
cmp -s "$sample" "$work/repaired.mp4" || fail "the repaired copy is not the undamaged sample"
grep -q "^The repaired copy plays: " "$work/cli.log" || fail "video_repair_cli did not check the copy for playback"

echo "== The installed video_repair_cli rebuilding a lost index with AAC audio"
# A recording from the test data cut short inside its media data, its index
# (at the end) lost: the AAC decoder's module splits its audio.
pairs=$root/tests/data/reference_pairs
victim=$pairs/h264_high_aac_stereo_victim.mp4
head -c $(($(stat -c %s "$victim") * 9 / 10)) "$victim" >"$work/cut.mp4"
cp "$pairs/h264_high_aac_stereo_reference.mp4" "$work/good.mp4"
(cd "$work" && env -i PATH=/usr/bin:/bin /usr/bin/video_repair_cli --json --reference good.mp4 cut.mp4 rebuilt.mp4 \
    >rebuild.json 2>rebuild.err) || fail "the rebuild failed: $(cat "$work/rebuild.json" "$work/rebuild.err")"
cat "$work/rebuild.json"
grep -Eq '"audio_frames": *[1-9]' "$work/rebuild.json" || fail "the rebuild recovered no AAC frames"
grep -q '"verdict": *"plays"' "$work/rebuild.json" || fail "the rebuilt copy was not checked as playing"

echo "== The installed programs need none of FFmpeg's libraries themselves"
for program in /usr/bin/video_repair_cli /usr/bin/video_repair_app; do
    if readelf -d "$program" | grep -E 'NEEDED.*\[(libavcodec|libavformat|libavutil)\.' >"$work/needed"; then
        fail "$program needs FFmpeg's libraries: $(cat "$work/needed")"
    fi
done

echo "== The installed desktop program, offscreen, opening that file"
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen VR_APP_QUIT_AFTER_MS=1000 \
    timeout 60 /usr/bin/video_repair_app "$damaged" >"$work/app.log" 2>&1 ||
    fail "video_repair_app did not start and end cleanly (status $?): $(cat "$work/app.log")"

if ((status == 0)); then echo "package test: passed"; else echo "package test: FAILED"; fi
exit $status
