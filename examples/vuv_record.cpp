// vuv-record: the library's main job on the default virtual devices.
//
//   vuv-record --list       initialise the library and print every device list
//   vuv-record --verbose    also print the library's debug output
#include <cstdio>
#include <cstring>
#include <string>

#include "VuvIVIderar2.h"
#include "sim/control.h"
#include "win/windows.h"

namespace {

std::string Utf8(const WCHAR* text) {
    if (!text || !*text) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
    s.resize(size_t(n - 1));
    return s;
}

std::string GuidText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

void ListVideo() {
    const int n = QVS_GetVideoCaptureCount();
    std::printf("Video capture devices (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _VIDEO_CAPTURE_INFO info;
        if (!QVS_GetVideoCaptureInfo(i, &info)) continue;
        std::printf("  [%d] %s\n       path:  %s\n       model: %u\n", i, Utf8(info.name).c_str(),
                    Utf8(info.devicePath).c_str(), unsigned(info.model));
    }
}

void ListEndpoints() {
    const int n = QVS_GetAudioCaptureCount();
    std::printf("Audio capture endpoints, WASAPI (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _AUDIO_DEVICE_INFO info;
        if (!QVS_GetAudioCaptureInfoEx(i, &info)) continue;
        std::printf("  [%d] %s\n       path:  %s\n", i, Utf8(info.name).c_str(), Utf8(info.path).c_str());
    }
}

void ListDSoundCapture() {
    const int n = QVS_GetAudioCaptureCount3();
    std::printf("Audio capture devices, DirectSound (%d)\n", n);
    for (int i = 0; i < n; ++i) {
        _AUDIO_DEVICE_INFO info;
        if (!QVS_GetAudioCaptureInfo3(i, &info)) continue;
        std::printf("  [%d] %s\n       guid:  %s\n", i, Utf8(info.name).c_str(), GuidText(info.guid).c_str());
    }
}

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

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: vuv-record [--verbose] --list\n"
                 "  --list      initialise the library and print every device list\n"
                 "  --verbose   print the library's debug output\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--list")) {
            list = true;
        } else if (!std::strcmp(argv[i], "--verbose")) {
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
    if (!list) {
        Usage(stderr);
        return 2;
    }

    const int ok = QVS_Initialize();
    if (!ok) std::fprintf(stderr, "vuv-record: QVS_Initialize failed; the lists below may be incomplete\n");
    ListVideo();
    ListEndpoints();
    ListDSoundCapture();
    ListDSoundPlayback();
    QVS_Uninitialize();
    vuv::sim::SetDebugSink(nullptr);
    return ok ? 0 : 1;
}
