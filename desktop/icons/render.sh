#!/bin/sh
# Draws the shell's four icon images from mark.svg, the one drawing of the mark. Run it (or
# ./dev icons, which installs the tools) after changing the drawing, and commit what it writes.
set -eu
cd "$(dirname "$0")"
sizes="16 32 48 128 256 512 1024"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in $sizes; do
  rsvg-convert --width "$size" --height "$size" --output "$work/$size.png" mark.svg
done
cp "$work/32.png" 32x32.png
cp "$work/128.png" 128x128.png
icotool --create --output icon.ico "$work/16.png" "$work/32.png" "$work/48.png" \
  --raw="$work/256.png"
png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" \
  "$work/256.png" "$work/512.png" "$work/1024.png" >/dev/null
