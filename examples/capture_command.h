// vuv-record --capture SECONDS [--format F] [--size WxH] [--fps N]
#pragma once

#include "VuvIVIderar2.h"

struct CaptureOptions {
    double seconds = 0;
    const char* format = "YUY2";
    int width = 640;
    int height = 480;
    int fps = 30;
};

// Captures from the first camera and prints what arrived; the exit code.
int RunCapture(const CaptureOptions& options);

// Initialises the library and opens the first camera in the format, size and
// rate given; NULL (with the reason printed and the library uninitialised)
// when there is no camera or it does not offer the format.
void* OpenFirstCamera(_QV_COLOR_FORMAT format, const char* formatName, const CaptureOptions& options);
