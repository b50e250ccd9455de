// vuv-record --capture SECONDS [--format F] [--size WxH] [--fps N]
#pragma once

struct CaptureOptions {
    double seconds = 0;
    const char* format = "YUY2";
    int width = 640;
    int height = 480;
    int fps = 30;
};

// Captures from the first camera and prints what arrived; the exit code.
int RunCapture(const CaptureOptions& options);
