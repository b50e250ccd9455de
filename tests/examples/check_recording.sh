#!/bin/sh
# Records from the default camera and WASAPI endpoint with vuv-record, as
# `make demo` does, and reads the files back with ffprobe: one H.264 stream of
# the recorded size, with about as many frames as the seconds recorded give (a
# loaded machine may deliver fewer), one AAC stream, and a JPEG snapshot of
# the capture's size.
#   check_recording.sh VUV_RECORD WORK_DIR
set -eu
tool="$1"
dir="$2"
rm -rf "$dir"
mkdir -p "$dir"
out="$dir/record.mp4"
shot="$dir/shot.jpg"
"$tool" --record "$out" 2 --format NV12 --size 640x480 --fps 30 --bitrate 1000 --audio --snapshot "$shot"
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
audio=$(ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate -of csv=p=0 "$out")
echo "ffprobe: $audio"
[ "${audio%%,*}" = aac ] || { echo "no AAC stream: $audio"; exit 1; }
picture=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$shot")
echo "ffprobe: $picture"
[ "$picture" = mjpeg,640,480 ] || { echo "the snapshot is not a 640x480 JPEG: $picture"; exit 1; }
echo "recording ok"
