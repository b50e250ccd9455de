// The exported recording functions over a virtual camera: an AVI recording
// of its frames, an MP4 recording of an H.264 slot through pause, resume,
// stop and destroy, the repair of a cut recording, and NULL handles.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "VuvIVIderar2.h"
#include "sim/control.h"
#include "sim/devices.h"
#include "sim/file_control.h"
#include "tests/audio/signal_util.h"
#include "tests/capture/capture_support.h"
#include "tests/encode/h264_test_util.h"

namespace {

using namespace capture_test;
using h264test::HaveTool;
const auto Sh = h264test::Run;

constexpr int kW = 320, kH = 240;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
// Polls until done() or 10 s have passed.
template <class F>
bool Eventually(F done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
std::string Probe(const std::string& entries, const std::string& path) {
    return Sh("ffprobe -v error -count_packets -select_streams v:0 -show_entries " + entries +
              " -of default=nw=1 '" + path + "'");
}

class RecordingExportsTest : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        vuv::mfx::Reset();
        id_ = OnlyStepCamera(MAKEFOURCC('N', 'V', '1', '2'), kW, kH, 333333);
        dir_ = h264test::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (h_) QVS_CloseVideoCapture(h_);
        vuv::mfx::Reset();
        Sh("rm -rf '" + dir_ + "'");
        CaptureTest::TearDown();
    }
    void* Open() {
        h_ = QVS_OpenVideoCapture(PathOf(id_).c_str());
        EXPECT_NE(h_, nullptr);
        EXPECT_EQ(QVS_SetVideoCaptureFormat(h_, QV_COLOR_FORMAT_NV12, kW, kH, 333333), 1);
        QVS_SetVideoCaptureCallbackEx(h_, nullptr, nullptr, TRUE);
        EXPECT_EQ(QVS_StartVideoCapture(h_), 1);
        return h_;
    }
    static _H264_ENCODER_PARAM SlotParam(LONG frameDuration = 333333) {
        _H264_ENCODER_PARAM p{};
        p.width = kW;
        p.height = kH;
        p.frameDuration = frameDuration;
        p.bitRate = 1000;
        p.targetUsage = 7;
        p.gopSize = 300;
        p.lowLatency = 1;
        return p;
    }
    void OpenSlot(int slot) {
        const _H264_ENCODER_PARAM p = SlotParam();
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, slot, &p, nullptr, nullptr), 1);
    }
    // One frame at a time: the stand-in's real-time bound is for a frame that
    // stalls, and hundreds of frames at once can outlast it on a loaded machine.
    void Deliver(int n) {
        for (int k = 0; k < n; ++k) ASSERT_EQ(sim::DeliverFrames(id_, 1), 1) << "frame " << k << " of " << n;
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    int id_ = 0;
    void* h_ = nullptr;
    std::string dir_;
};

TEST_F(RecordingExportsTest, NullHandlesAndArgumentsAreRefused) {
    EXPECT_EQ(QVS_StartAVIMuxer(nullptr), 0);
    QVS_StopAVIMuxer(nullptr);
    QVS_DestroyAVIMuxer(nullptr);
    EXPECT_EQ(QVS_StartMP4Muxer(nullptr), 0);
    EXPECT_EQ(QVS_ResumeMP4Muxer(nullptr), 0);
    EXPECT_EQ(QVS_PauseMP4Muxer(nullptr), 0);
    QVS_StopMP4Muxer(nullptr);
    QVS_DestroyMP4Muxer(nullptr);
    QVS_ReCloseBadMP4(nullptr, nullptr);
    EXPECT_EQ(QVS_CreateAVIMuxer(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QVS_CreateMP4MuxerEx(nullptr, 0, TRUE, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(QVS_CreateMP4MuxerEx3(nullptr, 0, TRUE, nullptr, nullptr, 0), nullptr);
    // A slot outside 0..3 makes no file.
    const std::u16string path = U16(Path("slot.mp4"));
    EXPECT_EQ(QVS_CreateMP4MuxerEx(path.c_str(), 0, TRUE, nullptr, nullptr, 4), nullptr);
    EXPECT_EQ(QVS_CreateMP4MuxerEx3(path.c_str(), 0, TRUE, nullptr, nullptr, -1), nullptr);
    EXPECT_FALSE(Exists(Path("slot.mp4")));
    EXPECT_EQ(QVS_CreateMP4Muxer(), nullptr);
    EXPECT_EQ(QVS_MP4MuxerAddVideoStream(), 0);
    EXPECT_EQ(QVS_MP4MuxerAddAudioStream(), 0);
    EXPECT_EQ(QVS_MP4MuxerPutFrame(), 0);
}

TEST_F(RecordingExportsTest, AviRecordsTheCaptureFromStartUntilStop) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    const std::string path = Path("capture.avi");
    void* avi = QVS_CreateAVIMuxer(U16(path).c_str(), h_, nullptr);
    ASSERT_NE(avi, nullptr);
    Deliver(2);  // not started: nothing written
    ASSERT_EQ(QVS_StartAVIMuxer(avi), 1);
    Deliver(5);
    QVS_StopAVIMuxer(avi);
    EXPECT_EQ(QVS_StartAVIMuxer(avi), 1);  // started again, but nothing arrives
    Deliver(3);
    QVS_DestroyAVIMuxer(avi);
    const std::string probe = Probe("stream=codec_name,width,height,r_frame_rate,nb_read_packets", path);
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_packets=5"), std::string::npos) << probe;
}

// Rates that are no whole number of frames per second keep their frame duration in both files.
TEST_F(RecordingExportsTest, FractionalRatesKeepTheirFrameDurationInAviAndMp4) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        LONG frameDuration;
        int frames;  // 10 s
        const char* rate;
    } cases[] = {{333667, 300, "30000/1001"}, {166833, 600, "60000/1001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        id_ = OnlyStepCamera(MAKEFOURCC('N', 'V', '1', '2'), kW, kH, c.frameDuration);
        h_ = QVS_OpenVideoCapture(PathOf(id_).c_str());
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(QVS_SetVideoCaptureFormat(h_, QV_COLOR_FORMAT_NV12, kW, kH, c.frameDuration), 1);
        QVS_SetVideoCaptureCallbackEx(h_, nullptr, nullptr, TRUE);
        ASSERT_EQ(QVS_StartVideoCapture(h_), 1);
        const _H264_ENCODER_PARAM p = SlotParam(c.frameDuration);
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 0, &p, nullptr, nullptr), 1);
        const std::string avi = Path("rate.avi"), mp4 = Path("rate.mp4");
        void* a = QVS_CreateAVIMuxer(U16(avi).c_str(), h_, nullptr);
        void* m = QVS_CreateMP4MuxerEx(U16(mp4).c_str(), 0, FALSE, h_, nullptr, 0);
        ASSERT_TRUE(a && m);
        ASSERT_EQ(QVS_StartAVIMuxer(a), 1);
        ASSERT_EQ(QVS_StartMP4Muxer(m), 1);
        Deliver(c.frames);
        QVS_StopMP4Muxer(m);
        QVS_StopAVIMuxer(a);
        QVS_DestroyMP4Muxer(m);
        QVS_DestroyAVIMuxer(a);
        QVS_CloseVideoCapture(h_);
        h_ = nullptr;

        const double seconds = c.frames * double(c.frameDuration) / 1e7, frame = c.frameDuration / 1e7;
        for (const std::string& path : {avi, mp4}) {
            SCOPED_TRACE(path);
            const std::string probe = Probe("stream=r_frame_rate,duration,nb_read_packets", path);
            EXPECT_NE(probe.find(std::string("r_frame_rate=") + c.rate), std::string::npos) << probe;
            EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(c.frames)), std::string::npos) << probe;
            const size_t at = probe.find("duration=");
            ASSERT_NE(at, std::string::npos) << probe;
            EXPECT_NEAR(std::atof(probe.c_str() + at + 9), seconds, frame) << probe;
        }
    }
}

TEST_F(RecordingExportsTest, Mp4RecordsTheSlotWhileRunningAndItsCutCopyCanBeRepaired) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    OpenSlot(1);
    const std::string path = Path("sub/capture.mp4");  // missing folders are made
    void* mp4 = QVS_CreateMP4MuxerEx(U16(path).c_str(), 0, TRUE, h_, nullptr, 1);
    ASSERT_NE(mp4, nullptr);
    EXPECT_TRUE(Exists(path + ".info"));
    Deliver(3);  // created paused: nothing written
    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);  // the slot's next frame is a key frame
    Deliver(6);
    ASSERT_EQ(QVS_PauseMP4Muxer(mp4), 1);  // the sixth frame's unit comes out paused
    Deliver(5);
    ASSERT_EQ(QVS_ResumeMP4Muxer(mp4), 1);  // a key frame again
    Deliver(40);  // more than a second: a chunk and its journal entries reach the disk
    ASSERT_TRUE(Eventually([&] { return SizeOf(path) > 10000; }));  // written by the muxer's worker
    // A copy of the file and its journal as a cut recording leaves them.
    const std::string cut = Path("cut.mp4");
    Sh("cp '" + path + "' '" + cut + "' && cp '" + path + ".info' '" + cut + ".info'");
    QVS_StopMP4Muxer(mp4);
    QVS_StopMP4Muxer(mp4);  // repeats only the pause
    Deliver(3);
    QVS_DestroyMP4Muxer(mp4);
    EXPECT_FALSE(Exists(path + ".info"));
    const std::string probe = Probe("stream=codec_name,width,height,time_base,nb_read_packets", path);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("time_base=1/1000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_packets=45"), std::string::npos) << probe;  // the stop drains the slot

    QVS_ReCloseBadMP4(U16(cut).c_str(), U16(cut + ".info").c_str());
    EXPECT_TRUE(Exists(cut + ".info"));  // the journal stays
    const std::string repaired = Probe("stream=codec_name,nb_read_packets", cut);
    EXPECT_NE(repaired.find("codec_name=h264"), std::string::npos) << repaired;
    const size_t at = repaired.find("nb_read_packets=");
    ASSERT_NE(at, std::string::npos) << repaired;
    EXPECT_GE(std::atoi(repaired.c_str() + at + 16), 30) << repaired;  // at least the chunk on disk
}

// With key frames 10 s apart, the track still starts with the first frame after the start and after
// the resume, and the stop writes the slot's last units; the slot encodes on for its callback.
TEST_F(RecordingExportsTest, TheTrackHoldsTheFramesFromStartAndResumeThroughStop) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    std::string stream;  // the slot's units, as its callback sees them
    const _H264_ENCODER_PARAM p = SlotParam();
    auto collect = [](const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO*, DWORD, void* context) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), bytes);
        return 1;
    };
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 0, &p, collect, &stream), 1);
    const std::string path = Path("keys.mp4");
    void* mp4 = QVS_CreateMP4MuxerEx(U16(path).c_str(), 1000, FALSE, h_, nullptr, 0);
    ASSERT_NE(mp4, nullptr);
    Deliver(4);
    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
    Deliver(10);
    ASSERT_EQ(QVS_PauseMP4Muxer(mp4), 1);
    Deliver(5);
    ASSERT_EQ(QVS_ResumeMP4Muxer(mp4), 1);
    Deliver(12);
    QVS_StopMP4Muxer(mp4);
    QVS_DestroyMP4Muxer(mp4);
    Deliver(5);
    QVS_CloseVideoH264Encoder(h_, 0);
    const std::string es = Path("slot.h264");
    FILE* f = fopen(es.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(stream.data(), 1, stream.size(), f);
    fclose(f);
    // Every frame but the last (still in the encoder at the close) decodes from the slot's stream.
    EXPECT_EQ(Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + es + "'"),
              "35\n");
    // The tenth frame's unit leaves the encoder while the muxer is paused.
    const std::string probe = Probe("stream=nb_read_packets", path);
    EXPECT_NE(probe.find("nb_read_packets=21"), std::string::npos) << probe;
    EXPECT_EQ(Sh("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + path +
                 "' | grep -c K"),
              "2\n");
    EXPECT_EQ(Sh("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
}

// A slot with B-frames: its recording, and the repair of a cut copy of it, show the first picture at 0
// and decode in presentation order without a warning.
TEST_F(RecordingExportsTest, BFrameRecordingsStartAtZeroWrittenAndRepaired) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    Open();
    _H264_ENCODER_PARAM p = SlotParam();
    p.lowLatency = 0;
    p.gopSize = 30;
    p.gopRefDist = 3;
    p.profile = 77;  // Main
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 0, &p, nullptr, nullptr), 1);
    const std::string path = Path("b.mp4"), cut = Path("cut.mp4");
    void* mp4 = QVS_CreateMP4MuxerEx(U16(path).c_str(), 0, TRUE, h_, nullptr, 0);
    ASSERT_NE(mp4, nullptr);
    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
    Deliver(75);  // two chunks on the disk
    Sh("cp '" + path + "' '" + cut + "' && cp '" + path + ".info' '" + cut + ".info'");
    QVS_StopMP4Muxer(mp4);
    QVS_DestroyMP4Muxer(mp4);
    ASSERT_EQ(MP4Close2(U16(cut).c_str(), U16(cut + ".info").c_str(), 0), true);
    for (const std::string& file : {path, cut}) {
        SCOPED_TRACE(file);
        EXPECT_NE(Probe("stream=start_time", file).find("start_time=0.000000"), std::string::npos);
        EXPECT_EQ(Sh("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1"), "");
        // Presentation times rise in the order of the decoded frames.
        const std::string pts = Sh("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" +
                                   file + "'");
        long last = -1, frames = 0;
        for (const char* at = pts.c_str(); *at; ++frames) {
            char* end = nullptr;
            const long v = std::strtol(at, &end, 10);
            EXPECT_GT(v, last) << "frame " << frames;
            last = v;
            at = *end ? end + 1 : end;
        }
        EXPECT_GE(frames, file == path ? 75 : 60);
    }
    // The stream is reordered: some packets are shown later than they are decoded.
    EXPECT_NE(Sh("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 '" + path +
                 "' | awk -F, '$1 != $2' | head -1"),
              "");
}

// Video at 29.97 frames per second and WASAPI audio recorded together under the manual clock: the video
// lasts exactly its frames, and the tracks do not drift apart: after two minutes their ends lie as far
// apart as after 12 s (the audio path's own start and stop losses are the same in both).
TEST_F(RecordingExportsTest, VideoAndAudioStayTogetherForTwoMinutes) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    constexpr LONG kDuration = 333667;
    constexpr uint64_t kStep = 100000;  // 10 ms
    sim::ClearEndpoints();
    sim::AudioEndpoint mic = sim::DefaultEndpoint();
    mic.id = u"id-mic";
    mic.path = u"mic";
    sim::DeclareEndpoint(mic);
    sim::Camera cam = sim::DefaultCamera();
    cam.pins[0].capabilities.clear();
    cam.pins[0].capabilities.push_back(sim::MakeVideoCapability(MAKEFOURCC('N', 'V', '1', '2'), kW, kH, kDuration));
    id_ = OnlyCamera(cam);
    sim::SetCameraStepMode(id_, true);
    sim::UseManualClock(0);
    ASSERT_EQ(QVS_Initialize(), 1);
    h_ = QVS_OpenVideoCapture(PathOf(id_).c_str());
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h_, QV_COLOR_FORMAT_NV12, kW, kH, kDuration), 1);
    QVS_SetVideoCaptureCallbackEx(h_, nullptr, nullptr, TRUE);
    ASSERT_EQ(QVS_StartVideoCapture(h_), 1);
    struct Ends {
        double video = 0, sound = 0, frames = 0;
    };
    auto record = [&](int seconds, const std::string& path, Ends& ends) {
        void* audio = QVS_OpenAudioCaptureEx(u"mic");  // a capture starts once per open
        ASSERT_NE(audio, nullptr);
        const _H264_ENCODER_PARAM p = SlotParam(kDuration);
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 0, &p, nullptr, nullptr), 1);
        const _AAC_ENCODER_PARAM aac = {2, 128000, 30, 0};
        ASSERT_EQ(QVS_OpenAudioAACEncoder(audio, &aac, nullptr, nullptr), 1);
        void* mp4 = QVS_CreateMP4MuxerEx(U16(path).c_str(), 0, FALSE, h_, audio, 0);
        ASSERT_NE(mp4, nullptr);
        ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
        const uint64_t start = sim::ClockNow();
        ASSERT_EQ(QVS_StartAudioCapture(audio), 1);
        // The device's clock, the capture thread, the wave mixer's task and
        // the level meter's timer have done what each step allows before the
        // clock moves on: the mixer keeps to the clock and ticks for every
        // period before the stop.
        ASSERT_TRUE(sim::WaitForSettledThreads());
        uint64_t delivered = 0;
        for (uint64_t t = kStep; t <= uint64_t(seconds) * 10000000; t += kStep) {
            ASSERT_TRUE(sim::AdvanceAndSettleThreads(kStep));
            for (; start + delivered * kDuration <= sim::ClockNow(); ++delivered) Deliver(1);
        }
        QVS_StopAudioCapture(audio);
        QVS_StopMP4Muxer(mp4);
        QVS_DestroyMP4Muxer(mp4);
        QVS_CloseAudioAACEncoder(audio);
        QVS_CloseAudioCapture(audio);
        QVS_CloseVideoH264Encoder(h_, 0);
        auto duration = [&](const char* stream) {
            return std::atof(Sh("ffprobe -v error -select_streams " + std::string(stream) +
                                " -show_entries stream=duration -of csv=p=0 '" + path + "'")
                                 .c_str());
        };
        ends = {duration("v:0"), duration("a:0"), double(delivered)};
    };
    Ends shortRun, longRun;
    ASSERT_NO_FATAL_FAILURE(record(12, Path("short.mp4"), shortRun));
    ASSERT_NO_FATAL_FAILURE(record(120, Path("long.mp4"), longRun));
    for (const Ends* e : {&shortRun, &longRun}) EXPECT_NEAR(e->video, e->frames * kDuration / 1e7, 0.002);
    // The audio track's length is whole AAC frames (21.3 ms) and varies by a frame at either end with the
    // audio path's start and stop: within two frames, the tracks have not drifted apart.
    EXPECT_NEAR(longRun.video - longRun.sound, shortRun.video - shortRun.sound, 2 * 1024 / 48000.0 + 0.001)
        << "12 s: video " << shortRun.video << " s, audio " << shortRun.sound << " s; 120 s: video " << longRun.video
        << " s, audio " << longRun.sound << " s";
}

// A recording of a camera and a microphone that capture a counter from the
// same moment, for both audio families, with the muxer created before the
// captures start or while they run, and started at once or later: the audio
// track starts with the sample captured with the first picture after the
// start, and ends with the last one captured before the stop, the video track
// with the last picture before it.
TEST_F(RecordingExportsTest, TheAudioTrackStartsAndEndsWithTheVideo) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr LONG kDuration = 333333;
    constexpr uint64_t kStep = 100000;  // 10 ms, one capture block
    constexpr uint64_t kRecorded = 30000000;  // 3 s from the start
    constexpr double kAacFrame = 1024 / 48000.0;
    struct Case {
        const char* name;
        uint64_t running;  // how long the captures run before the muxer is created
        uint64_t delay;    // from the muxer's creation to its start
    } cases[] = {
        {"created and started before the captures start", 0, 0},
        {"started 0.5 s after its creation", 0, 5000000},
        {"started 1.5 s after its creation", 0, 15000000},
        {"created 1 s into the captures", 10000000, 0},
        {"created 1 s into the captures, started 0.5 s later", 10000000, 5000000},
    };
    sim::ClearEndpoints();
    sim::AudioEndpoint mic = sim::DefaultEndpoint();
    mic.path = u"mic";
    mic.signal = sim::AudioSignal::Counter;
    sim::DeclareEndpoint(mic);
    sim::ClearDSoundDevices();
    sim::DSoundDevice device = sim::DefaultDSoundCapture();
    device.signal = sim::AudioSignal::Counter;
    sim::DeclareDSoundDevice(device);
    sim::DeclareDSoundDevice(sim::DefaultDSoundPlayback());
    sim::UseManualClock(0);
    ASSERT_EQ(QVS_Initialize(), 1);
    Open();
    for (const Case& c : cases) {
        for (const bool dsound : {false, true}) {
            SCOPED_TRACE(std::string(dsound ? "DirectSound, " : "WASAPI, ") + c.name);
            const std::string path = Path(dsound ? "dsound.mp4" : "wasapi.mp4");
            void* audio = dsound ? QVS_OpenAudioCapture3(&device.guid) : QVS_OpenAudioCaptureEx(u"mic");
            ASSERT_NE(audio, nullptr);
            if (dsound) {
                ASSERT_EQ(QVS_SetAudioCaptureFormat3(audio, 48000, 2, 480, 10), 1);
                ASSERT_EQ(QVS_OpenAudioAACEncoder3(audio, nullptr, nullptr, nullptr), 1);
            } else {
                const _AAC_ENCODER_PARAM aac = {2, 128000, 30, 0};
                ASSERT_EQ(QVS_OpenAudioAACEncoder(audio, &aac, nullptr, nullptr), 1);
            }
            OpenSlot(0);
            void* mp4 = nullptr;
            auto create = [&] {
                mp4 = dsound ? QVS_CreateMP4MuxerEx3(U16(path).c_str(), 0, FALSE, h_, audio, 0)
                             : QVS_CreateMP4MuxerEx(U16(path).c_str(), 0, FALSE, h_, audio, 0);
                ASSERT_NE(mp4, nullptr);
            };
            if (!c.running) {
                ASSERT_NO_FATAL_FAILURE(create());
                if (!c.delay) {
                    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
                }
            }
            // The counter and the camera's frames start together.
            const uint64_t start = sim::ClockNow();
            ASSERT_EQ(dsound ? QVS_StartAudioCapture3(audio) : QVS_StartAudioCapture(audio), 1);
            // Each step's blocks are captured and mixed before the clock moves on.
            ASSERT_TRUE(sim::WaitForSettledThreads());
            uint64_t delivered = 0, firstRecorded = 0;
            const uint64_t created = c.running, started = c.running + c.delay;
            for (uint64_t t = 0; t <= started + kRecorded; t += kStep) {
                if (t) {
                    ASSERT_TRUE(sim::AdvanceAndSettleThreads(kStep));
                }
                if (c.running && t == created) {
                    ASSERT_NO_FATAL_FAILURE(create());
                }
                if ((c.running || c.delay) && t == started) {
                    // Just before a frame: the slot makes it a key frame, the first picture of the track.
                    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
                    firstRecorded = delivered;
                }
                for (; start + delivered * kDuration <= sim::ClockNow(); ++delivered) Deliver(1);
            }
            if (dsound) {
                QVS_StopAudioCapture3(audio);
            } else {
                QVS_StopAudioCapture(audio);
            }
            QVS_StopMP4Muxer(mp4);
            QVS_DestroyMP4Muxer(mp4);
            if (dsound) {
                QVS_CloseAudioCapture3(audio);
            } else {
                QVS_CloseAudioCapture(audio);
            }
            QVS_CloseVideoH264Encoder(h_, 0);

            // Presentation times: video frame k at k frame durations, every frame from the start in the file.
            auto packets = [&](const char* stream) {
                std::vector<std::pair<double, double>> out;  // pts, duration
                std::istringstream in(Sh("ffprobe -v error -select_streams " + std::string(stream) +
                                         " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + path + "'"));
                std::string line;
                double pts = 0, duration = 0;
                while (std::getline(in, line))
                    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2) out.emplace_back(pts, duration);
                return out;
            };
            const auto video = packets("v:0"), sound = packets("a:0");
            ASSERT_EQ(video.size(), delivered - firstRecorded);
            ASSERT_GT(sound.size(), 100u);
            EXPECT_NEAR(video.front().first, 0, 1e-3);
            // The decoded sound (the codec's priming cut by the edit list) carries the counter: frame n of the
            // capture, 0 at its start. Its value a little way in tells what was captured at presentation 0.
            std::vector<int16_t> pcm;
            ASSERT_TRUE(audiotest::Decode(path, 2, &pcm));
            constexpr size_t kProbe = 2048, kWindow = 512;
            ASSERT_GT(pcm.size(), 2 * (kProbe + kWindow));
            std::vector<long> counter;
            for (size_t i = kProbe; i < kProbe + kWindow; ++i)
                counter.push_back(uint16_t(pcm[2 * i] - int(i - kProbe)));
            std::nth_element(counter.begin(), counter.begin() + kWindow / 2, counter.end());
            // Seconds after the first picture; the counter wraps every 65536 frames.
            const double firstPicture = double(firstRecorded * kDuration) / 1e7;
            double soundAtZero = (counter[kWindow / 2] - double(kProbe)) / 48000 - firstPicture;
            soundAtZero -= 65536 / 48000.0 * std::round(soundAtZero / (65536 / 48000.0));
            EXPECT_NEAR(soundAtZero, 0, 0.020) << "the sound at presentation 0 was captured " << soundAtZero * 1000
                                               << " ms after the first picture";
            const double videoEnd = video.back().first + video.back().second;
            const double soundEnd = sound.back().first + sound.back().second;
            EXPECT_NEAR(soundEnd, videoEnd, kAacFrame + kDuration / 1e7)
                << "video ends at " << videoEnd << " s, audio at " << soundEnd << " s";
        }
    }
}

TEST_F(RecordingExportsTest, StoppingAMuxerLeavesTheSlotToTheMuxerAttachedAfterIt) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    OpenSlot(0);
    const std::string first = Path("first.mp4"), second = Path("second.mp4");
    void* a = QVS_CreateMP4MuxerEx(U16(first).c_str(), 1000, FALSE, h_, nullptr, 0);
    void* b = QVS_CreateMP4MuxerEx(U16(second).c_str(), 1000, FALSE, h_, nullptr, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(Exists(first + ".info"));  // journal 0: none written
    QVS_StartMP4Muxer(b);
    QVS_StopMP4Muxer(a);
    Deliver(5);
    QVS_StopMP4Muxer(b);
    QVS_DestroyMP4Muxer(a);
    QVS_DestroyMP4Muxer(b);
    const std::string probe = Probe("stream=nb_read_packets", second);
    EXPECT_NE(probe.find("nb_read_packets=5"), std::string::npos) << probe;
}

// A full disk during an AVI recording: the recorder stops writing at the
// first failed write and says so once (no trace line for the frames after
// it); destroying it leaves a finished file of what was written.
TEST_F(RecordingExportsTest, AFullDiskStopsAnAviRecordingOnceAndLeavesItFinished) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    const std::string path = Path("full.avi");
    void* avi = QVS_CreateAVIMuxer(U16(path).c_str(), h_, nullptr);
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(QVS_StartAVIMuxer(avi), 1);
    sim::DebugCapture debug;
    sim::LimitFileSize(1 << 20);  // room for about eight frames
    const std::string stopped = "avi2: recording stopped, a write failed";
    Deliver(30);
    ASSERT_TRUE(Eventually([&] { return debug.Contains(stopped); }));
    const size_t traced = Count(debug.Text(), "avi2 WriteStream:");
    Deliver(10);
    QVS_StopAVIMuxer(avi);
    QVS_DestroyAVIMuxer(avi);
    sim::LimitFileSize(0);
    const std::string text = debug.Text();
    EXPECT_EQ(Count(text, stopped), 1u);
    EXPECT_EQ(Count(text, "avi2 WriteStream:"), traced);
    EXPECT_EQ(Sh("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
    const std::string probe = Probe("stream=nb_read_packets", path);
    const size_t at = probe.find("nb_read_packets=");
    ASSERT_NE(at, std::string::npos) << probe;
    EXPECT_GE(std::atoi(probe.c_str() + at + 16), 4) << probe;
}

// A full disk during an MP4 recording: reported once on the debugger output,
// pause and resume return 0 from then on, and the file that the muxer could
// not finish is repaired with what reached the disk.
TEST_F(RecordingExportsTest, AFullDiskStopsAnMp4RecordingOnceAndLeavesItRepairable) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    OpenSlot(0);
    const std::string path = Path("full.mp4");
    void* mp4 = QVS_CreateMP4MuxerEx(U16(path).c_str(), 0, TRUE, h_, nullptr, 0);
    ASSERT_NE(mp4, nullptr);
    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
    ASSERT_EQ(QVS_H264EncoderForceKeyFrame(h_, 0), 1);
    Deliver(45);  // the first second's chunk reaches the disk
    ASSERT_TRUE(Eventually([&] { return SizeOf(path) > 10000; }));
    sim::DebugCapture debug;
    // No file may grow past a little more than it holds now: the next chunk fails.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    const rlim_t room = rlim_t(SizeOf(path)) + 2000;
    struct rlimit limit = {room, saved.rlim_max};
    auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Deliver(45);
    const bool failed = Eventually([&] { return QVS_ResumeMP4Muxer(mp4) == 0; });
    const int paused = QVS_PauseMP4Muxer(mp4);
    const int resumed = QVS_ResumeMP4Muxer(mp4);
    QVS_StopMP4Muxer(mp4);
    QVS_DestroyMP4Muxer(mp4);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(failed);
    EXPECT_EQ(paused, 0);
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(Count(debug.Text(), "CMP4MuxerModule: recording stopped, a write into the file failed"), 1u);
    ASSERT_TRUE(Exists(path + ".info"));  // not finished: the journal stays for the repair
    QVS_ReCloseBadMP4(U16(path).c_str(), U16(path + ".info").c_str());
    const std::string repaired = Probe("stream=codec_name,nb_read_packets", path);
    const size_t at = repaired.find("nb_read_packets=");
    ASSERT_NE(at, std::string::npos) << repaired;
    EXPECT_GE(std::atoi(repaired.c_str() + at + 16), 30) << repaired;
}

}  // namespace
