#!/usr/bin/env bash
# Builds the program and runs it.
#   scripts/run.sh                  the desktop program
#   scripts/run.sh INPUT OUTPUT     the command-line program on one file
#                                   (any video_repair_cli option may come first)
# The Debian packages it needs are installed first: as root directly,
# otherwise through sudo; without sudo it prints the command to run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh build
bash scripts/build.sh
if [ $# -gt 0 ]; then
  exec build/cli/video_repair_cli "$@"
fi
if [ -x build/app/video_repair_app ]; then
  exec build/app/video_repair_app
fi
echo "usage: scripts/run.sh [--ransomware] [--json] INPUT OUTPUT" >&2
exit 64
