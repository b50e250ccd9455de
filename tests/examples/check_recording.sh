#!/bin/sh
# Records from the default camera with vuv-record and reads the file back with
# ffprobe: one H.264 stream of the recorded size, with about as many frames as
# the seconds recorded give (a loaded machine may deliver fewer).
#   check_recording.sh VUV_RECORD WORK_DIR
set -eu
tool="$1"
dir="$2"
rm -rf "$dir"
mkdir -p "$dir"
out="$dir/record.mp4"
"$tool" --record "$out" 2 --format NV12 --size 640x480 --fps 30 --bitrate 1000
if ! command -v ffprobe >/dev/null 2>&1; then
    echo "ffprobe missing: file not checked"
    exit 77
fi
summary=$(ffprobe -v error -select_streams v -count_frames \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$out")
echo "ffprobe: $summary"
codec=$(echo "$summary" | cut -d, -f1)
width=$(echo "$summary" | cut -d, -f2)
height=$(echo "$summary" | cut -d, -f3)
frames=$(echo "$summary" | cut -d, -f4)
[ "$codec" = h264 ] || { echo "not an H.264 stream: $codec"; exit 1; }
[ "$width" = 640 ] && [ "$height" = 480 ] || { echo "wrong size ${width}x${height}"; exit 1; }
# 60 frames in 2 s; allow for a slow start and a busy machine.
[ "$frames" -ge 30 ] && [ "$frames" -le 62 ] || { echo "frame count $frames out of range"; exit 1; }
[ ! -e "$out.info" ] || { echo "recovery journal left behind"; exit 1; }
echo "recording ok"
