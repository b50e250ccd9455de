// vuv-record --record OUT.mp4 SECONDS [--format F] [--size WxH] [--fps N] [--bitrate KBPS]
//                                      [--audio] [--snapshot FILE]
#pragma once

#include "capture_command.h"

struct RecordOptions {
    CaptureOptions capture;
    const char* path = nullptr;
    int bitrateKbps = 2000;
    bool audio = false;              // an AAC track from the first WASAPI endpoint
    const char* snapshot = nullptr;  // a picture of the running capture, halfway through
};

// Captures from the first camera (and the first WASAPI endpoint), encodes
// H.264 in the capture's encoder slot 0 (and AAC) and records both into an
// MP4 file; the exit code.
int RunRecord(const RecordOptions& options);
