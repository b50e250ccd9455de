// vuv-record --record: the library's main job end to end. The first camera's
// frames are encoded to H.264 in encoder slot 0 of the capture, and every
// access unit is recorded into an MP4 file by the MP4 muxer module.
#include "record_command.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "VuvIVIderar2.h"
#include "win/windows.h"

namespace {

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

// Shared by the capture's delivery thread (the encoder callback) and main.
struct Recording {
    std::mutex mutex;
    IMP4MuxerModule* muxer = nullptr;
    IVoIPSink* video = nullptr;  // the muxer's video input once the stream is added
    bool failed = false;         // the first unit could not start the video track
    UINT width = 0, height = 0, frameDuration = 0;
    long long frames = 0;  // frames the capture delivered
    long long units = 0;   // access units the encoder produced
    long long keyFrames = 0;
    long long bytes = 0;
};

int OnFrame(const BYTE*, int, void* context, LONGLONG) {
    auto* r = static_cast<Recording*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->frames;
    return 0;
}

// The first access unit carries the SPS and PPS the video track is made
// from; the muxer starts once the track exists.
int OnUnit(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes, void* context) {
    auto* r = static_cast<Recording*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    ++r->units;
    if (info && info->keyFrame) ++r->keyFrames;
    r->bytes += bytes;
    if (!r->video && !r->failed) {
        r->muxer->AddH264VideoStream(&r->video, data, bytes, r->width, r->height, r->frameDuration);
        if (!r->video || !r->muxer->Start()) {
            r->video = nullptr;
            r->failed = true;
        }
    }
    if (r->video) r->video->OnData(data, bytes, info, infoBytes);
    return 0;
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
        o.bitrateKbps <= 0) {
        std::fprintf(stderr, "vuv-record: bad file name, size, rate, duration or bit rate\n");
        return 2;
    }
    const int duration = 10000000 / c.fps;
    void* capture = OpenFirstCamera(format->format, format->name, c);
    if (!capture) return 1;

    Recording r;
    r.width = UINT(c.width);
    r.height = UINT(c.height);
    r.frameDuration = UINT(duration);
    const std::u16string path = Wide(o.path);
    if (!IMP4MuxerModule::Create(path.c_str(), 90000, r.muxer)) {
        std::fprintf(stderr, "vuv-record: cannot create %s\n", o.path);
        QVS_CloseVideoCapture(capture);
        QVS_Uninitialize();
        return 1;
    }

    _H264_ENCODER_PARAM param = {};
    param.width = DWORD(c.width);
    param.height = DWORD(c.height);
    param.frameDuration = duration;
    param.bitRate = DWORD(o.bitrateKbps);
    param.gopSize = DWORD(c.fps);  // a key frame every second
    param.lowLatency = 1;
    QVS_SetVideoCaptureCallbackEx(capture, OnFrame, &r, FALSE);
    if (!QVS_OpenVideoH264Encoder(capture, 0, &param, OnUnit, &r)) {
        std::fprintf(stderr, "vuv-record: the H.264 encoder did not open\n");
        r.muxer->Destroy();
        QVS_CloseVideoCapture(capture);
        QVS_Uninitialize();
        return 1;
    }
    if (!QVS_StartVideoCapture(capture)) {
        std::fprintf(stderr, "vuv-record: the capture did not start\n");
        QVS_CloseVideoH264Encoder(capture, 0);
        QVS_CloseVideoCapture(capture);
        r.muxer->Destroy();
        QVS_Uninitialize();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));

    // Stop writing first, then stop the producers, and finish the file only
    // when nothing pushes into the muxer any more.
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.video) r.muxer->Stop();
    }
    QVS_CloseVideoH264Encoder(capture, 0);
    QVS_StopVideoCapture(capture);
    QVS_CloseVideoCapture(capture);
    r.muxer->Destroy();
    r.muxer = nullptr;
    QVS_Uninitialize();

    std::printf("Recorded %s %dx%d at %d fps, %d kbit/s, for %.1f s from the first camera\n", format->name, c.width,
                c.height, c.fps, o.bitrateKbps, c.seconds);
    std::printf("  frames captured: %lld\n", r.frames);
    std::printf("  units encoded:   %lld (%lld bytes)\n", r.units, r.bytes);
    std::printf("  key frames:      %lld\n", r.keyFrames);
    if (r.failed || !r.units) {
        std::fprintf(stderr, "vuv-record: %s\n",
                     r.failed ? "the first access unit did not start the video track" : "nothing was encoded");
        return 1;
    }
    std::printf("  file written:    %s\n", o.path);
    return 0;
}
