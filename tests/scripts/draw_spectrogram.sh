#!/usr/bin/env bash
# The picture script on a 3-second render: it draws a PNG of the file, as make spectrograms does
# for the shipped pieces. usage: draw_spectrogram.sh VELMOR SOURCE_DIR
set -euo pipefail
velmor=$1
source_dir=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed 's/^duration=.*/duration=3/' "$source_dir/vl_param.txt" > "$dir/three.txt"
"$velmor" -q -s=1 -c="$dir/three.txt" -f="$dir/three.wav"
"$source_dir/scripts/draw-spectrogram" "$dir/three.wav" "$dir/three.png" "three seconds"
[ "$(head -c 8 "$dir/three.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || { echo "not a PNG"; exit 1; }
size=$(stat -c %s "$dir/three.png")
[ "$size" -gt 20000 ] || { echo "a PNG of only $size bytes"; exit 1; }
echo "a picture of $size bytes"
