#!/usr/bin/env bash
# What `cmake --install` lays out, installed into a staging folder and used
# from there: both programs, the desktop entry, every icon size, the
# AppStream metainfo and the manual page. The entry and the metainfo must
# pass desktop-file-validate and appstreamcli validate with no complaint, name
# files that were installed, and the manual page must describe every option
# the installed video_repair_cli offers.
#
#   check_install_tree.sh BUILD_FOLDER SOURCE_FOLDER STAGING_FOLDER
set -euo pipefail
build=$1 source=$2 stage=$3
id=com.quorvel.VideoRepair
icon_sizes=(16 22 24 32 48 64 128 256 512)
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

for tool in desktop-file-validate appstreamcli groff file; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/install_deps.sh test)" >&2; exit 1; }
done

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null

desktop=share/applications/$id.desktop
metainfo=share/metainfo/$id.metainfo.xml
manual=share/man/man1/video_repair_cli.1.gz
expected=(bin/video_repair_cli bin/video_repair_app "$desktop" "$metainfo" "$manual"
          "share/icons/hicolor/scalable/apps/$id.svg")
for size in "${icon_sizes[@]}"; do expected+=("share/icons/hicolor/${size}x${size}/apps/$id.png"); done
for f in "${expected[@]}"; do [[ -f $stage/$f ]] || fail "not installed: $f"; done
for f in bin/video_repair_cli bin/video_repair_app; do [[ -x $stage/$f ]] || fail "not executable: $f"; done
((status == 0)) || exit 1

# Each PNG has the size of the folder it is installed in.
for size in "${icon_sizes[@]}"; do
    png=$stage/share/icons/hicolor/${size}x${size}/apps/$id.png
    file -b "$png" | grep -q "^PNG image data, $size x $size," || fail "$png is not a $size x $size PNG: $(file -b "$png")"
done

# --- the desktop entry ----------------------------------------------------
report=$(desktop-file-validate "$stage/$desktop" 2>&1) || fail "desktop-file-validate rejects $desktop"
[[ -z $report ]] || fail "desktop-file-validate complains about $desktop: $report"
entry() { sed -n "s/^$1=//p" "$stage/$desktop"; }
exec_line=$(entry Exec)
[[ -x $stage/bin/${exec_line%% *} ]] || fail "Exec names '${exec_line%% *}', which is not an installed program"
[[ $exec_line == *' %F' ]] || fail "Exec does not pass the chosen files (%F): $exec_line"
[[ $(entry Icon) == "$id" ]] || fail "Icon is '$(entry Icon)', not the installed icon's name $id"
[[ ";$(entry Categories)" == *';AudioVideo;'* ]] || fail "Categories lacks AudioVideo: $(entry Categories)"
for type in video/mp4 video/quicktime video/x-m4v video/3gpp video/3gpp2; do
    [[ ";$(entry MimeType)" == *";$type;"* ]] || fail "MimeType lacks $type"
done

# --- the metainfo ---------------------------------------------------------
report=$(appstreamcli validate --no-net --strict "$stage/$metainfo" 2>&1) ||
    fail "appstreamcli rejects $metainfo: $report"
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$stage/$metainfo")
[[ $launchable == "$(basename "$desktop")" ]] || fail "the metainfo launches '$launchable', not $(basename "$desktop")"
while read -r binary; do
    [[ -x $stage/bin/$binary ]] || fail "the metainfo provides '$binary', which is not installed"
done < <(sed -n 's:.*<binary>\(.*\)</binary>.*:\1:p' "$stage/$metainfo")
# The screenshot it names is the one in docs/, at the size the metainfo gives.
image=$(grep -o '<image [^>]*>[^<]*</image>' "$stage/$metainfo")
shot=$(basename "$(sed 's:.*>\(.*\)</image>:\1:' <<<"$image")")
[[ -f $source/docs/screenshots/$shot ]] || fail "the metainfo's screenshot $shot is not in docs/screenshots/"
width=$(sed -n 's/.*width="\([0-9]*\)".*/\1/p' <<<"$image")
height=$(sed -n 's/.*height="\([0-9]*\)".*/\1/p' <<<"$image")
file -b "$source/docs/screenshots/$shot" | grep -q "^PNG image data, $width x $height," ||
    fail "docs/screenshots/$shot is not $width x $height as the metainfo says: $(file -b "$source/docs/screenshots/$shot")"

# --- the manual page ------------------------------------------------------
page=$(zcat "$stage/$manual")
warnings=$(groff -man -ww -z <<<"$page" 2>&1) || true
[[ -z $warnings ]] || fail "groff warns about the manual page: $warnings"
help=$("$stage/bin/video_repair_cli" --help)
plain_page=${page//\\-/-}
for option in $(grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$plain_page" || fail "the manual page does not describe $option"
done

# --- the installed programs run -------------------------------------------
work=$stage/run
mkdir -p "$work"
"$stage/bin/video_repair_cli" "$source/tests/data/moov_at_front.mp4" "$work/repaired.mp4" >"$work/cli.log" ||
    fail "the installed video_repair_cli did not repair tests/data/moov_at_front.mp4: $(cat "$work/cli.log")"
cmp -s "$source/tests/data/moov_at_front.mp4" "$work/repaired.mp4" || fail "the installed cli's copy of a clean file differs"
# The playback check's module and the AAC decoder's, found from the
# installed program.
if ! "$stage/bin/video_repair_cli" --version | grep -q "without FFmpeg"; then
    grep -q "^The repaired copy plays: " "$work/cli.log" ||
        fail "the installed video_repair_cli did not check its copy: $(cat "$work/cli.log")"
    "$stage/bin/video_repair_cli" --version | grep -q ", AAC audio" ||
        fail "the installed video_repair_cli cannot split AAC audio: $("$stage/bin/video_repair_cli" --version)"
fi
QT_QPA_PLATFORM=offscreen VR_APP_QUIT_AFTER_MS=300 timeout 60 "$stage/bin/video_repair_app" \
    "$source/tests/data/moov_at_front.mp4" >"$work/app.log" 2>&1 ||
    fail "the installed video_repair_app did not start and end cleanly: $(cat "$work/app.log")"

((status == 0)) && echo "install tree: ${#expected[@]} files in place, entry and metainfo valid, programs run"
exit $status
