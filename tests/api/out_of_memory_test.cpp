// Memory running out inside the library: each exported call is made again and
// again with one more of the library's own allocations failing each time (a
// throwing new throws, a nothrow new gives NULL). Whichever allocation fails,
// no exception crosses the interface, and the call gives its failure result
// or works.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "VuvIVIderar2.h"
#include "VuvMP4.h"
#include "dshow/capture_control.h"
#include "sim/control.h"
#include "sim/devices.h"

namespace {

// The allocation counter of the thread that makes the call under test.
thread_local bool t_counting = false;
thread_local long t_count = 0;
thread_local long t_failAt = -1;
void* g_executableBase = nullptr;  // where this program (and the library linked into it) is loaded
void* g_platformBase = nullptr;    // where the platform stand-in is loaded

// The library's own allocations: made from this program's code, not from the
// C++ runtime's compiled parts, and not on behalf of the platform stand-in
// (which, like a real operating system, reports failures its own way and
// never throws; its containers may run this program's copies of the
// standard templates, so a platform frame close above marks them). The
// library's callbacks that the platform calls are left out with them.
bool FromLibrary(void* caller) {
    Dl_info info;
    if (!dladdr(caller, &info) || info.dli_fbase != g_executableBase) return false;
    void* frames[24];
    const int n = backtrace(frames, 24);
    for (int i = 1; i < n; ++i)
        if (dladdr(frames[i], &info) && info.dli_fbase == g_platformBase) return false;
    return true;
}

bool ShouldFail(void* caller) {
    if (!t_counting || !FromLibrary(caller)) return false;
    return t_count++ == t_failAt;
}

}  // namespace

// The replacements pair malloc with free themselves; the compiler, seeing new
// and delete inlined apart, would take them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (ShouldFail(__builtin_return_address(0))) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (ShouldFail(__builtin_return_address(0))) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (ShouldFail(__builtin_return_address(0))) return nullptr;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (ShouldFail(__builtin_return_address(0))) return nullptr;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace sim = vuv::sim;

struct Call {
    const char* name;
    std::function<void()> run;  // makes the calls and releases what they made
};

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        Dl_info info;
        ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&FromLibrary), &info));
        g_executableBase = info.dli_fbase;
        ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&sim::ResetKernel), &info));
        g_platformBase = info.dli_fbase;
        void* warm[2];
        backtrace(warm, 2);  // loads the unwinder before any allocation is counted
        sim::ResetDevices();
        sim::AudioEndpoint mic = sim::DefaultEndpoint();
        mic.id = u"id-mic";
        mic.path = u"mic";
        sim::DeclareEndpoint(mic);
        ASSERT_EQ(QVS_Initialize(), 1);
    }
    void TearDown() override {
        QVS_Uninitialize();
        sim::ResetDevices();
        sim::ResetKernel();
    }
    // Runs the call once counting the library's allocations, then once more
    // for each of them with that one failing.
    static void EveryAllocationFails(const Call& call) {
        SCOPED_TRACE(call.name);
        t_count = 0;
        t_failAt = -1;
        t_counting = true;
        call.run();
        const long allocations = t_count;
        t_counting = false;
        EXPECT_GT(allocations, 0);
        for (long k = 0; k < allocations; ++k) {
            t_count = 0;
            t_failAt = k;
            t_counting = true;
            try {
                call.run();
            } catch (...) {
                ADD_FAILURE() << "an exception crossed the interface with allocation " << k << " failing";
            }
            t_counting = false;
        }
    }
};

TEST_F(OutOfMemory, NoExceptionCrossesTheInterface) {
    // The calls' own strings are made first: only the library's allocations fail.
    const std::u16string camera = sim::GetCamera(sim::CameraIds().at(0))->displayName.value();
    const std::string mp4 = ::testing::TempDir() + "out_of_memory.mp4";
    const std::u16string mp4Wide(mp4.begin(), mp4.end());
    const Call calls[] = {
        {"WASAPI capture",
         [] {
             if (void* h = QVS_OpenAudioCaptureEx(u"mic")) {
                 QVS_SetAudioCaptureFormat(h, 16000, 1, 160);
                 QVS_CloseAudioCapture(h);
             }
         }},
        {"DirectSound capture",
         [] {
             if (void* h = QVS_OpenAudioCapture3(nullptr)) {
                 QVS_SetAudioCaptureFormat3(h, 48000, 2, 480, 10);
                 QVS_CloseAudioCapture3(h);
             }
         }},
        {"video capture",
         [&] {
             if (void* h = QVS_OpenVideoCapture(camera.c_str())) {
                 QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, 640, 480, 333333);
                 QVS_CloseVideoCapture(h);
             }
         }},
        {"video mixer",
         [] {
             if (void* h = QVS_CreateVideoMixer(64, 48, 400000, QV_COLOR_FORMAT_RGB32)) {
                 const _VIDEO_MIXER_CHANNEL_LAYOUT layout{};
                 QVS_VideoMixerSetChannels(h, &layout, 1);
                 QVS_DestroyVideoMixer(h);
             }
         }},
        {"device lists", [] { QVS_RefreshDevices(); }},
        {"MP4 file",
         [&] {
             if (MP4FileHandle f = MP4Create(mp4Wide.c_str(), nullptr, 0)) {
                 const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50, 0x7C};
                 const MP4TrackId track = MP4AddH264VideoTrack(f, 90000, 3000, 64, 48, 0x42, 0xC0, 0x1E, 3);
                 MP4AddH264SequenceParameterSet(f, track, sps, sizeof sps);
                 const uint8_t sample[] = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
                 for (int i = 0; i < 3; ++i) MP4WriteSample(f, track, sample, sizeof sample, 3000, 0, true);
                 MP4Close(f, 0);
             }
             std::remove(mp4.c_str());
         }},
    };
    for (const Call& call : calls) EveryAllocationFails(call);
}

// The descriptors this process has open (a muxer keeps its file and journal).
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Each MP4 muxer creator, with every producer it takes attached: whichever
// allocation fails, it gives a muxer that records and goes with its
// destroy, or NULL with nothing attached and nothing left open. A producer
// left attached would go on pushing into the lost muxer (its frames below),
// and the muxer would keep its file open.
TEST_F(OutOfMemory, MuxerCreatorsLeaveNothingAttachedWhenTheyFail) {
    const std::u16string camera = sim::GetCamera(sim::CameraIds().at(0))->displayName.value();
    const std::string mp4 = ::testing::TempDir() + "out_of_memory_" + std::to_string(getpid()) + ".mp4";
    const std::u16string path(mp4.begin(), mp4.end());
    sim::SetCameraStepMode(sim::CameraIds().at(0), true);
    void* video = QVS_OpenVideoCapture(camera.c_str());
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(video, QV_COLOR_FORMAT_NV12, 640, 480, 333333), 1);
    QVS_SetVideoCaptureCallbackEx(video, nullptr, nullptr, TRUE);
    ASSERT_EQ(QVS_StartVideoCapture(video), 1);
    _H264_ENCODER_PARAM h264{};
    h264.width = 640, h264.height = 480, h264.frameDuration = 333333, h264.bitRate = 500, h264.gopSize = 30;
    h264.lowLatency = 1;
    ASSERT_EQ(QVS_OpenVideoH264Encoder(video, 0, &h264, nullptr, nullptr), 1);
    void* wasapi = QVS_OpenAudioCaptureEx(u"mic");
    ASSERT_NE(wasapi, nullptr);
    const _AAC_ENCODER_PARAM aac = {2, 128000, 30, 0};
    ASSERT_EQ(QVS_OpenAudioAACEncoder(wasapi, &aac, nullptr, nullptr), 1);
    void* dsound = QVS_OpenAudioCapture3(nullptr);
    ASSERT_NE(dsound, nullptr);
    ASSERT_EQ(QVS_SetAudioCaptureFormat3(dsound, 48000, 2, 480, 10), 1);
    ASSERT_EQ(QVS_OpenAudioAACEncoder3(dsound, nullptr, nullptr, nullptr), 1);
    void* mixer = QVS_CreateVideoMixer(64, 48, 333333, QV_COLOR_FORMAT_YUY2);
    ASSERT_NE(mixer, nullptr);
    _H264_ENCODER_PARAM mixed = h264;
    mixed.width = 64, mixed.height = 48;
    ASSERT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, &mixed, nullptr, nullptr), 1);
    ASSERT_EQ(QD9_Init(), 1);
    void* main = QD9_CreateMainRenderer(64, 48, 0, 333333, nullptr, nullptr, nullptr);
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(QD9_OpenH264Encoder(main, &mixed, nullptr, nullptr), 1);
    const int descriptors = OpenDescriptors();

    auto record = [&](void* muxer) {
        if (!muxer) return;
        QVS_StartMP4Muxer(muxer);
        QVS_StopMP4Muxer(muxer);
        QVS_DestroyMP4Muxer(muxer);
    };
    const Call calls[] = {
        {"QVS_CreateMP4MuxerEx", [&] { record(QVS_CreateMP4MuxerEx(path.c_str(), 0, TRUE, video, wasapi, 0)); }},
        {"QVS_CreateMP4MuxerEx3", [&] { record(QVS_CreateMP4MuxerEx3(path.c_str(), 0, TRUE, video, dsound, 0)); }},
        {"QVS_CreateVideoMixerMP4Muxer", [&] { record(QVS_CreateVideoMixerMP4Muxer(path.c_str(), 0, mixer, wasapi)); }},
        {"QD9_CreateMP4Muxer", [&] { record(QD9_CreateMP4Muxer(path.c_str(), 0, main, wasapi)); }},
    };
    for (const Call& call : calls) {
        EveryAllocationFails(call);
        EXPECT_EQ(OpenDescriptors(), descriptors) << call.name << ": a muxer was left open";
        // The slot's frames (and their units) go nowhere lost.
        EXPECT_EQ(sim::DeliverFrames(sim::CameraIds().at(0), 2), 2);
    }
    std::remove(mp4.c_str());
    std::remove((mp4 + ".info").c_str());
    QD9_DestroyRenderer(main);
    QD9_Exit();
    QVS_DestroyVideoMixer(mixer);
    QVS_CloseAudioCapture3(dsound);
    QVS_CloseAudioCapture(wasapi);
    QVS_CloseVideoCapture(video);
}

}  // namespace
