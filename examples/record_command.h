// vuv-record --record OUT.mp4 SECONDS [--format F] [--size WxH] [--fps N] [--bitrate KBPS]
#pragma once

#include "capture_command.h"

struct RecordOptions {
    CaptureOptions capture;
    const char* path = nullptr;
    int bitrateKbps = 2000;
};

// Captures from the first camera, encodes H.264 in the capture's encoder slot
// and records the access units into an MP4 file; the exit code.
int RunRecord(const RecordOptions& options);
