#!/usr/bin/env bash
# Renders the program's icon, packaging/icons/com.quorvel.VideoRepair.svg,
# into the PNG sizes of the hicolor icon theme beside it
# (packaging/icons/hicolor/NxN/apps/). Run it after changing the SVG and
# commit the PNG files with it; the build installs them as they are.
# Needs rsvg-convert (Debian's librsvg2-bin: scripts/install_deps.sh icons).
set -euo pipefail
cd "$(dirname "$0")/../packaging/icons"
bash ../../scripts/install_deps.sh icons
name=com.quorvel.VideoRepair
for size in 16 22 24 32 48 64 128 256 512; do
    mkdir -p "hicolor/${size}x${size}/apps"
    rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$name.svg" \
        --output "hicolor/${size}x${size}/apps/$name.png"
done
echo "rendered $(ls hicolor | wc -l) sizes into packaging/icons/hicolor"
