// vuv-record --composite OUT.png SECONDS
#pragma once

// Composes the first camera's picture, the same picture small in a corner and
// two overlay images (written by the example as BMP files) on the Direct3D
// compositor's main window for SECONDS, then saves the window's picture as a
// PNG file; the exit code.
int RunComposite(const char* path, double seconds);
