// Handles through the exported functions: closed twice, of another family,
// not handles at all; muxers destroyed while they record; captures closed
// while recordings and a mixer hold them; closes racing with calls and made
// from inside a call on the same handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "VuvIVIderar2.h"
#include "tests/capture/capture_support.h"
#include "tests/encode/h264_test_util.h"
#include "user/desktop.h"

namespace {

using namespace capture_test;
using h264test::HaveTool;
// A pointer to the helper function. Probe returns its result directly, so the output of a shell
// command comes back as text.
const auto Sh = h264test::Run;

// One size serves the camera, the renderers, the mixer and kH264, so a frame of the capture fits
// the encoder and a mixer channel without further numbers. The 333333 used beside it is the frame
// time in units of 100 ns: 10000000 / 333333 is about 30 frames per second.
constexpr int kW = 320, kH = 240;
// In units of 100 ns: 100000 of them are 10 ms, the time that 480 samples last at 48000 Hz.
// CloseDuringACall moves the manual clock by this step and opens its capture with those 480
// samples, so the two have to change together.
constexpr uint64_t kAudioPeriod = 100000;  // 10 ms
// H.264 of the capture's size at 30 frames per second, a key frame a second.
const _H264_ENCODER_PARAM kH264{kW, kH, 333333, 1000, 7, 0, 30, 0, 0, 0, 1};

// Widens byte by byte, which is right for ASCII only: a UTF-8 sequence of two bytes would become
// two unrelated characters. The paths passed here, the temporary directory's included, must
// therefore be ASCII.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Counts the packets of each stream by reading the whole file. With nw=1 the section headers are
// left out, so a stream's type and its packet count stand on neighbouring lines, and a test can
// look for both with one string such as "codec_type=video\nnb_read_packets=10". The path stands in
// single quotes for the shell and must not contain one itself.
std::string Probe(const std::string& path) {
    return Sh("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of default=nw=1 '" +
              path + "'");
}

// Gives each test a simulated camera, a microphone with the path "mic", an initialised library and
// a directory of its own for files. OneOfEach, Works and CloseAny let a test treat the handle
// families alike, by index.
class HandleTest : public CaptureTest {
protected:
    // The devices are declared before QVS_Initialize, so the library starts with them in place. A
    // failed ASSERT here skips the test's body, but TearDown still runs and has to cope with
    // members that were not set yet.
    void SetUp() override {
        CaptureTest::SetUp();
        vuv::mfx::Reset();
        camera_ = OnlyStepCamera(MAKEFOURCC('Y', 'U', 'Y', '2'), kW, kH, 333333);
        sim::ClearEndpoints();
        // Takes the other fields from the default endpoint and changes just the names. The path is
        // what the tests pass to QVS_OpenAudioCaptureEx.
        sim::AudioEndpoint mic = sim::DefaultEndpoint();
        mic.id = u"id-mic";
        mic.path = u"mic";
        sim::DeclareEndpoint(mic);
        ASSERT_EQ(QVS_Initialize(), 1);
        dir_ = h264test::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    // The window exists only if a test asked for it. When SetUp failed before the directory was
    // made, dir_ is empty and the command becomes rm -rf '', which removes nothing. The base class
    // goes last, in the reverse order of SetUp.
    void TearDown() override {
        if (window_) vuv::user::DestroyTestWindow(window_);
        vuv::mfx::Reset();
        Sh("rm -rf '" + dir_ + "'");
        CaptureTest::TearDown();
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // A running YUY2 capture in direct mode, with H.264 slot 0 open.
    void* OpenCapture() {
        // The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a
        // value and so cannot stand in a function that returns a handle. The format set here has
        // the size and frame time of kH264, and the encoder is open before the capture starts, so
        // it is there from the first delivered frame.
        void* h = QVS_OpenVideoCapture(PathOf(camera_).c_str());
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, kW, kH, 333333), 1);
        QVS_SetVideoCaptureCallbackEx(h, nullptr, nullptr, TRUE);
        EXPECT_EQ(QVS_OpenVideoH264Encoder(h, 0, &kH264, nullptr, nullptr), 1);
        EXPECT_EQ(QVS_StartVideoCapture(h), 1);
        return h;
    }
    // Checks that all n frames were delivered, because the packet counts expected of the files
    // later rest on it. A failure returns from this helper only; the calling test goes on.
    void Deliver(int n) { ASSERT_EQ(sim::DeliverFrames(camera_, n), n); }
    // Created at the first use and then shared: the three renderers that OneOfEach makes draw into
    // the same window, and TearDown destroys it once.
    HWND Window() {
        if (!window_) window_ = vuv::user::CreateTestWindow(RECT{0, 0, kW, kH});
        return window_;
    }

    // One live handle of every family, the index of each family below.
    enum Kind { kVideo, kWasapi, kDSound, kRenderer, kD3D, kD3DEx, kAvi, kMp4, kMixer, kKinds };
    // kKinds comes last in the enum and so equals the number of families, 9, which sizes the
    // vector and ends the loops. A new family goes before it and needs an entry here, in Works and
    // in CloseAny. The muxers are made without any capture, so no object of the set depends on
    // another one, and the handles can be closed in any order.
    std::vector<void*> OneOfEach() {
        std::vector<void*> h(kKinds, nullptr);
        h[kVideo] = QVS_OpenVideoCapture(PathOf(camera_).c_str());
        h[kWasapi] = QVS_OpenAudioCaptureEx(u"mic");
        h[kDSound] = QVS_OpenAudioCapture3(nullptr);
        h[kRenderer] = QVS_CreateVideoRenderer(nullptr, Window(), QV_COLOR_FORMAT_RGB32, kW, kH, 0, 0);
        h[kD3D] = QVS_CreateD3DRenderer(kW, kH, Window(), 0, QV_COLOR_FORMAT_RGB32);
        h[kD3DEx] = QVS_CreateD3DRendererEx(kW, kH, Window(), 0, QV_COLOR_FORMAT_YUY2);
        h[kAvi] = QVS_CreateAVIMuxer(U16(Path("each.avi")).c_str(), nullptr, nullptr);
        h[kMp4] = QVS_CreateMP4MuxerEx(U16(Path("each.mp4")).c_str(), 0, FALSE, nullptr, nullptr, 0);
        h[kMixer] = QVS_CreateVideoMixer(kW, kH, 333333, QV_COLOR_FORMAT_YUY2);
        for (int k = 0; k < kKinds; ++k) EXPECT_NE(h[k], nullptr) << k;
        return h;
    }
    // 1 when a call of the family's that works on any live handle works on h.
    int Works(int kind, void* h) {
        const RECT all{0, 0, kW, kH};
        // The calls are ones that succeed on an object just made by OneOfEach, without a format, a
        // start or a stream. A 0 therefore means that the handle was refused, not that the object
        // was in the wrong state.
        switch (kind) {
            case kVideo: return QVS_SetVideoCaptureBuffering(h, TRUE);
            case kWasapi: return QVS_SetAudioCaptureCallback(h, nullptr, nullptr);
            case kDSound: return QVS_SetAudioCaptureCallback3(h, nullptr, nullptr);
            case kRenderer: return QVS_SetVideoRendererPosition(h, nullptr, &all);
            case kD3D: return QVS_D3DRendererSetPos(h, nullptr, nullptr);
            // This family is tried through its use as the second argument of an open. The capture
            // is closed at once, so that it does not hold the renderer when the test destroys that
            // next. When the open is refused, the close gets null.
            case kD3DEx: {
                void* capture = QVS_OpenVideoCaptureEx(PathOf(camera_).c_str(), h);
                QVS_CloseVideoCapture(capture);
                return capture ? 1 : 0;
            }
            // Leaves the muxer started, so the CloseAny that follows in the tests destroys a
            // running one.
            case kAvi: return QVS_StartAVIMuxer(h);
            case kMp4: return QVS_PauseMP4Muxer(h);
            // No image was added to these mixers; the call is expected to return 1 for a live
            // mixer all the same.
            case kMixer: return QVS_VideoMixerSetImage(h, 1, 0, 0);
        }
        // Reached for a value that is no family, such as kKinds.
        return 0;
    }
    // Must name the closing function of the same family as OneOfEach's creating one, since a
    // function of another family is expected to refuse the handle and would leave the object open.
    // The results that the two D3D functions return are dropped; the tests judge a close by
    // calling Works afterwards.
    static void CloseAny(int kind, void* h) {
        switch (kind) {
            case kVideo: QVS_CloseVideoCapture(h); break;
            case kWasapi: QVS_CloseAudioCapture(h); break;
            case kDSound: QVS_CloseAudioCapture3(h); break;
            case kRenderer: QVS_DestroyVideoRenderer(h); break;
            case kD3D: QVS_DestroyD3DRenderer(h); break;
            case kD3DEx: QVS_DestroyD3DRendererEx(h); break;
            case kAvi: QVS_DestroyAVIMuxer(h); break;
            case kMp4: QVS_DestroyMP4Muxer(h); break;
            case kMixer: QVS_DestroyVideoMixer(h); break;
        }
    }

    // The simulator's number for the camera: PathOf turns it into the path to open, and Deliver
    // sends frames through it.
    int camera_ = 0;
    std::string dir_;
    HWND window_ = nullptr;
};

// Closing or destroying any handle twice does nothing the second time, and a
// closed handle is refused by its family's functions.
TEST_F(HandleTest, EveryKindClosesOnceAndIsDeadAfterwards) {
    // For each family the expected results of Works are 1, 0, 0: live, closed, closed twice. The
    // first 1 matters, as without it a function that refuses everything would pass. The last 0
    // shows that the second close did not bring the handle back.
    std::vector<void*> h = OneOfEach();
    for (int k = 0; k < kKinds; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Works(k, h[k]), 1);
        CloseAny(k, h[k]);
        EXPECT_EQ(Works(k, h[k]), 0);
        CloseAny(k, h[k]);
        EXPECT_EQ(Works(k, h[k]), 0);
    }
}

// Every function that takes a handle refuses one of another family, a closed
// one and an address that never was a handle, and leaves the objects alone:
// the close functions among them close nothing of another family.
TEST_F(HandleTest, EveryFunctionRefusesWhatIsNotALiveHandleOfItsFamily) {
    // Names for calls that are all expected to be refused, so it does no harm that several entries
    // of the table share one file.
    const std::u16string avi = U16(Path("x.avi")), mp4 = U16(Path("x.mp4")), shot = U16(Path("x.bmp"));
    const _AAC_ENCODER_PARAM aac{2, 128000, 30, 0};
    const _VIDEO_MIXER_CAPTION_PARAM caption{16, 1, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    const _VIDEO_MIXER_CHANNEL_LAYOUT layout{1, 0, {0, 0, 7, 7}, {0, 0, 7, 7}, 255, {}, 0};
    const RECT all{0, 0, kW, kH};
    // Large enough for a whole RGB32 picture, 320 * 240 * 4 = 307200 bytes, in rows of kW * 4 =
    // 1280. The cast makes the product a size_t from the first factor on.
    std::vector<BYTE> frame(size_t(kW) * kH * 4);
    // Places for results that the getters need as arguments. Nothing reads them, since the calls
    // are expected to fail.
    _QV_COLOR_FORMAT format;
    int width, height, duration;
    _VIDEO_CAPTURE_AMP_VALUE amp;
    void* out = nullptr;
    SIZE size;
    // Turns a creating function into a call that returns 1 or 0. An object made against
    // expectation is destroyed at once, so it cannot hold a handle of the live set and disturb the
    // entries after it. In the expected case destroy gets null.
    auto made = [](void* created, void (*destroy)(void*)) {
        destroy(created);
        return created ? 1 : 0;
    };
    // One function and the family its handle argument must belong to. A refusal is 0. Functions
    // without a result are wrapped as "f(h), 0" and so pass the comparison in any case; for them
    // the proof is that they do not crash and that the live objects still work at the end of the
    // test.
    struct Call {
        const char* name;
        int kind;
        std::function<int(void*)> call;
    };
    // A function with two handle arguments has an entry for each, marked in its name, with null
    // for the other argument where both are sources of a muxer. The family is that of the argument
    // under test: OpenVideoCaptureEx stands under kD3DEx, because its handle is the renderer. A
    // new exported function that takes a handle belongs in this table.
    const std::vector<Call> calls = {
        {"CloseVideoCapture", kVideo, [](void* h) { return QVS_CloseVideoCapture(h), 0; }},
        {"ShowVideoCapturePropertyDialog", kVideo, [](void* h) { return QVS_ShowVideoCapturePropertyDialog(h, nullptr); }},
        {"ShowVideoCapturePinPropertyDialog", kVideo,
         [](void* h) { return QVS_ShowVideoCapturePinPropertyDialog(h, nullptr); }},
        {"OpenVideoCapturePropertyHandle", kVideo,
         [](void* h) { return QVS_OpenVideoCapturePropertyHandle(h) != nullptr ? 1 : 0; }},
        {"QueryInterface", kVideo, [&](void* h) { return QVS_QueryInterface(h, IID_IUnknown, &out); }},
        {"TestVideoCaptureFormat", kVideo,
         [](void* h) { return QVS_TestVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, kW, kH, 333333); }},
        {"SetVideoCaptureFormat", kVideo,
         [](void* h) { return QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_YUY2, kW, kH, 333333); }},
        {"GetVideoCaptureFormat", kVideo,
         [&](void* h) { return QVS_GetVideoCaptureFormat(h, &format, &width, &height, &duration); }},
        {"SetVideoCaptureBuffering", kVideo, [](void* h) { return QVS_SetVideoCaptureBuffering(h, TRUE); }},
        {"GetVideoCaptureAMPValue", kVideo, [&](void* h) { return QVS_GetVideoCaptureAMPValue(h, 0, &amp); }},
        {"SetVideoCaptureAMPValue", kVideo, [](void* h) { return QVS_SetVideoCaptureAMPValue(h, 0, 1, 2); }},
        {"SetVideoCaptureCallback", kVideo, [](void* h) { return QVS_SetVideoCaptureCallback(h, nullptr, nullptr); }},
        {"SetVideoCaptureCallbackEx", kVideo,
         [](void* h) { return QVS_SetVideoCaptureCallbackEx(h, nullptr, nullptr, TRUE); }},
        {"StartVideoCapture", kVideo, [](void* h) { return QVS_StartVideoCapture(h); }},
        {"StopVideoCapture", kVideo, [](void* h) { return QVS_StopVideoCapture(h); }},
        {"IsVideoCaptureStarted", kVideo, [](void* h) { return QVS_IsVideoCaptureStarted(h); }},
        {"VideoCaptureCreateSnapShot", kVideo, [&](void* h) { return QVS_VideoCaptureCreateSnapShot(h, shot.c_str(), 80); }},
        {"VideoCaptureCreateSnapShotEx", kVideo,
         [&](void* h) { return QVS_VideoCaptureCreateSnapShotEx(h, shot.c_str(), 2, 80); }},
        {"OpenVideoH264Encoder", kVideo, [&](void* h) { return QVS_OpenVideoH264Encoder(h, 0, &kH264, nullptr, nullptr); }},
        {"H264EncoderForceKeyFrame", kVideo, [](void* h) { return QVS_H264EncoderForceKeyFrame(h, 0); }},
        {"CloseVideoH264Encoder", kVideo, [](void* h) { return QVS_CloseVideoH264Encoder(h, 0), 0; }},

        {"CloseAudioCapture", kWasapi, [](void* h) { return QVS_CloseAudioCapture(h), 0; }},
        {"SetAudioCaptureFormat", kWasapi, [](void* h) { return QVS_SetAudioCaptureFormat(h, 16000, 1, 160); }},
        {"SetAudioCaptureCallback", kWasapi, [](void* h) { return QVS_SetAudioCaptureCallback(h, nullptr, nullptr); }},
        {"SetAudioCaptureCallbackEx", kWasapi, [](void* h) { return QVS_SetAudioCaptureCallbackEx(h, nullptr, nullptr); }},
        {"StartAudioCapture", kWasapi, [](void* h) { return QVS_StartAudioCapture(h); }},
        {"StopAudioCapture", kWasapi, [](void* h) { return QVS_StopAudioCapture(h); }},
        {"SetAudioWaveFileOutput", kWasapi, [](void* h) { return QVS_SetAudioWaveFileOutput(h, nullptr); }},
        {"SetAudioMonitor", kWasapi, [](void* h) { return QVS_SetAudioMonitor(h, FALSE); }},
        {"SetAudioMonitorEx", kWasapi, [](void* h) { return QVS_SetAudioMonitorEx(h, FALSE, nullptr); }},
        {"SetAudioMeterCallback", kWasapi, [](void* h) { return QVS_SetAudioMeterCallback(h, nullptr, nullptr); }},
        {"SetAudioMeterCallbackEx", kWasapi, [](void* h) { return QVS_SetAudioMeterCallbackEx(h, nullptr, nullptr); }},
        {"OpenAudioAACEncoder", kWasapi, [&](void* h) { return QVS_OpenAudioAACEncoder(h, &aac, nullptr, nullptr); }},
        {"SetAudioAACEncoderCallback", kWasapi,
         [](void* h) { return QVS_SetAudioAACEncoderCallback(h, nullptr, nullptr); }},
        {"CloseAudioAACEncoder", kWasapi, [](void* h) { return QVS_CloseAudioAACEncoder(h), 0; }},

        {"CloseAudioCapture3", kDSound, [](void* h) { return QVS_CloseAudioCapture3(h), 0; }},
        {"SetAudioCaptureFormat3", kDSound, [](void* h) { return QVS_SetAudioCaptureFormat3(h, 48000, 2, 480, 10); }},
        {"SetAudioCaptureCallback3", kDSound, [](void* h) { return QVS_SetAudioCaptureCallback3(h, nullptr, nullptr); }},
        {"StartAudioCapture3", kDSound, [](void* h) { return QVS_StartAudioCapture3(h); }},
        {"StopAudioCapture3", kDSound, [](void* h) { return QVS_StopAudioCapture3(h); }},
        {"SetAudioWaveFileOutput3", kDSound, [](void* h) { return QVS_SetAudioWaveFileOutput3(h, nullptr); }},
        {"SetAudioMonitor3", kDSound, [](void* h) { return QVS_SetAudioMonitor3(h, FALSE); }},
        {"SetAudioMonitor3Ex", kDSound, [](void* h) { return QVS_SetAudioMonitor3Ex(h, FALSE, nullptr); }},
        {"SetAudioMeterCallback3", kDSound, [](void* h) { return QVS_SetAudioMeterCallback3(h, nullptr, nullptr); }},
        {"SetAudioMeterCallbackEx3", kDSound, [](void* h) { return QVS_SetAudioMeterCallbackEx3(h, nullptr, nullptr); }},
        {"OpenAudioAACEncoder3", kDSound, [](void* h) { return QVS_OpenAudioAACEncoder3(h, nullptr, nullptr, nullptr); }},
        {"SetAudioAACEncoderCallback3", kDSound,
         [](void* h) { return QVS_SetAudioAACEncoderCallback3(h, nullptr, nullptr); }},
        {"CloseAudioAACEncoder3", kDSound, [](void* h) { return QVS_CloseAudioAACEncoder3(h), 0; }},

        {"DestroyVideoRenderer", kRenderer, [](void* h) { return QVS_DestroyVideoRenderer(h), 0; }},
        {"ResetVideoRenderer", kRenderer,
         [&](void* h) { return QVS_ResetVideoRenderer(h, nullptr, Window(), QV_COLOR_FORMAT_RGB32, kW, kH, 0, 0); }},
        {"SetVideoRendererPosition", kRenderer, [&](void* h) { return QVS_SetVideoRendererPosition(h, nullptr, &all); }},
        {"VideoRendererDrawImage", kRenderer,
         [&](void* h) { return QVS_VideoRendererDrawImage(h, frame.data(), kW * 4, TRUE); }},
        {"VideoRendererClearImage", kRenderer, [](void* h) { return QVS_VideoRendererClearImage(h); }},
        {"VideoRendererBeginBatchDraw", kRenderer, [](void* h) { return QVS_VideoRendererBeginBatchDraw(h); }},
        {"VideoRendererBatchDrawRect", kRenderer,
         [&](void* h) { return QVS_VideoRendererBatchDrawRect(h, frame.data(), 8, 8, 32, TRUE, 0, 0); }},
        {"VideoRendererEndBatchDraw", kRenderer, [](void* h) { return QVS_VideoRendererEndBatchDraw(h, TRUE); }},
        {"VideoRendererRepaintRect", kRenderer, [](void* h) { return QVS_VideoRendererRepaintRect(h, nullptr); }},

        {"DestroyD3DRenderer", kD3D, [](void* h) { return QVS_DestroyD3DRenderer(h); }},
        {"D3DRendererSetPos", kD3D, [&](void* h) { return QVS_D3DRendererSetPos(h, &all, &all); }},
        {"D3DRendererDrawImage", kD3D, [&](void* h) { return QVS_D3DRendererDrawImage(h, frame.data(), kW * 4, TRUE); }},
        {"DestroyD3DRendererEx", kD3DEx, [](void* h) { return QVS_DestroyD3DRendererEx(h); }},
        {"D3DRendererDrawImageEx", kD3DEx, [](void* h) { return QVS_D3DRendererDrawImageEx(h, nullptr); }},
        {"OpenVideoCaptureEx", kD3DEx, [&](void* h) {
             // The camera's path is one that can be opened, so it is the handle that has to make
             // this fail.
             return made(QVS_OpenVideoCaptureEx(PathOf(camera_).c_str(), h), QVS_CloseVideoCapture);
         }},

        {"CreateAVIMuxer (video)", kVideo,
         [&](void* h) { return made(QVS_CreateAVIMuxer(avi.c_str(), h, nullptr), QVS_DestroyAVIMuxer); }},
        {"CreateAVIMuxer (audio)", kWasapi,
         [&](void* h) { return made(QVS_CreateAVIMuxer(avi.c_str(), nullptr, h), QVS_DestroyAVIMuxer); }},
        {"StartAVIMuxer", kAvi, [](void* h) { return QVS_StartAVIMuxer(h); }},
        {"StopAVIMuxer", kAvi, [](void* h) { return QVS_StopAVIMuxer(h), 0; }},
        {"DestroyAVIMuxer", kAvi, [](void* h) { return QVS_DestroyAVIMuxer(h), 0; }},

        {"CreateMP4MuxerEx (video)", kVideo,
         [&](void* h) { return made(QVS_CreateMP4MuxerEx(mp4.c_str(), 0, FALSE, h, nullptr, 0), QVS_DestroyMP4Muxer); }},
        {"CreateMP4MuxerEx (audio)", kWasapi,
         [&](void* h) { return made(QVS_CreateMP4MuxerEx(mp4.c_str(), 0, FALSE, nullptr, h, 0), QVS_DestroyMP4Muxer); }},
        {"CreateMP4MuxerEx3 (video)", kVideo,
         [&](void* h) { return made(QVS_CreateMP4MuxerEx3(mp4.c_str(), 0, FALSE, h, nullptr, 0), QVS_DestroyMP4Muxer); }},
        {"CreateMP4MuxerEx3 (audio)", kDSound,
         [&](void* h) { return made(QVS_CreateMP4MuxerEx3(mp4.c_str(), 0, FALSE, nullptr, h, 0), QVS_DestroyMP4Muxer); }},
        {"StartMP4Muxer", kMp4, [](void* h) { return QVS_StartMP4Muxer(h); }},
        {"ResumeMP4Muxer", kMp4, [](void* h) { return QVS_ResumeMP4Muxer(h); }},
        {"PauseMP4Muxer", kMp4, [](void* h) { return QVS_PauseMP4Muxer(h); }},
        {"StopMP4Muxer", kMp4, [](void* h) { return QVS_StopMP4Muxer(h), 0; }},
        {"DestroyMP4Muxer", kMp4, [](void* h) { return QVS_DestroyMP4Muxer(h), 0; }},

        {"DestroyVideoMixer", kMixer, [](void* h) { return QVS_DestroyVideoMixer(h), 0; }},
        {"SetVideoMixerCallback", kMixer,
         [](void* h) { return QVS_SetVideoMixerCallback(h, nullptr, nullptr, nullptr, nullptr); }},
        {"VideoMixerAddChannel (mixer)", kMixer, [&](void* h) { return QVS_VideoMixerAddChannel(h, 8, 8, QV_COLOR_FORMAT_YUY2, nullptr); }},
        {"VideoMixerDelChannel", kMixer, [](void* h) { return QVS_VideoMixerDelChannel(h, 1), 0; }},
        {"VideoMixerSetChannels", kMixer, [&](void* h) { return QVS_VideoMixerSetChannels(h, &layout, 1); }},
        {"VideoMixerAddImage", kMixer, [&](void* h) { return QVS_VideoMixerAddImage(h, shot.c_str(), 0, 0); }},
        {"VideoMixerAddCaption", kMixer,
         [&](void* h) { return QVS_VideoMixerAddCaption(h, u"x", u"DejaVu Sans", &caption, &size); }},
        {"VideoMixerDelImage", kMixer, [](void* h) { return QVS_VideoMixerDelImage(h, 1), 0; }},
        {"VideoMixerDelCaption", kMixer, [](void* h) { return QVS_VideoMixerDelCaption(h, 1), 0; }},
        {"VideoMixerSetImage", kMixer, [](void* h) { return QVS_VideoMixerSetImage(h, 1, 0, 0); }},
        {"VideoMixerSetCaption", kMixer, [](void* h) { return QVS_VideoMixerSetCaption(h, 1, 0, 0); }},
        {"VideoMixerRun", kMixer, [](void* h) { return QVS_VideoMixerRun(h); }},
        {"VideoMixerStop", kMixer, [](void* h) { return QVS_VideoMixerStop(h), 0; }},
        {"VideoMixerCreateSnapShot", kMixer, [&](void* h) { return QVS_VideoMixerCreateSnapShot(h, shot.c_str(), 80); }},
        {"OpenVideoMixerH264Encoder", kMixer,
         [&](void* h) { return QVS_OpenVideoMixerH264Encoder(h, &kH264, nullptr, nullptr); }},
        {"CloseVideoMixerH264Encoder", kMixer, [](void* h) { return QVS_CloseVideoMixerH264Encoder(h), 0; }},
        {"CreateVideoMixerMP4Muxer (mixer)", kMixer,
         [&](void* h) { return made(QVS_CreateVideoMixerMP4Muxer(mp4.c_str(), 0, h, nullptr), QVS_DestroyMP4Muxer); }},
        {"CreateVideoMixerMP4Muxer (audio)", kWasapi,
         [&](void* h) { return made(QVS_CreateVideoMixerMP4Muxer(mp4.c_str(), 0, nullptr, h), QVS_DestroyMP4Muxer); }},
    };

    // Both sets are made before any handle is closed. They exist side by side, so a closed handle
    // cannot have the same value as one of the live set, as it might if the live objects were made
    // afterwards.
    std::vector<void*> live = OneOfEach();
    std::vector<void*> closed = OneOfEach();
    for (int k = 0; k < kKinds; ++k) CloseAny(k, closed[k]);
    // Bytes that look like nothing the library made.
    std::vector<uint64_t> junk(64, 0x5A5A5A5A5A5A5A5Aull);
    // An open capture, for the mixer's channel argument.
    void* video = live[kVideo];

    // Ten calls an entry: eight live handles of the other families, a closed one of its own and
    // the junk. Its own live handle is left out, because the call would succeed on it and, for a
    // closing function, end it for the rest of the table.
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < kKinds; ++k) {
            if (k == c.kind) continue;
            EXPECT_EQ(c.call(live[k]), 0) << "a handle of family " << k;
        }
        EXPECT_EQ(c.call(closed[c.kind]), 0) << "a closed handle";
        EXPECT_EQ(c.call(junk.data()), 0) << "no handle";
    }
    // A mixer channel takes only a live video capture.
    for (void* h : {live[kWasapi], live[kDSound], closed[kVideo], static_cast<void*>(junk.data())})
        EXPECT_EQ(QVS_VideoMixerAddChannel(live[kMixer], 8, 8, QV_COLOR_FORMAT_YUY2, h), 0);
    // The counterpart of the four refusals: the same arguments with a live capture give a channel.
    // The mixer now holds the capture, and the last loop closes the capture first (family 0) and
    // the mixer last (family 8).
    EXPECT_NE(QVS_VideoMixerAddChannel(live[kMixer], 8, 8, QV_COLOR_FORMAT_YUY2, video), 0);
    for (uint64_t word : junk) EXPECT_EQ(word, 0x5A5A5A5A5A5A5A5Aull);

    // Nothing of another family was closed, stopped or changed on the way.
    for (int k = 0; k < kKinds; ++k) {
        // The live set has been through the whole table by now. A closing function that had taken
        // a handle of another family would show up here as a 0 from Works.
        SCOPED_TRACE(k);
        EXPECT_EQ(Works(k, live[k]), 1);
        CloseAny(k, live[k]);
    }
}

// A muxer or recorder destroyed while it records stops first: the capture
// goes on delivering without reaching it, and the file is finished.
TEST_F(HandleTest, DestroyingARecordingMuxerStopsItFirst) {
    // Asked before anything is opened, because the skip returns from the test at once and would
    // leave captures open.
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    void* video = OpenCapture();
    void* audio = QVS_OpenAudioCaptureEx(u"mic");
    ASSERT_NE(audio, nullptr);
    const std::string mp4 = Path("running.mp4"), avi = Path("running.avi");
    void* muxer = QVS_CreateMP4MuxerEx(U16(mp4).c_str(), 0, TRUE, video, audio, 0);
    void* recorder = QVS_CreateAVIMuxer(U16(avi).c_str(), video, audio);
    ASSERT_NE(muxer, nullptr);
    ASSERT_NE(recorder, nullptr);
    ASSERT_EQ(QVS_StartMP4Muxer(muxer), 1);
    ASSERT_EQ(QVS_StartAVIMuxer(recorder), 1);
    // These ten frames reach both files. The five delivered further down, after the muxers are
    // destroyed, must not: a count of 15 would mean that a destroyed muxer still received frames.
    Deliver(10);
    // Neither muxer was stopped. Destroying them has to detach them from the running captures and
    // complete the files, or ffprobe could not read ten packets from each.
    QVS_DestroyMP4Muxer(muxer);
    QVS_DestroyAVIMuxer(recorder);
    Deliver(5);  // reached freed sinks before
    QVS_StopVideoCapture(video);
    QVS_CloseVideoCapture(video);
    QVS_CloseAudioCapture(audio);
    // Ten packets, one for each frame delivered while the muxers lived: fewer would mean that
    // frames still on their way were dropped by the destroy. The MP4 and the AVI took the same
    // frames from one capture and are held to the same count.
    EXPECT_NE(Probe(mp4).find("codec_type=video\nnb_read_packets=10"), std::string::npos) << Probe(mp4);
    EXPECT_NE(Probe(avi).find("codec_type=video\nnb_read_packets=10"), std::string::npos) << Probe(avi);
}

// Captures closed while recordings and a mixer hold them leave those first:
// the recordings go on, stop and finish; the mixer goes on with a black
// channel; a muxer of a destroyed mixer starts without it.
TEST_F(HandleTest, ClosingAProducerFirstDetachesItFromWhatHoldsIt) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    void* video = OpenCapture();
    void* wasapi = QVS_OpenAudioCaptureEx(u"mic");
    void* dsound = QVS_OpenAudioCapture3(nullptr);
    void* mixer = QVS_CreateVideoMixer(kW, kH, 333333, QV_COLOR_FORMAT_YUY2);
    ASSERT_TRUE(wasapi && dsound && mixer);
    ASSERT_EQ(QVS_SetAudioCaptureFormat3(dsound, 48000, 2, 480, 10), 1);
    // Opened before the muxer that records the mixer is created further down, as OpenCapture does
    // with the camera's encoder.
    ASSERT_EQ(QVS_OpenVideoMixerH264Encoder(mixer, &kH264, nullptr, nullptr), 1);
    const std::string mp4 = Path("producers.mp4"), mp43 = Path("producers3.mp4"), avi = Path("producers.avi"),
                      mixed = Path("mixed.mp4");
    // Who holds what from here on: the camera is held by muxer, recorder and, once the channel is
    // added, the mixer; wasapi by muxer, recorder and mixerMuxer; dsound by muxer3; the mixer by
    // mixerMuxer. Each of the closes below therefore has at least one holder to leave.
    void* muxer = QVS_CreateMP4MuxerEx(U16(mp4).c_str(), 0, TRUE, video, wasapi, 0);
    void* muxer3 = QVS_CreateMP4MuxerEx3(U16(mp43).c_str(), 0, TRUE, nullptr, dsound, 0);
    void* recorder = QVS_CreateAVIMuxer(U16(avi).c_str(), video, wasapi);
    void* mixerMuxer = QVS_CreateVideoMixerMP4Muxer(U16(mixed).c_str(), 0, mixer, wasapi);
    ASSERT_TRUE(muxer && muxer3 && recorder && mixerMuxer);
    const int channel = QVS_VideoMixerAddChannel(mixer, kW, kH, QV_COLOR_FORMAT_YUY2, video);
    ASSERT_NE(channel, 0);
    // The rectangles name the last pixel and not the one after it: 319 and 239 for a picture of
    // 320 by 240. The channel covers the whole mixed picture.
    const _VIDEO_MIXER_CHANNEL_LAYOUT layout{channel, 0, {0, 0, kW - 1, kH - 1}, {0, 0, kW - 1, kH - 1}, 255, {}, 0};
    ASSERT_EQ(QVS_VideoMixerSetChannels(mixer, &layout, 1), 1);
    struct Mixed {
        // Atomic, because the test reads the count while the running mixer raises it.
        std::atomic<int> frames{0};
        static int OnFrame(const BYTE*, UINT, const _VIDEO_FRAME_INFO*, UINT, void* context) {
            ++static_cast<Mixed*>(context)->frames;
            return 1;
        }
    } seen;
    ASSERT_EQ(QVS_SetVideoMixerCallback(mixer, nullptr, nullptr, Mixed::OnFrame, &seen), 1);
    ASSERT_EQ(QVS_VideoMixerRun(mixer), 1);
    // mixerMuxer is not started here. It is started after its mixer is destroyed, which is the
    // case it was made for.
    for (void* m : {muxer, muxer3}) ASSERT_EQ(QVS_StartMP4Muxer(m), 1);
    ASSERT_EQ(QVS_StartAVIMuxer(recorder), 1);
    Deliver(10);

    QVS_CloseVideoCapture(video);  // without stopping it first
    QVS_CloseAudioCapture(wasapi);
    QVS_CloseAudioCapture3(dsound);
    // The mixer ticks on over the channel of the closed capture.
    const int before = seen.frames;
    // Waits for three more frames, about 100 ms at this frame rate, and gives up after 500 waits
    // of 10 ms, about 5 seconds. The limit makes a mixer that has stalled fail the check below,
    // where it would otherwise hang the test.
    for (int i = 0; i < 500 && seen.frames < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(seen.frames, before + 3);
    // Destroyed while it runs and while mixerMuxer still refers to it. The callback's counter is a
    // local of this test and outlives the mixer.
    QVS_DestroyVideoMixer(mixer);
    EXPECT_EQ(QVS_StartMP4Muxer(mixerMuxer), 1);  // forced a key frame on the freed mixer before

    // All sources of these three are gone by now. Resuming, stopping and destroying must work on
    // what the muxers own themselves, without reaching for a capture or the mixer.
    for (void* m : {muxer, muxer3, mixerMuxer}) {
        EXPECT_EQ(QVS_ResumeMP4Muxer(m), 1);
        QVS_StopMP4Muxer(m);
        QVS_DestroyMP4Muxer(m);
    }
    QVS_StopAVIMuxer(recorder);
    QVS_DestroyAVIMuxer(recorder);
    // The two files that recorded the camera: ten frames were delivered before it was closed, so
    // ten packets are expected. The file of muxer3 has no video source, and that of mixerMuxer was
    // started without its mixer, so neither has a video count to compare.
    for (const std::string& path : {mp4, avi})
        EXPECT_NE(Probe(path).find("codec_type=video\nnb_read_packets=10"), std::string::npos) << Probe(path);
}

// Calls racing with a close on another thread: each either works on the
// live object or returns 0, and none touches it once it is gone.
TEST_F(HandleTest, CallsRacingWithACloseSeeTheObjectOrNothing) {
    // The pause before the close grows by 200 microseconds a round, from 0 to 3800, so that the
    // close meets the callers at different points: still starting in the first rounds, well inside
    // their loops in the later ones.
    for (int round = 0; round < 20; ++round) {
        void* h = QVS_OpenVideoCapture(PathOf(camera_).c_str());
        // Checked before the threads exist. Returning from the test with threads that were not
        // joined would end the whole program.
        ASSERT_NE(h, nullptr);
        // Holds the callers back until all four are created, so that they begin together and race
        // with the close and not with each other's start.
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        std::atomic<int> sawDead{0};
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                // On the live handle the first call gives 1 and the second 0, as the capture is
                // never started, so the loop goes on. Once the handle is dead the first call gives
                // 0 and ends it. If the close falls between the two, the second still gives 0, the
                // loop comes round once more and ends at the first.
                while (QVS_SetVideoCaptureBuffering(h, TRUE) == 1 && QVS_IsVideoCaptureStarted(h) == 0) {
                }
                ++sawDead;
            });
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        QVS_CloseVideoCapture(h);
        // The close has returned on this thread, so the handle must be refused here at once,
        // whatever the callers are doing at that moment.
        EXPECT_EQ(QVS_SetVideoCaptureBuffering(h, TRUE), 0);
        // Joined before the count is read, and before h and the atomics, which the threads use by
        // reference, go out of scope. A caller that was served for ever would make this hang.
        for (std::thread& t : callers) t.join();
        EXPECT_EQ(sawDead, 4);
    }
}

// A DirectSound capture whose stop hands the codec's last AAC frames to the
// callback on the stopping thread, which is inside the call on the handle.
class CloseDuringACall : public HandleTest {
protected:
    // The manual clock is set before the capture is opened, so the capture's time moves only when
    // the loop below advances it. The encoder is opened without a callback and gets OnFrame
    // afterwards, before the start, so that no frame is missed in the count.
    void SetUp() override {
        HandleTest::SetUp();
        sim::UseManualClock(0);
        capture_ = QVS_OpenAudioCapture3(nullptr);
        ASSERT_NE(capture_, nullptr);
        ASSERT_EQ(QVS_SetAudioCaptureFormat3(capture_, 48000, 2, 480, 10), 1);
        ASSERT_EQ(QVS_OpenAudioAACEncoder3(capture_, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(QVS_SetAudioAACEncoderCallback3(capture_, OnFrame, this), 1);
        ASSERT_EQ(QVS_StartAudioCapture3(capture_), 1);
        // Past the jitter buffer's delay: the codec holds frames by then (the
        // clock moves until a frame has come out).
        ASSERT_TRUE(sim::WaitForSettledThreads());
        // Each step is 10 ms of simulated time, 500 of them at most. One step is not enough for a
        // frame: AAC normally packs 1024 samples into one, more than two steps of 480, and the
        // delay comes on top. A failed ASSERT leaves SetUp, and the test's body is skipped.
        for (int k = 0; k < 500 && frames_.load() < 1; ++k) ASSERT_TRUE(sim::AdvanceAndSettleThreads(kAudioPeriod));
        ASSERT_GE(frames_.load(), 1);
    }
    // The capture goes first, while this object is whole, because OnFrame gets a pointer to it as
    // its context. The real clock comes back before the base class cleans up.
    void TearDown() override {
        QVS_CloseAudioCapture3(capture_);  // nothing when it is closed already
        sim::UseRealClock();
        HandleTest::TearDown();
    }
    // Runs on whichever thread delivers the frame. inStop_ is called for the first frame that
    // arrives on the stopping thread: exchange returns the old value, so just one call sees false.
    // The thread is compared first, so that a frame on another thread does not use up that one
    // chance. During SetUp stopper_ is 0, which is no thread's id.
    static void CALLBACK OnFrame(const BYTE*, DWORD, const _ENCODED_FRAME_INFO*, DWORD, void* context) {
        auto* self = static_cast<CloseDuringACall*>(context);
        self->frames_.fetch_add(1);
        if (GetCurrentThreadId() == self->stopper_ && !self->once_.exchange(true)) self->inStop_();
    }
    // Stops the capture on this thread; inStop runs in its first drained frame.
    int Stop(std::function<void()> inStop) {
        // The function and the thread's id must be in place before the stop, because OnFrame calls
        // inStop_ from inside it. If the stop drained no frame, the action never ran and the test
        // proved nothing, hence the check of once_.
        inStop_ = std::move(inStop);
        stopper_ = GetCurrentThreadId();
        const int stopped = QVS_StopAudioCapture3(capture_);
        EXPECT_TRUE(once_) << "the stop drained no frame";
        return stopped;
    }

    void* capture_ = nullptr;
    // Atomic, because OnFrame may compare it on the capture's thread while Stop sets it on
    // another.
    std::atomic<DWORD> stopper_{0};
    std::atomic<bool> once_{false};
    std::atomic<int> frames_{0};  // AAC frames out
    // Needs no lock: Stop writes it and OnFrame calls it on the same thread, since the comparison
    // with stopper_ comes first.
    std::function<void()> inStop_;
};

// Closed from inside the stop: the stop finishes with the object, and the
// handle is dead once it has returned.
TEST_F(CloseDuringACall, AClosedHandleGoesWhenTheCallReturns) {
    // Neither 0 nor 1, so that the check below also fails if the callback never ran.
    int inside = -1;
    // The stop must still return 1 although its own callback closed the handle halfway through:
    // the object has to last until this call is over. A close that waited for running calls to end
    // would wait for its own thread here and never return.
    EXPECT_EQ(Stop([&] {
                  QVS_CloseAudioCapture3(capture_);
                  inside = QVS_SetAudioCaptureCallback3(capture_, nullptr, nullptr);
              }),
              1);
    EXPECT_EQ(inside, 0);  // dead for every call made after the close
    EXPECT_EQ(QVS_SetAudioCaptureCallback3(capture_, nullptr, nullptr), 0);
}

// Closed from another thread while the stop is in its callback: the close
// waits for the stop to return. The stop's callback and the closer wait on
// kernel objects, so that the closer is known to be waiting (however late its
// thread began) before the handle is tried: a call on the live handle would
// wait for the capture's lock, which the stop holds.
TEST_F(CloseDuringACall, ACloseOnAnotherThreadWaitsForTheCall) {
    std::promise<void> entered;
    // A manual-reset event that starts unset: once set it stays set, so it does not matter whether
    // the callback is already waiting when it is released.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
    // launch::async forces a thread of its own. A deferred task would run no earlier than
    // stop.get(), and the wait for "entered" would time out.
    std::future<int> stop = std::async(std::launch::async, [&] {
        return Stop([&] {
            entered.set_value();
            WaitForSingleObject(release, INFINITE);
        });
    });
    // From here on the stop is known to be inside its callback. Closing earlier could reach the
    // capture before the stop had begun, and nothing would be there to wait for.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Captures nothing, because only such a lambda converts to the plain function pointer that
    // CreateThread takes. The handle travels as the thread's argument.
    auto close = [](LPVOID capture) -> DWORD {
        QVS_CloseAudioCapture3(capture);
        return 0;
    };
    HANDLE closer = CreateThread(nullptr, 0, close, capture_, 0, nullptr);
    ASSERT_NE(closer, nullptr);
    EXPECT_TRUE(sim::WaitForSettledThreads());
    // A wait of 0 ms only asks: WAIT_TIMEOUT means that the closing thread has not ended and so is
    // still inside the close. Had the close returned without waiting, the thread would be finished
    // and the result a different one.
    const bool waiting = WaitForSingleObject(closer, 0) == WAIT_TIMEOUT;
    EXPECT_TRUE(waiting);
    if (waiting) {
        EXPECT_EQ(QVS_SetAudioCaptureCallback3(capture_, nullptr, nullptr), 0);  // already dead for new calls
    }
    // The order matters: the stop cannot return before the event is set, nor the close before the
    // stop has returned. Waiting for the closer first would never end. The stop still reports 1,
    // although the handle was closed under it.
    SetEvent(release);
    EXPECT_EQ(stop.get(), 1);
    WaitForSingleObject(closer, INFINITE);
    CloseHandle(closer);
    CloseHandle(release);
}

}  // namespace
