#!/usr/bin/env bash
# Starts the real desktop program on a virtual X server (Xvfb) with a window
# manager (openbox), drives it with the keyboard as a person would, and saves
# what it shows as PNG files in docs/screenshots/, once at normal scale and
# once at twice the scale (QT_SCALE_FACTOR=2):
#
#   idle            the window as it opens
#   running         a long repair in progress
#   failure         a file whose damage reaches past the normal search, with
#                   the offer to try ransomware mode
#   success         a real recording with a damaged start, repaired, with
#                   the playback check's line
#   replace_prompt  a second repair whose destination already holds a file
#   about           the About dialog
#   index_lost      a recording whose index was never written, with the offer
#                   to rebuild it from a healthy recording
#   rebuilt         the same recording rebuilt
#   queue           a folder of four files from the command line, repaired
#                   one after another
#
#   scripts/screenshot.sh [PATH_TO_video_repair_app]
#
# Needs xvfb, xauth, xdotool, imagemagick (import) and openbox
# (scripts/install_deps.sh screenshots). The program defaults to
# build/app/video_repair_app.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath -m "${1:-$root/build/app/video_repair_app}")
shots=$root/docs/screenshots

for tool in xvfb-run xdotool import openbox; do
  if ! command -v "$tool" > /dev/null; then
    echo "screenshot.sh: '$tool' is missing; install it with:" >&2
    echo "  bash scripts/install_deps.sh screenshots" >&2
    exit 1
  fi
done
if [[ ! -x $program ]]; then
  echo "screenshot.sh: no program at $program; build it first" >&2
  exit 1
fi
mkdir -p "$shots"

if [[ -z ${SCREENSHOT_INSIDE_XVFB:-} ]]; then
  # 1x on a 1024 x 768 screen; 2x on 1920 x 1200, which gives the program
  # 960 x 600 logical pixels: less than the 700 x 700 it asks for.
  env SCREENSHOT_INSIDE_XVFB=1 SCREENSHOT_SCALE=1 \
    xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$program"
  env SCREENSHOT_INSIDE_XVFB=1 SCREENSHOT_SCALE=2 \
    xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$program"
  exit 0
fi

# --- on the virtual display from here on ------------------------------------
scale=$SCREENSHOT_SCALE
suffix=$([[ $scale == 1 ]] && echo "" || echo "@${scale}x")
work=$(mktemp -d)
openbox > /dev/null 2>&1 &
wm_pid=$!
app_pid=
trap 'kill $app_pid $wm_pid 2> /dev/null || true; rm -rf "$work"' EXIT
sleep 1

shoot() {  # name [window id [seconds to wait first]]
  sleep "${3:-1}"
  import -frame -window "${2:-$window}" "$shots/$1$suffix.png"
}

# The whole screen, so that a dialog over the window shows too.
shoot_screen() {  # name
  sleep 1
  import -window root "$shots/$1$suffix.png"
}

# A recording whose first 9 MiB were overwritten (zeros here), followed by an
# intact ftyp, moov and mdat: beyond the normal search's 8 MiB reach.
deep=$work/holiday_clip.mp4
{
  head -c $((9 * 1024 * 1024)) /dev/zero
  printf '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00'
  printf '\x00\x00\x00\x08moov'
  printf '\x00\x00\x00\x18mdat'
  head -c 16 /dev/zero
} > "$deep"

# A long recording (3 GiB of real bytes: the engine copies a hole at once),
# long enough that it is still running when Esc cancels it: the progress bar
# moves and Cancel is on.
long=$work/long_recording.mp4
{
  printf '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00'
  printf '\x00\x00\x00\x08moov'
  printf '\xc0\x00\x00\x08mdat'
  head -c 3221225472 /dev/zero
} > "$long"

# A real recording (the repository's sample) whose first 32 bytes, its ftyp,
# were overwritten.
samples=$root/tests/data
clip=$work/beach_walk.mp4
cp "$samples/moov_at_end.mp4" "$clip"
printf 'overwritten by a bad copy.......' | dd of="$clip" conv=notrunc status=none

# A recording whose index was never written (the victim of a sample pair cut
# where its moov starts), and a healthy clip from the same camera.
unfinished=$work/unfinished_recording.mp4
victim=$samples/reference_pairs/h264_baseline_aac_mono_victim.mp4
moov_at=$(grep -obUa moov "$victim" | tail -1 | cut -d: -f1)
head -c $((moov_at - 4)) "$victim" > "$unfinished"
healthy=$work/healthy_clip.mp4
cp "$samples/reference_pairs/h264_baseline_aac_mono_reference.mp4" "$healthy"

cd "$work"
QT_SCALE_FACTOR=$scale "$program" &
app_pid=$!
window=$(xdotool search --sync --onlyvisible --name '^Quorvel Video Repair  \(')
xdotool windowactivate --sync "$window" 2> /dev/null || true
shoot idle

# The window opens with the cursor in the input field; the output field
# follows the input, and Enter starts the repair.
xdotool type --delay 5 "$long"
xdotool key Return
shoot running "$window" 0.4
xdotool key Escape
sleep 2

# After a run the keyboard focus rests on Repair; five steps back is the
# input field.
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab ctrl+a
xdotool type --delay 5 "$deep"
xdotool key Return
sleep 3
shoot failure

# The next control after Repair is the offer to try ransomware mode.
xdotool key Tab space
for _ in $(seq 100); do
  [[ -e $work/holiday_clip_repaired.mp4 ]] && break
  sleep 0.1
done
sleep 1

# Repair again: the copy from before is at the destination.
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab ctrl+a
xdotool type --delay 5 "$deep"
xdotool key Return
xdotool search --sync --onlyvisible --name '^File already exists$' > /dev/null
shoot_screen replace_prompt
xdotool key Escape
sleep 1

# About sits at the right end of the header row.
read -r width < <(xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')
xdotool mousemove --window "$window" $((width - 40 * scale)) $((22 * scale)) click 1
about=$(xdotool search --sync --onlyvisible --name '^About Quorvel Video Repair$')
shoot about "$about"
xdotool key Escape
sleep 1

# The program again with the files given on its command line, as a file
# manager's "Open with" starts it; the cursor waits in the input field and
# Enter starts the repair.
restart() {  # files...
  kill "$app_pid"
  wait "$app_pid" 2> /dev/null || true
  sleep 1  # until its window is gone, so that the search finds the new one
  QT_SCALE_FACTOR=$scale "$program" "$@" &
  app_pid=$!
  window=$(xdotool search --sync --onlyvisible --name '^Quorvel Video Repair  \(')
  xdotool windowactivate --sync "$window" 2> /dev/null || true
  sleep 1
}

wait_for() {  # file
  for _ in $(seq 100); do
    [[ -e $1 ]] && break
    sleep 0.1
  done
}

restart "$clip"
xdotool key Return
wait_for "$work/beach_walk_repaired.mp4"
shoot success

# The recording without an index; after the run the cursor waits in the
# field for the healthy recording.
restart "$unfinished"
xdotool key Return
sleep 2
xdotool type --delay 5 "$healthy"
shoot index_lost
xdotool key Return
wait_for "$work/unfinished_recording_repaired.mp4"
shoot rebuilt

# A card's folder on the command line: its four videos become a queue (a
# damaged start, a lost index, an intact clip, a broken size field); Enter
# in the input field starts it.
mkdir -p "$work/card"
cp "$clip" "$work/card/clip_0001.mp4"
cp "$unfinished" "$work/card/clip_0002.mp4"
cp "$samples/quicktime.mov" "$work/card/clip_0003.mov"
cp "$samples/quicktime.mov" "$work/card/clip_0004.mov"
mdat_at=$(grep -obUa mdat "$work/card/clip_0004.mov" | head -1 | cut -d: -f1)
printf '\x7f\xff\xff\xf0' | dd of="$work/card/clip_0004.mov" bs=1 seek=$((mdat_at - 4)) conv=notrunc status=none
restart "$work/card"
xdotool key Return
wait_for "$work/card/clip_0004_repaired.mov"
shoot queue
