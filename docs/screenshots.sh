#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes the screenshots in docs/ the way a user meets the windows: the built
# program on the demo feed, on a virtual X display (Xvfb) under a window
# manager (openbox), driven with xdotool, each window cut out with its frame.
#   docs/screenshots.sh [BUILD]     (needs Xvfb, openbox, xdotool, x11-utils, ffmpeg)
set -euo pipefail
build=$(realpath "${1:-build}")
docs=$(realpath "$(dirname "$0")")
# The recording's path shows in the window's title: a plain one, made for
# this run (and refused if it is there already) and removed after it.
work=/tmp/scanner
mkdir "$work"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/config/tessaly" "$work/runtime"
chmod 700 "$work/runtime"
printf '[INIT]\nSampleRate=22050\nAudioChannels=1\nAudioResolution=1\nCompression=1\n' \
  > "$work/config/tessaly/QUORVEL.INI"
display=:97
export DISPLAY=$display XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
unset QT_QPA_PLATFORM
Xvfb $display -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
openbox >/dev/null 2>&1 &
sleep 1
(cd "$work" && exec "$build/tessaly" --input demo >/dev/null 2>&1) &
sleep 2
xdotool mousemove 1020 760   # the pointer out of the pictures

# The window with its frame, as the window manager drew it.
shot() {
  local id=$1 out=$2 X Y WIDTH HEIGHT extents left right top bottom
  X=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {print $4}')
  Y=$(xwininfo -id "$id" | awk '/Absolute upper-left Y/ {print $4}')
  WIDTH=$(xwininfo -id "$id" | awk '/Width:/ {print $2}')
  HEIGHT=$(xwininfo -id "$id" | awk '/Height:/ {print $2}')
  extents=$(xprop -id "$id" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
  read -r left right top bottom <<<"$extents"
  ffmpeg -loglevel error -y -f x11grab -video_size 1024x768 -i $display -frames:v 1 \
    -vf "crop=$((WIDTH + left + right)):$((HEIGHT + top + bottom)):$((X - left)):$((Y - top))" "$docs/$out"
}
window() { xdotool search --sync --onlyvisible --name "$1" | head -1; }

main=$(window "Recorder Idle")
xdotool windowactivate --sync "$main" key o
save=$(window "Save Waveform File As")
xdotool windowactivate --sync "$save" type --delay 5 "$work/night.WAV"
xdotool key Return
chooser=$(window "Select compression format")
sleep 0.5
shot "$chooser" format-chooser.png
xdotool key Return
sleep 1
xdotool windowactivate --sync "$main" key r
sleep 25
shot "$main" screenshot.png
xdotool key d
log=$(window "Log Display")
sleep 0.5
shot "$log" log-display.png
xdotool windowactivate --sync "$main" key alt+t
options=$(window "^Options$")
sleep 0.5
shot "$options" options.png
xdotool key Escape
sleep 0.5
xdotool windowactivate --sync "$main" key s key c key x
sleep 1
