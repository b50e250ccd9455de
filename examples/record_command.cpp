// vuv-record --record: the library's main job end to end, through the
// exported functions. The first camera's frames are encoded to H.264 in
// encoder slot 0 of the capture and, with --audio, the first WASAPI
// endpoint's blocks to AAC; the MP4 recording made after both encoders are
// open takes one track of each. With --snapshot a picture of the running
// capture is taken halfway through.
#include "record_command.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "win/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Format {
    const char* name;
    _QV_COLOR_FORMAT format;
};
// The formats an encoder slot takes.
constexpr Format kFormats[] = {
    {"NV12", QV_COLOR_FORMAT_NV12},
    {"I420", QV_COLOR_FORMAT_I420},
    {"YUY2", QV_COLOR_FORMAT_YUY2},
    {"RGB32", QV_COLOR_FORMAT_RGB32},
};

std::u16string Wide(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1) return {};
    std::u16string s(size_t(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, s.data(), n);
    s.resize(size_t(n - 1));
    return s;
}

// Counted on the capture's delivery thread (frames, access units) and the
// audio capture's wave-mixer thread (AAC frames), read by main at the end.
struct Counts {
    std::mutex mutex;
    long long frames = 0;
    long long units = 0;
    long long keyFrames = 0;
    long long bytes = 0;
    long long aacFrames = 0;
};

int OnFrame(const BYTE*, int, void* context, LONGLONG) {
    auto* c = static_cast<Counts*>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->frames;
    return 0;
}

int OnUnit(const BYTE*, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD, void* context) {
    auto* c = static_cast<Counts*>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->units;
    if (info && info->keyFrame) ++c->keyFrames;
    c->bytes += bytes;
    return 0;
}

void CALLBACK OnAac(const BYTE*, DWORD, void* context) {
    auto* c = static_cast<Counts*>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->aacFrames;
}

// A snapshot is written by a worker thread after the request returns: the
// file is there once it is whole. A JPEG file is whole when it ends with its
// end-of-image marker, a BMP file when it has all its rows.
bool PictureIsWhole(const char* path, int width, int height) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    const size_t len = std::strlen(path);
    const bool jpeg = len > 4 && strcasecmp(path + len - 4, ".jpg") == 0;
    if (jpeg) return bytes.size() >= 4 && bytes[bytes.size() - 2] == 0xFF && bytes[bytes.size() - 1] == 0xD9;
    return bytes.size() == 54 + size_t((3 * width + 3) & ~3) * size_t(height);
}

bool WaitForPicture(const char* path, int width, int height, Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    while (!PictureIsWhole(path, width, height)) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The first WASAPI endpoint with an AAC encoder open (AAC LC, 128 kbit/s):
// its handle, or NULL with the reason printed.
void* OpenFirstMicrophone(Counts* counts) {
    _AUDIO_DEVICE_INFO info;
    if (!QVS_GetAudioCaptureInfoEx(0, &info)) {
        std::fprintf(stderr, "vuv-record: no WASAPI capture endpoint\n");
        return nullptr;
    }
    void* audio = QVS_OpenAudioCaptureEx(info.path);
    const _AAC_ENCODER_PARAM aac = {2, 128000, 100, 0};
    if (!audio || !QVS_OpenAudioAACEncoder(audio, &aac, OnAac, counts)) {
        std::fprintf(stderr, "vuv-record: the endpoint or its AAC encoder did not open\n");
        QVS_CloseAudioCapture(audio);
        return nullptr;
    }
    return audio;
}

}  // namespace

int RunRecord(const RecordOptions& o) {
    const CaptureOptions& c = o.capture;
    const Format* format = nullptr;
    for (const Format& f : kFormats)
        if (!std::strcmp(f.name, c.format)) format = &f;
    if (!format) {
        std::fprintf(stderr, "vuv-record: --record takes NV12, I420, YUY2 or RGB32\n");
        return 2;
    }
    if (!o.path || !*o.path || c.width <= 0 || c.height <= 0 || c.fps <= 0 || c.seconds <= 0 ||
        o.bitrateKbps <= 0 || (o.snapshot && !*o.snapshot)) {
        std::fprintf(stderr, "vuv-record: bad file name, size, rate, duration or bit rate\n");
        return 2;
    }
    const int duration = 10000000 / c.fps;
    void* capture = OpenFirstCamera(format->format, format->name, c);
    if (!capture) return 1;

    Counts counts;
    void* audio = nullptr;
    _H264_ENCODER_PARAM param = {};
    param.width = DWORD(c.width);
    param.height = DWORD(c.height);
    param.frameDuration = duration;
    param.bitRate = DWORD(o.bitrateKbps);
    param.gopSize = DWORD(c.fps);  // a key frame every second
    param.lowLatency = 1;
    QVS_SetVideoCaptureCallbackEx(capture, OnFrame, &counts, FALSE);
    // The recording takes the tracks whose encoders are open when it is made.
    int ok = QVS_OpenVideoH264Encoder(capture, 0, &param, OnUnit, &counts);
    if (!ok) std::fprintf(stderr, "vuv-record: the H.264 encoder did not open\n");
    if (ok && o.audio) ok = (audio = OpenFirstMicrophone(&counts)) != nullptr;
    void* mp4 = nullptr;
    if (ok) {
        mp4 = QVS_CreateMP4MuxerEx(Wide(o.path).c_str(), 90000, TRUE, capture, audio, 0);
        if (!mp4) std::fprintf(stderr, "vuv-record: cannot create %s\n", o.path);
        ok = mp4 && QVS_StartMP4Muxer(mp4);
    }
    if (ok) {
        ok = QVS_StartVideoCapture(capture) && (!audio || QVS_StartAudioCapture(audio));
        if (!ok) std::fprintf(stderr, "vuv-record: the capture did not start\n");
    }
    bool pictureTaken = false;
    if (ok) {
        const auto start = Clock::now();
        const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
        if (o.snapshot) {
            std::this_thread::sleep_for(total / 2);
            std::remove(o.snapshot);
            pictureTaken = QVS_VideoCaptureCreateSnapShot(capture, Wide(o.snapshot).c_str(), 90) &&
                           WaitForPicture(o.snapshot, c.width, c.height, std::chrono::seconds(5));
        }
        std::this_thread::sleep_until(start + total);
    }

    // Detach the recording, close the encoders, stop the captures, and finish
    // the file only when nothing pushes into it any more.
    QVS_StopMP4Muxer(mp4);
    QVS_CloseVideoH264Encoder(capture, 0);
    QVS_CloseAudioAACEncoder(audio);
    QVS_StopVideoCapture(capture);
    QVS_StopAudioCapture(audio);
    QVS_DestroyMP4Muxer(mp4);
    QVS_CloseVideoCapture(capture);
    QVS_CloseAudioCapture(audio);
    QVS_Uninitialize();
    if (!ok) return 1;

    std::printf("Recorded %s %dx%d at %d fps, %d kbit/s, for %.1f s from the first camera%s\n", format->name,
                c.width, c.height, c.fps, o.bitrateKbps, c.seconds,
                audio ? " and AAC from the first WASAPI endpoint" : "");
    std::printf("  frames captured: %lld\n", counts.frames);
    std::printf("  units encoded:   %lld (%lld bytes)\n", counts.units, counts.bytes);
    std::printf("  key frames:      %lld\n", counts.keyFrames);
    if (audio) std::printf("  AAC frames:      %lld\n", counts.aacFrames);
    if (o.snapshot) std::printf("  snapshot:        %s\n", pictureTaken ? o.snapshot : "not written");
    if (!counts.units || (o.snapshot && !pictureTaken)) {
        std::fprintf(stderr, "vuv-record: %s\n", counts.units ? "the snapshot was not written" : "nothing was encoded");
        return 1;
    }
    std::printf("  file written:    %s\n", o.path);
    return 0;
}
