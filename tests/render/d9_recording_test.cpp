// Composed frames H.264-encoded from the back buffer and recorded with a
// WASAPI audio track: ffprobe reads the file, ffmpeg decodes it, and its
// frames show the composition. Ticks and audio run on the manual clock.
#include <cstdlib>

#include "coreaudio/audioclient.h"
#include "d9_test_support.h"

namespace d9_test {
namespace {

bool HaveFfmpeg() { return std::system("command -v ffprobe >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") == 0; }

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// One decoded frame as 0x00RRGGBB pixels.
Picture DecodeFrame(const std::string& path, int frame, int w, int h) {
    const std::string raw = Shell("ffmpeg -v error -i '" + path + "' -vf 'select=eq(n\\," + std::to_string(frame) +
                                ")' -frames:v 1 -f rawvideo -pix_fmt bgra - 2>/dev/null");
    Picture p;
    if (raw.size() != size_t(w) * size_t(h) * 4) return p;
    p.width = w, p.height = h;
    p.px.resize(size_t(w) * size_t(h));
    std::memcpy(p.px.data(), raw.data(), raw.size());
    for (auto& v : p.px) v &= 0xFFFFFF;
    return p;
}

struct Units {
    int count = 0, keys = 0;
    static int Add(const BYTE*, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes, void* context) {
        auto* u = static_cast<Units*>(context);
        EXPECT_GT(bytes, 0u);
        EXPECT_EQ(infoBytes, 32u);
        ++u->count;
        u->keys += info->keyFrame ? 1 : 0;
        return 1;
    }
};

class CompositorRecording : public Compositor {
protected:
    void TearDown() override {
        QD9_Exit();
        QVS_Uninitialize();
        Compositor::TearDown();
        EXPECT_EQ(vuv::coreaudio::LiveAudioClients(), 0);
    }
};

TEST_F(CompositorRecording, ComposedFramesAreEncodedAndRecordedWithAudio) {
    constexpr uint64_t kMs = 10000;
    sim::AudioEndpoint mic = sim::DefaultEndpoint();
    mic.id = u"id-mic";
    mic.path = u"mic";
    sim::ClearEndpoints();
    sim::DeclareEndpoint(mic);
    const int camera = Camera(MAKEFOURCC('Y', 'U', 'Y', '2'), 64, 48, 0xFF0000FF);
    sim::UseManualClock(50000000);
    ASSERT_EQ(QVS_Initialize(), 1);

    // Left half green, right half the camera's blue, white at half opacity
    // across the middle.
    void* main = MainRenderer();
    ASSERT_NE(main, nullptr);
    void* capture = QD9_CreateCapture(PathOf(camera).c_str(), 64, 48, QV_COLOR_FORMAT_YUY2, kFrame);
    ASSERT_NE(capture, nullptr);
    Place(main, Solid(0x00FF00), 0, 0, 160, 240, 2);
    Place(main, capture, 160, 0, 160, 240, 2);
    Place(main, Solid(0xFFFFFF), 80, 80, 160, 80, 1, 128);
    ASSERT_EQ(sim::DeliverFrames(camera, 2), 2);
    Upload(capture);

    // Without an encoder no video track can be made.
    const std::string empty = Keep(TempPath("no_video.mp4"));
    void* none = QD9_CreateMP4Muxer(Wide(empty).c_str(), 0, main, nullptr);
    ASSERT_NE(none, nullptr);
    QVS_StopMP4Muxer(none);
    QVS_DestroyMP4Muxer(none);

    Units units;
    _H264_ENCODER_PARAM param = {kW, kH, 0, 1500, 4, 0, 15, 1, 0, 0, 0};
    EXPECT_EQ(QD9_OpenH264Encoder(main, &param, Units::Add, &units), 0);  // a frame duration of 0 divides nothing
    param.frameDuration = LONG(kFrame);
    ASSERT_EQ(QD9_OpenH264Encoder(main, &param, Units::Add, &units), 1);
    EXPECT_EQ(QD9_OpenH264Encoder(main, &param, Units::Add, &units), 0);  // one at a time

    void* audio = QVS_OpenAudioCaptureEx(u"mic");
    ASSERT_NE(audio, nullptr);
    const _AAC_ENCODER_PARAM aac = {2, 128000, 30, 0};
    ASSERT_EQ(QVS_OpenAudioAACEncoder(audio, &aac, nullptr, nullptr), 1);
    const std::string path = Keep(TempPath("composed.mp4"));
    Keep(path + ".info");
    void* muxer = QD9_CreateMP4Muxer(Wide(path).c_str(), 0, main, audio);
    ASSERT_NE(muxer, nullptr);
    ASSERT_EQ(QVS_StartMP4Muxer(muxer), 1);
    ASSERT_EQ(QVS_StartAudioCapture(audio), 1);
    constexpr int parked = 2;  // the capture thread and the wave mixer's
    ASSERT_TRUE(sim::WaitForParkedWaiters(parked));

    constexpr int kTicks = 45;
    for (int i = 0; i < kTicks; ++i) {
        ASSERT_TRUE(sim::AdvanceAndSettle(kFrame, parked, 10 * kMs));
        Tick(main);
    }
    QVS_StopMP4Muxer(muxer);  // detaches the renderer (after its last units) and the audio capture
    const int delivered = units.count;
    EXPECT_EQ(delivered, kTicks);
    // The encoder goes on once it holds its frames in flight again: the
    // callback still gets units, the file no more.
    for (int i = 0; i < 12; ++i) Tick(main);
    const int after = units.count;
    EXPECT_GT(after, delivered);
    QVS_StopAudioCapture(audio);
    QVS_DestroyMP4Muxer(muxer);
    QD9_CloseH264Encoder(main);
    Tick(main);
    EXPECT_EQ(units.count, after);  // nothing after the close
    EXPECT_GE(units.keys, 1);
    QVS_CloseAudioAACEncoder(audio);
    QVS_CloseAudioCapture(audio);

    if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + empty + "'"), "");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'"),
              "h264,320,240\naac\n");
    const std::string frames = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames,r_frame_rate -of csv=p=0 '" + path + "'");
    EXPECT_EQ(frames, "30/1," + std::to_string(delivered) + "\n");
    EXPECT_EQ(Shell("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "");  // decodes without error
    const Picture p = DecodeFrame(path, delivered / 2, int(kW), int(kH));
    ASSERT_EQ(p.width, int(kW));
    EXPECT_LE(Diff(p.At(40, 40), 0x00FF00), 12);
    EXPECT_LE(Diff(p.At(280, 40), 0x0000FF), 12);
    EXPECT_LE(Diff(p.At(120, 120), Blend(0xFFFFFF, 0x00FF00, 128)), 12);
    EXPECT_LE(Diff(p.At(200, 120), Blend(0xFFFFFF, 0x0000FF, 128)), 12);
}

// A recording of the composed frames runs from the first frame after its
// start, although the encoder's next key frame is 300 frames away (the start
// asks for one), to the last frame composed before its stop (the units the
// encoder still holds go into the file).
TEST_F(CompositorRecording, TheTrackRunsFromTheFrameAfterTheStartToTheLastBeforeTheStop) {
    sim::UseManualClock(50000000);
    ASSERT_EQ(QVS_Initialize(), 1);
    void* main = MainRenderer();
    ASSERT_NE(main, nullptr);
    Place(main, Solid(0x00FF00), 0, 0, 160, 240, 2);
    Units units;
    // Frames in flight inside the encoder (no low latency).
    const _H264_ENCODER_PARAM param = {kW, kH, LONG(kFrame), 1500, 4, 0, 300, 1, 0, 0, 0};
    ASSERT_EQ(QD9_OpenH264Encoder(main, &param, Units::Add, &units), 1);
    for (int i = 0; i < 20; ++i) Tick(main);  // past the encoder's first key frame
    const std::string path = Keep(TempPath("started.mp4"));
    Keep(path + ".info");
    void* muxer = QD9_CreateMP4Muxer(Wide(path).c_str(), 0, main, nullptr);
    ASSERT_NE(muxer, nullptr);
    for (int i = 0; i < 5; ++i) Tick(main);  // not started: nothing is written
    ASSERT_EQ(QVS_StartMP4Muxer(muxer), 1);
    constexpr int kTicks = 30;
    for (int i = 0; i < kTicks; ++i) Tick(main);
    QVS_StopMP4Muxer(muxer);
    QVS_DestroyMP4Muxer(muxer);
    QD9_CloseH264Encoder(main);
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
    EXPECT_EQ(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
                    "csv=p=0 '" + path + "'"),
              std::to_string(kTicks) + "\n");
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path +
                    "' | head -1"),
              "K_\n");
    EXPECT_EQ(Shell("ffmpeg -v error -i '" + path + "' -f null - 2>&1"), "");
}

// The unit callback closing the encoder on the render thread: the encoder
// goes once its picture is done, and no unit follows.
TEST_F(Compositor, TheUnitCallbackMayCloseTheEncoder) {
    void* main = MainRenderer();
    Place(main, Solid(0x00FF00), 0, 0, 100, 100, 0);
    struct Closer {
        void* main;
        int units = 0;
        static int OnUnit(const BYTE*, DWORD, const _ENCODED_FRAME_INFO*, DWORD, void* context) {
            auto* c = static_cast<Closer*>(context);
            ++c->units;
            QD9_CloseH264Encoder(c->main);
            return 1;
        }
    } closer{main};
    const _H264_ENCODER_PARAM param = {kW, kH, LONG(kFrame), 1000, 7, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(QD9_OpenH264Encoder(main, &param, Closer::OnUnit, &closer), 1);
    for (int i = 0; i < 10 && closer.units == 0; ++i) Tick(main);
    EXPECT_EQ(closer.units, 1);
    Tick(main);
    EXPECT_EQ(closer.units, 1);
    ASSERT_EQ(QD9_OpenH264Encoder(main, &param, Closer::OnUnit, &closer), 1);  // closed: it opens again
}

}  // namespace
}  // namespace d9_test
