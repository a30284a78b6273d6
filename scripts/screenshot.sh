#!/usr/bin/env bash
# Starts the real desktop program on a virtual X server (Xvfb) and saves what
# a person sees as PNG files in docs/screenshots/: the main window when it
# opens, during a long repair, after a repair, and the About dialog.
#
#   scripts/screenshot.sh [PATH_TO_video_repair_app]
#
# Needs xvfb, xauth, xdotool and imagemagick (import). The program defaults
# to build/app/video_repair_app.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/app/video_repair_app}
shots=$root/docs/screenshots

for tool in xvfb-run xdotool import; do
  if ! command -v "$tool" > /dev/null; then
    echo "screenshot.sh: '$tool' is missing; install it with:" >&2
    echo "  apt-get install -y xvfb xauth xdotool imagemagick" >&2
    exit 1
  fi
done
if [[ ! -x $program ]]; then
  echo "screenshot.sh: no program at $program; build it first" >&2
  exit 1
fi
mkdir -p "$shots"

if [[ -z ${SCREENSHOT_INSIDE_XVFB:-} ]]; then
  exec env SCREENSHOT_INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$program"
fi

# --- on the virtual display from here on ------------------------------------
work=$(mktemp -d)
trap 'kill "$app_pid" 2> /dev/null || true; rm -rf "$work"' EXIT

# A small recording whose first 16 bytes were overwritten with garbage, then
# its intact ftyp, moov and mdat.
clip=$work/holiday_clip.mp4
{
  printf '\x9c\x3f\xe2\x11\x80\x7a\x5d\x04\xc1\x2e\x77\x90\x13\xab\xcd\xef'
  printf '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00'
  printf '\x00\x00\x00\x08moov'
  printf '\x00\x00\x00\x18mdat'
  head -c 16 /dev/zero
} > "$clip"

"$program" &
app_pid=$!

window=$(xdotool search --sync --onlyvisible --name '^Quorvel Video Repair  \(')
sleep 1
import -window "$window" "$shots/main_window.png"

# Fields are found by their place in the 700 x 700 window: the input field
# sits in the first row below the explanation, the output field below it.
type_into() {  # x y text
  xdotool mousemove --window "$window" "$1" "$2" click --repeat 3 1
  xdotool type --delay 5 "$3"
}

# The repair is done once its copy has arrived at the destination.
wait_for_file() {
  for _ in $(seq 200); do
    [[ -e $1 ]] && { sleep 0.5; return 0; }
    sleep 0.1
  done
  echo "screenshot.sh: the repair did not finish" >&2
  return 1
}

# A long recording (1 GiB, sparse): the progress bar moves and Cancel is on;
# then Cancel stops it.
long=$work/long_recording.mp4
{
  printf '\x00\x00\x00\x10ftypisom\x00\x00\x00\x00'
  printf '\x00\x00\x00\x08moov'
  printf '\x40\x00\x00\x08mdat'
} > "$long"
truncate -s $((32 + 1073741824)) "$long"
type_into 300 "${INPUT_Y:-124}" "$long"
type_into 300 "${OUTPUT_Y:-156}" "$work/long_recording_repaired.mp4"
xdotool mousemove --window "$window" 350 "${REPAIR_Y:-214}" click 1
xdotool mousemove --window "$window" 350 600
sleep 1.5
import -window "$window" "$shots/main_window_repairing.png"
xdotool mousemove --window "$window" "${CANCEL_X:-648}" "${CANCEL_Y:-246}" click 1
xdotool mousemove --window "$window" 350 600
sleep 2

type_into 300 "${INPUT_Y:-124}" "$clip"
type_into 300 "${OUTPUT_Y:-156}" "$work/holiday_clip_repaired.mp4"
xdotool mousemove --window "$window" 350 "${REPAIR_Y:-214}" click 1
xdotool mousemove --window "$window" 350 600
wait_for_file "$work/holiday_clip_repaired.mp4"
import -window "$window" "$shots/main_window_after_repair.png"

xdotool mousemove --window "$window" "${ABOUT_X:-655}" "${ABOUT_Y:-25}" click 1
about=$(xdotool search --sync --onlyvisible --name '^About Quorvel Video Repair$')
sleep 1
import -window "$about" "$shots/about_dialog.png"
