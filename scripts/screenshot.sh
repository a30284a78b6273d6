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
#   success         the same file repaired in ransomware mode
#   replace_prompt  a second repair whose destination already holds a file
#   about           the About dialog
#
#   scripts/screenshot.sh [PATH_TO_video_repair_app]
#
# Needs xvfb, xauth, xdotool, imagemagick (import) and openbox
# (scripts/install_deps.sh screenshots). The program defaults to
# build/app/video_repair_app.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/app/video_repair_app}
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

# A long recording (1 GiB, sparse): the progress bar moves and Cancel is on.
long=$work/long_recording.mp4
{
  printf '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00'
  printf '\x00\x00\x00\x08moov'
  printf '\x40\x00\x00\x08mdat'
} > "$long"
truncate -s $((32 + 1073741824)) "$long"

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
shoot success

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
