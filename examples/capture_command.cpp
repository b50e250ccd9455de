// vuv-record --capture: captures from the first camera and reports how the
// frames arrived: how many, the stamp intervals against the frame duration,
// and the drops and repeats read off the frames' own numbers.
#include "capture_command.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "dshow/capture_control.h"

namespace {

// The planar flag marks formats whose chroma follows the luma plane, which OnFrame needs to work
// out how many lines a buffer holds.
struct Format {
    const char* name;
    _QV_COLOR_FORMAT format;
    bool planar;
};
constexpr Format kFormats[] = {
    {"RGB24", QV_COLOR_FORMAT_RGB24, false}, {"RGB32", QV_COLOR_FORMAT_RGB32, false},
    {"YUY2", QV_COLOR_FORMAT_YUY2, false},   {"YVYU", QV_COLOR_FORMAT_YVYU, false},
    {"UYVY", QV_COLOR_FORMAT_UYVY, false},   {"VYUY", QV_COLOR_FORMAT_VYUY, false},
    {"I420", QV_COLOR_FORMAT_I420, true},    {"NV12", QV_COLOR_FORMAT_NV12, true},
};

// A negative number marks a frame whose pattern could not be read; time is the stamp in 100 ns
// units.
struct Seen {
    int64_t number;
    LONGLONG time;
};

// The mutex guards frames only. OnFrame reads height and planar without it, so both must be set
// before the capture starts.
struct Collector {
    std::mutex mutex;
    std::vector<Seen> frames;
    int height = 0;
    bool planar = false;
};

int OnFrame(const BYTE* frame, int stride, void* context, LONGLONG time) {
    auto* c = static_cast<Collector*>(context);
    // Planar 4:2:0 adds half the height in chroma lines: 480 gives 480 * 3 / 2 = 720, while a
    // packed format gives 480 * 2 / 2 = 480.
    const size_t lines = size_t(c->height) * (c->planar ? 3 : 2) / 2;
    const int64_t n = vuv::sim::ReadFramePattern(frame, size_t(stride) * lines, uint32_t(stride));
    // Taken after the pattern is read, so the lock covers just the append.
    std::lock_guard<std::mutex> lock(c->mutex);
    c->frames.push_back({n, time});
    return 0;
}

}  // namespace

// On success the caller owns both the handle and the library initialisation, and must close the
// first before undoing the second.
void* OpenFirstCamera(_QV_COLOR_FORMAT format, const char* formatName, const CaptureOptions& o) {
    QVS_Initialize();
    if (QVS_GetVideoCaptureCount() < 1) {
        std::fprintf(stderr, "vuv-record: no camera\n");
        QVS_Uninitialize();
        return nullptr;
    }
    _VIDEO_CAPTURE_INFO info;
    QVS_GetVideoCaptureInfo(0, &info);
    void* capture = QVS_OpenVideoCapture(info.devicePath);
    // The rate is passed as a frame duration in 100 ns units, rounded down: 30 fps becomes 333333.
    if (!capture || !QVS_SetVideoCaptureFormat(capture, format, o.width, o.height, 10000000 / o.fps)) {
        std::fprintf(stderr, "vuv-record: the camera does not offer %s %dx%d at %d fps\n", formatName, o.width,
                     o.height, o.fps);
        QVS_CloseVideoCapture(capture);
        QVS_Uninitialize();
        return nullptr;
    }
    return capture;
}

int RunCapture(const CaptureOptions& o) {
    const Format* format = nullptr;
    for (const Format& f : kFormats)
        if (!std::strcmp(f.name, o.format)) format = &f;
    // Rejecting fps <= 0 here also protects the divisions by fps below and in OpenFirstCamera.
    if (!format || o.width <= 0 || o.height <= 0 || o.fps <= 0 || o.seconds <= 0) {
        std::fprintf(stderr, "vuv-record: bad capture format, size, rate or duration\n");
        return 2;
    }
    const int duration = 10000000 / o.fps;
    void* capture = OpenFirstCamera(format->format, format->name, o);
    if (!capture) return 1;
    Collector collector;
    collector.height = o.height;
    collector.planar = format->planar;
    QVS_SetVideoCaptureCallbackEx(capture, OnFrame, &collector, FALSE);
    if (!QVS_StartVideoCapture(capture)) {
        std::fprintf(stderr, "vuv-record: the capture did not start\n");
        QVS_CloseVideoCapture(capture);
        QVS_Uninitialize();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    QVS_StopVideoCapture(capture);
    QVS_CloseVideoCapture(capture);
    QVS_Uninitialize();

    // Read without the mutex, so this must stay after the capture is stopped and closed.
    const auto& frames = collector.frames;
    long long drops = 0, repeats = 0, torn = 0;
    double sum = 0;
    LONGLONG worst = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].number < 0) ++torn;
        if (i == 0) continue;
        const LONGLONG step = frames[i].time - frames[i - 1].time;
        sum += double(step);
        const LONGLONG off = step > duration ? step - duration : duration - step;
        if (off > worst) worst = off;
        // A torn frame breaks the chain: 5, torn, 8 counts no drops, whereas 5 followed by 8 gives
        // d = 3 and two drops. A number that goes backwards counts as neither drop nor repeat.
        if (frames[i].number >= 0 && frames[i - 1].number >= 0) {
            const int64_t d = frames[i].number - frames[i - 1].number;
            if (d == 0) ++repeats;
            if (d > 1) drops += d - 1;
        }
    }
    // The size is unsigned, so subtracting 1 from an empty list would wrap.
    const size_t steps = frames.size() > 1 ? frames.size() - 1 : 0;
    std::printf("Captured %s %dx%d at %d fps for %.1f s from the first camera\n", format->name, o.width, o.height,
                o.fps, o.seconds);
    std::printf("  frames delivered: %zu\n", frames.size());
    std::printf("  frame duration:   %d (100 ns)\n", duration);
    std::printf("  mean interval:    %.0f (100 ns)\n", steps ? sum / double(steps) : 0.0);
    std::printf("  worst deviation:  %lld (100 ns)\n", static_cast<long long>(worst));
    std::printf("  drops: %lld  repeats: %lld  torn: %lld\n", drops, repeats, torn);
    // Drops and repeats are only reported; no frames or a torn one makes the run fail.
    return frames.empty() || torn ? 1 : 0;
}
