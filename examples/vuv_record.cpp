// vuv-record: the library's main job on the default virtual devices.
//
//   vuv-record --list       initialise the library and print every device list
//   vuv-record --capture SECONDS [--format YUY2|NV12|I420|RGB24|RGB32|...] [--size WxH] [--fps N]
//                           capture from the first camera and report the frames
//   vuv-record --record OUT.mp4 SECONDS [--format NV12|I420|YUY2|RGB32] [--size WxH] [--fps N] [--bitrate KBPS]
//              [--audio] [--snapshot FILE]
//                           capture, encode H.264 (and AAC) and record it into an MP4 file
//   vuv-record --composite OUT.png SECONDS
//                           compose the first camera and two images on the Direct3D compositor's
//                           window and save the window as a PNG file
//   vuv-record --verbose    also print the library's debug output
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VuvIVIderar2.h"
#include "capture_command.h"
#include "composite_command.h"
#include "record_command.h"
#include "sim/control.h"
#include "win/windows.h"

namespace {

// Converts in two passes: the first call, given no buffer, returns the size in bytes, and the
// second fills a string of that size. The length of -1 makes both calls include the terminator, so
// "Cam" gives n = 4 and a result of 3 bytes. Null, empty and unconvertible text all come back as
// an empty string.
std::string Utf8(const WCHAR* text) {
    if (!text || !*text) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // n is 0 when the conversion fails and 1 when only the terminator would be written; stopping
    // here also keeps n - 1 below from going negative.
    if (n <= 1) return {};
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
    // Cuts off the terminator that the call wrote and counted, so that size() matches the text.
    s.resize(size_t(n - 1));
    return s;
}

// The text is 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the terminator that is 39
// bytes, which fits the buffer of 40. The first two bytes of Data4 form the fourth group and the
// other six the last one.
std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// A device whose details can't be read is skipped, so fewer entries than the count in the heading
// may appear. The number in brackets stays the library's own index, with gaps where devices were
// skipped.
void ListVideo() {
    const int n = QVS_GetVideoCaptureCount();
    std::printf("Video capture devices (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _VIDEO_CAPTURE_INFO info;
        if (!QVS_GetVideoCaptureInfo(i, &info)) continue;
        // The strings Utf8 returns are temporaries that live until the end of this statement, long
        // enough for printf to read their c_str() pointers.
        std::printf("  [%d] %s\n       path:  %s\n       model: %u\n", i, Utf8(info.name).c_str(),
                    Utf8(info.devicePath).c_str(), unsigned(info.model));
    }
}

// Skips unreadable entries in the same way as ListVideo.
void ListEndpoints() {
    const int n = QVS_GetAudioCaptureCount();
    std::printf("Audio capture endpoints, WASAPI (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _AUDIO_DEVICE_INFO info;
        if (!QVS_GetAudioCaptureInfoEx(i, &info)) continue;
        std::printf("  [%d] %s\n       path:  %s\n", i, Utf8(info.name).c_str(), Utf8(info.path).c_str());
    }
}

// DirectSound capture devices are counted and queried through their own pair of calls, so an index
// here need not mean the same device as in ListEndpoints. They are identified by GUID instead of
// path.
void ListDSoundCapture() {
    const int n = QVS_GetAudioCaptureCount3();
    std::printf("Audio capture devices, DirectSound (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _AUDIO_DEVICE_INFO info;
        if (!QVS_GetAudioCaptureInfo3(i, &info)) continue;
        std::printf("  [%d] %s\n       guid:  %s\n", i, Utf8(info.name).c_str(), GuidText(info.guid).c_str());
    }
}

// Prints both identifiers of a playback device, the GUID and the path.
void ListDSoundPlayback() {
    const int n = QVS_GetDSoundRendererCount();
    std::printf("Audio playback devices, DirectSound (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _AUDIO_DEVICE_INFO info;
        if (!QVS_GetDSoundRendererInfo(i, &info)) continue;
        std::printf("  [%d] %s\n       guid:  %s\n       path:  %s\n", i, Utf8(info.name).c_str(),
                    GuidText(info.guid).c_str(), Utf8(info.path).c_str());
    }
}

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: vuv-record [--verbose] --list\n"
                 "       vuv-record [--verbose] --capture SECONDS [--format F] [--size WxH] [--fps N]\n"
                 "       vuv-record [--verbose] --record OUT.mp4 SECONDS [--format F] [--size WxH] [--fps N]\n"
                 "                  [--bitrate KBPS] [--audio] [--snapshot FILE]\n"
                 "       vuv-record [--verbose] --composite OUT.png SECONDS\n"
                 "  --list      initialise the library and print every device list\n"
                 "  --capture   capture from the first camera (format YUY2, UYVY, YVYU, VYUY, NV12,\n"
                 "              I420, RGB24 or RGB32; default YUY2 640x480 at 30 fps) and report\n"
                 "              frames, stamp intervals, drops and repeats\n"
                 "  --record    capture from the first camera (NV12, I420, YUY2 or RGB32), encode\n"
                 "              H.264 (default 2000 kbit/s) and record it into an MP4 file; report\n"
                 "              frames captured, units encoded and key frames\n"
                 "  --audio     with --record: also AAC from the first WASAPI endpoint, a second track\n"
                 "  --snapshot  with --record: a picture of the capture halfway through (JPEG for\n"
                 "              names ending in .jpg, else BMP)\n"
                 "  --composite compose the first camera (full window and small in a corner), a\n"
                 "              translucent banner and a badge on the Direct3D compositor's 1280x720\n"
                 "              window for SECONDS, then save the window as a PNG file\n"
                 "  --verbose   print the library's debug output\n");
}

}  // namespace

// Parses the whole command line first and then runs a single mode, so options may come before or
// after the mode they belong to. An option that lacks its value fails its i + 1 < argc or i + 2 <
// argc test and ends up in the unknown-argument branch. Bad usage exits with 2; otherwise the mode
// decides the exit code.
int main(int argc, char** argv) {
    bool list = false;
    bool capture = false;
    bool record = false;
    const char* composite = nullptr;
    double compositeSeconds = 0;
    // Collects the settings that --capture and --record have in common, whichever of them is
    // given.
    CaptureOptions captureOptions;
    RecordOptions recordOptions;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--list")) {
            list = true;
        } else if (!std::strcmp(argv[i], "--capture") && i + 1 < argc) {
            capture = true;
            // atof yields 0 for text that isn't a number, so that case reaches the mode as 0
            // seconds.
            captureOptions.seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--record") && i + 2 < argc) {
            record = true;
            recordOptions.path = argv[++i];
            // Writes the same field as --capture; if both are given, the later duration counts.
            captureOptions.seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--composite") && i + 2 < argc) {
            composite = argv[++i];
            compositeSeconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--audio")) {
            recordOptions.audio = true;
        } else if (!std::strcmp(argv[i], "--snapshot") && i + 1 < argc) {
            recordOptions.snapshot = argv[++i];
        } else if (!std::strcmp(argv[i], "--bitrate") && i + 1 < argc) {
            recordOptions.bitrateKbps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--format") && i + 1 < argc) {
            captureOptions.format = argv[++i];
        } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            // Both numbers must be read: "640x480" gives 2 conversions and goes on, while "640"
            // gives 1 and ends the program.
            if (std::sscanf(argv[++i], "%dx%d", &captureOptions.width, &captureOptions.height) != 2) {
                std::fprintf(stderr, "vuv-record: --size takes WxH\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--fps") && i + 1 < argc) {
            captureOptions.fps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--verbose")) {
            // Installed during parsing, so the sink is already in place when the chosen mode
            // starts the library.
            vuv::sim::SetDebugSink([](const std::string& text) { std::fputs(text.c_str(), stderr); });
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vuv-record: unknown argument '%s'\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    // If several modes were given, the order of these tests decides: composite, then record, then
    // capture, then list.
    if (composite) {
        const int result = RunComposite(composite, compositeSeconds);
        // Each mode clears the sink before main returns, whether or not --verbose had set one.
        vuv::sim::SetDebugSink(nullptr);
        return result;
    }
    if (record) {
        // Copied only after parsing, because --format, --size and --fps may follow --record on the
        // command line.
        recordOptions.capture = captureOptions;
        const int result = RunRecord(recordOptions);
        vuv::sim::SetDebugSink(nullptr);
        return result;
    }
    if (capture) {
        const int result = RunCapture(captureOptions);
        vuv::sim::SetDebugSink(nullptr);
        return result;
    }
    // Reached with no arguments, or with options such as --audio or --verbose that select no mode.
    if (!list) {
        Usage(stderr);
        return 2;
    }

    // Only list mode initialises the library in main itself. A failure is remembered for the exit
    // code but doesn't stop the lists, since some of them may still have entries.
    const int ok = QVS_Initialize();
    if (!ok) std::fprintf(stderr, "vuv-record: QVS_Initialize failed; the lists below may be incomplete\n");
    ListVideo();
    ListEndpoints();
    ListDSoundCapture();
    ListDSoundPlayback();
    QVS_Uninitialize();
    vuv::sim::SetDebugSink(nullptr);
    // A failed initialisation gives 1 even if devices were printed, so scripts can tell that the
    // lists may be incomplete.
    return ok ? 0 : 1;
}
