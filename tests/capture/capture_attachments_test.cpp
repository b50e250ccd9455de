// What a running capture feeds besides its callbacks: snapshot files, H.264
// encoder slots with their stamps and key frames, and the MP4 video track a
// slot feeds; plus the exported hardware test and the older H.264 entry
// points.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture/dshow_capture_ex.h"
#include "capture_support.h"
#include "record/avi_file2.h"
#include "record/mp4_muxer_module.h"
#include "tests/encode/h264_test_util.h"

namespace {

using namespace capture_test;
using h264test::HaveTool;
using h264test::ParseNals;
using Shell = std::string (*)(const std::string&);
const Shell Sh = h264test::Run;

constexpr uint32_t kSolid = 0xFF3070C0;  // R 0x30, G 0x70, B 0xC0
constexpr int kW = 320, kH = 240;

// One camera offering every format at kW x kH, 30 frames per second, showing
// one colour.
sim::Camera SolidCamera() {
    sim::Camera c = sim::DefaultCamera();
    c.pattern = sim::FramePattern::Solid;
    c.solidColor = kSolid;
    c.pins[0].capabilities.clear();
    for (DWORD f : {DWORD(MAKEFOURCC('Y', 'U', 'Y', '2')), DWORD(MAKEFOURCC('U', 'Y', 'V', 'Y')),
                    DWORD(MAKEFOURCC('N', 'V', '1', '2')), DWORD(MAKEFOURCC('I', '4', '2', '0')), DWORD(24),
                    DWORD(32)})
        c.pins[0].capabilities.push_back(sim::MakeVideoCapability(f, kW, kH, 333333));
    return c;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

struct Unit {
    std::vector<uint8_t> data;
    _ENCODED_FRAME_INFO info;
    DWORD infoBytes;
    DWORD thread;
};

// Collects the access units of one slot.
struct Units {
    std::mutex mutex;
    std::vector<Unit> units;
    static int Callback(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                        void* self) {
        auto* u = static_cast<Units*>(self);
        std::lock_guard<std::mutex> lock(u->mutex);
        u->units.push_back({std::vector<uint8_t>(data, data + bytes), *info, infoBytes, GetCurrentThreadId()});
        return 0;
    }
    std::vector<Unit> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return units;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return units.size();
    }
};

bool IsIdr(const Unit& u) {
    for (const auto& n : ParseNals(u.data))
        if (n.type == 5) return true;
    return false;
}

_H264_ENCODER_PARAM Param(LONG frameDuration = 333333, bool lowLatency = true) {
    _H264_ENCODER_PARAM p{};
    p.width = kW;
    p.height = kH;
    p.frameDuration = frameDuration;
    p.bitRate = 1000;
    p.targetUsage = 7;
    p.gopSize = 300;
    p.lowLatency = lowLatency ? 1 : 0;
    return p;
}

class AttachmentTest : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        vuv::mfx::Reset();
        id_ = OnlyCamera(SolidCamera());
        sim::SetCameraStepMode(id_, true);
        dir_ = h264test::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (h_) QVS_CloseVideoCapture(h_);
        EXPECT_EQ(vuv::mfx::OpenSessions(), 0);  // closing the capture closed its encoders
        vuv::mfx::Reset();
        Sh("rm -rf '" + dir_ + "'");
        CaptureTest::TearDown();
    }
    // Opens the camera in the format, delivering frames straight from the
    // device's thread, one at a time as the test asks.
    void* Open(_QV_COLOR_FORMAT format) {
        h_ = QVS_OpenVideoCapture(PathOf(id_).c_str());
        EXPECT_NE(h_, nullptr);
        EXPECT_EQ(QVS_SetVideoCaptureFormat(h_, format, kW, kH, 333333), 1);
        QVS_SetVideoCaptureCallbackEx(h_, nullptr, nullptr, TRUE);
        EXPECT_EQ(QVS_StartVideoCapture(h_), 1);
        return h_;
    }
    void Deliver(int n) { ASSERT_EQ(sim::DeliverFrames(id_, n), n); }
    // Delivers frames until every file exists (the writer drops frames while
    // a picture waits): a few seconds at most.
    bool DeliverUntilWritten(const std::vector<std::string>& paths) {
        for (int i = 0; i < 500; ++i) {
            bool all = true;
            for (const auto& p : paths) all = all && FileExists(p);
            if (all) return true;
            if (sim::DeliverFrames(id_, 1) != 1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The centre pixel of a picture file as ffmpeg decodes it to R, G, B.
    std::vector<int> CentrePixel(const std::string& path) {
        const std::string rgb = Sh("ffmpeg -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
        const size_t at = (size_t(kH / 2) * kW + kW / 2) * 3;
        if (rgb.size() != size_t(kW) * kH * 3) return {};
        return {uint8_t(rgb[at]), uint8_t(rgb[at + 1]), uint8_t(rgb[at + 2])};
    }

    int id_ = 0;
    void* h_ = nullptr;
    std::string dir_;
};

// --- Snapshots ----------------------------------------------------------------------

TEST_F(AttachmentTest, SnapshotsOfARunningCaptureAreReadableInTheirFormat) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        _QV_COLOR_FORMAT format;
        const char* name;
        const char* codec;
    };
    const Case cases[] = {{QV_COLOR_FORMAT_YUY2, "yuy2.jpg", "mjpeg"}, {QV_COLOR_FORMAT_NV12, "nv12.BMP", "bmp"},
                          {QV_COLOR_FORMAT_I420, "i420.JPG", "mjpeg"}, {QV_COLOR_FORMAT_RGB24, "rgb24.bmp", "bmp"},
                          {QV_COLOR_FORMAT_RGB32, "rgb32.jpg", "mjpeg"}, {QV_COLOR_FORMAT_UYVY, "uyvy.bmp", "bmp"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = Open(c.format);
        const std::string path = Path(c.name);
        ASSERT_EQ(QVS_VideoCaptureCreateSnapShot(h, U16(path).c_str(), 90), 1);
        ASSERT_TRUE(DeliverUntilWritten({path}));
        const std::string probe = Sh("ffprobe -v error -show_entries stream=codec_name,width,height -of "
                                      "default=nw=1 '" + path + "'");
        EXPECT_NE(probe.find(std::string("codec_name=") + c.codec), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
        EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
        const std::vector<int> px = CentrePixel(path);
        ASSERT_EQ(px.size(), 3u);
        EXPECT_NEAR(px[0], 0x30, 12);
        EXPECT_NEAR(px[1], 0x70, 12);
        EXPECT_NEAR(px[2], 0xC0, 12);
        QVS_CloseVideoCapture(h);
        h_ = nullptr;
    }
}

TEST_F(AttachmentTest, OneSnapshotRequestAtATime) {
    void* h = Open(QV_COLOR_FORMAT_NV12);
    const std::string pattern = Path("shot%02d.bmp");
    ASSERT_EQ(QVS_VideoCaptureCreateSnapShotEx(h, U16(pattern).c_str(), 3, 0), 1);
    Deliver(1);
    // The series is still being written: refused, and the series goes on.
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(h, U16(Path("other.bmp")).c_str(), 0), 0);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShotEx(h, U16(pattern).c_str(), 3, 0), 0);
    ASSERT_TRUE(DeliverUntilWritten({Path("shot00.bmp"), Path("shot01.bmp"), Path("shot02.bmp")}));
    // Once the worker has ended a new request is taken.
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken = QVS_VideoCaptureCreateSnapShot(h, U16(Path("later.jpg")).c_str(), 80) == 1;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(taken);
    EXPECT_TRUE(DeliverUntilWritten({Path("later.jpg")}));
    EXPECT_FALSE(FileExists(Path("other.bmp")));
    EXPECT_FALSE(FileExists(Path("shot03.bmp")));
}

TEST_F(AttachmentTest, SnapshotRequestsThatCannotBeWrittenAreRefused) {
    void* h = Open(QV_COLOR_FORMAT_YUY2);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(nullptr, U16(Path("a.bmp")).c_str(), 0), 0);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShotEx(nullptr, U16(Path("a%d.bmp")).c_str(), 2, 0), 0);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(h, nullptr, 0), 0);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(h, u"", 80), 0);                            // no file to write
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(h, U16(Path("q.jpg")).c_str(), 0), 0);     // JPEG quality 0
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShotEx(h, U16(Path("a.bmp")).c_str(), 2, 0), 0);  // no number in the pattern
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShotEx(h, U16(Path("a%d.bmp")).c_str(), -1, 0), 0);
    // The pin's format cannot be read: nothing is started.
    vuv::sim::ArmFault("IAMStreamConfig.GetFormat", 1);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(h, U16(Path("b.bmp")).c_str(), 0), 0);
    Deliver(2);
    EXPECT_EQ(QVS_VideoCaptureCreateSnapShot(h, U16(Path("c.bmp")).c_str(), 0), 1);
}

// --- H.264 encoder slots ----------------------------------------------------------

// Every accepted capture format gives units; the others, a size other than
// the capture's, and bad arguments give 0 and leave the slot as it was.
TEST_F(AttachmentTest, SlotsOpenOnlyForFormatsAndSizesTheEncoderCanRead) {
    struct Case {
        _QV_COLOR_FORMAT format;
        int expected;
    };
    const Case cases[] = {{QV_COLOR_FORMAT_NV12, 1}, {QV_COLOR_FORMAT_I420, 1}, {QV_COLOR_FORMAT_YUY2, 1},
                          {QV_COLOR_FORMAT_RGB32, 1}, {QV_COLOR_FORMAT_UYVY, 0}, {QV_COLOR_FORMAT_RGB24, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        void* h = Open(c.format);
        Units units;
        const _H264_ENCODER_PARAM p = Param();
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 1, &p, Units::Callback, &units), c.expected);
        Deliver(4);  // a unit comes out when the next frame goes in
        EXPECT_EQ(units.Count(), c.expected ? 3u : 0u);
        QVS_CloseVideoCapture(h);
        h_ = nullptr;
        EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    }

    void* h = Open(QV_COLOR_FORMAT_NV12);
    Units units;
    _H264_ENCODER_PARAM p = Param();
    EXPECT_EQ(QVS_OpenVideoH264Encoder(nullptr, 0, &p, Units::Callback, &units), 0);
    EXPECT_EQ(QVS_OpenVideoH264Encoder(h, 0, nullptr, Units::Callback, &units), 0);
    EXPECT_EQ(QVS_OpenVideoH264Encoder(h, -1, &p, Units::Callback, &units), 0);
    EXPECT_EQ(QVS_OpenVideoH264Encoder(h, 4, &p, Units::Callback, &units), 0);
    p.frameDuration = 0;
    EXPECT_EQ(QVS_OpenVideoH264Encoder(h, 0, &p, Units::Callback, &units), 0);
    p = Param();
    p.width = kW * 2;  // larger than the frames: it would read past them
    EXPECT_EQ(QVS_OpenVideoH264Encoder(h, 0, &p, Units::Callback, &units), 0);
    p = Param();
    vuv::mfx::ScriptStatus(vuv::mfx::Call::EncodeInit, MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(QVS_OpenVideoH264Encoder(h, 0, &p, Units::Callback, &units), 0);
    EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    Deliver(2);
    EXPECT_EQ(units.Count(), 0u);
    EXPECT_EQ(QVS_H264EncoderForceKeyFrame(h, 0), 0);
    QVS_CloseVideoH264Encoder(h, 0);  // never opened: nothing happens
    QVS_CloseVideoH264Encoder(h, -1);
    QVS_CloseVideoH264Encoder(h, 4);
    QVS_CloseVideoH264Encoder(nullptr, 0);
}

TEST_F(AttachmentTest, SlotsStampUnitsFromTheirCountAndFrameDuration) {
    struct Case {
        LONG frameDuration;
        LONGLONG dts[3];
    };
    const Case cases[] = {{400000, {-3600, 0, 3600}}, {333333, {-2999, 0, 2999}}};
    void* h = Open(QV_COLOR_FORMAT_NV12);
    Units slots[2];
    for (int i = 0; i < 2; ++i) {
        const _H264_ENCODER_PARAM p = Param(cases[i].frameDuration);
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h, i * 3, &p, Units::Callback, &slots[i]), 1);
    }
    Deliver(4);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].frameDuration);
        const auto units = slots[i].Get();
        ASSERT_EQ(units.size(), 3u);
        for (size_t n = 0; n < 3; ++n) {
            EXPECT_EQ(units[n].infoBytes, 32u);
            EXPECT_EQ(units[n].info.dts, cases[i].dts[n]);
            EXPECT_EQ(units[n].info.pts, cases[i].dts[n]);  // no reordering in low latency
            EXPECT_EQ(units[n].info.reserved, 0u);
            EXPECT_EQ(units[n].info.reserved2, 0u);
            EXPECT_EQ(units[n].thread, sim::GetCameraStats(id_).streamingThreadId);
        }
        EXPECT_EQ(units[0].info.keyFrame, 1u);
        EXPECT_TRUE(IsIdr(units[0]));
        EXPECT_EQ(units[1].info.keyFrame, 0u);
    }
}

// A slot's callback may close or reopen its own slot: the encoder it runs in
// goes once that frame's encode has returned, and a reopened slot counts its
// units from the start.
TEST_F(AttachmentTest, ASlotClosedOrReopenedFromItsOwnCallback) {
    struct Inside {
        void* capture = nullptr;
        bool reopen = false;
        int calls = 0;
        Units units;
        static int Callback(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                            void* self) {
            auto* in = static_cast<Inside*>(self);
            Units::Callback(data, bytes, info, infoBytes, &in->units);
            if (in->calls++ != 0) return 0;
            if (in->reopen) {
                const _H264_ENCODER_PARAM p = Param();
                EXPECT_EQ(QVS_OpenVideoH264Encoder(in->capture, 0, &p, Callback, self), 1);
            } else {
                QVS_CloseVideoH264Encoder(in->capture, 0);
            }
            return 0;
        }
    };
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "reopened" : "closed");
        Inside in;
        in.reopen = reopen;
        in.capture = Open(QV_COLOR_FORMAT_NV12);
        const _H264_ENCODER_PARAM p = Param();
        ASSERT_EQ(QVS_OpenVideoH264Encoder(in.capture, 0, &p, Inside::Callback, &in), 1);
        Deliver(4);  // low latency: frame k's unit comes with frame k + 1
        const auto units = in.units.Get();
        ASSERT_EQ(units.size(), reopen ? 2u : 1u);
        EXPECT_EQ(units[0].info.dts, -2999);
        if (reopen) {
            EXPECT_EQ(units[1].info.dts, -2999);  // the new encoder's first unit
            EXPECT_TRUE(IsIdr(units[1]));
        }
        QVS_CloseVideoCapture(in.capture);
        h_ = nullptr;
        EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    }
}

TEST_F(AttachmentTest, ReorderedUnitsKeepTheEncodersOffsetAndPendingOnesAreDroppedOnClose) {
    void* h = Open(QV_COLOR_FORMAT_YUY2);
    Units units;
    _H264_ENCODER_PARAM p = Param(400000, false);
    p.gopRefDist = 3;  // B-frames: the encoder holds pictures back
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 2, &p, Units::Callback, &units), 1);
    Deliver(16);
    const auto got = units.Get();
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), 16u);
    for (size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n].info.dts, (LONGLONG(n) - 1) * 3600);
        EXPECT_GE(got[n].info.pts, got[n].info.dts);
    }
    EXPECT_GT(got[0].info.pts, got[0].info.dts);  // the first picture is shown after the B-frames' references
    QVS_CloseVideoH264Encoder(h, 2);
    EXPECT_EQ(units.Count(), got.size());  // what the encoder held reaches nobody
    EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    Deliver(2);
    EXPECT_EQ(units.Count(), got.size());
    EXPECT_EQ(QVS_H264EncoderForceKeyFrame(h, 2), 0);
}

TEST_F(AttachmentTest, AForcedKeyFrameMakesTheNextUnitAnIdrPicture) {
    void* h = Open(QV_COLOR_FORMAT_RGB32);
    Units units;
    const _H264_ENCODER_PARAM p = Param();
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 0, &p, Units::Callback, &units), 1);
    Deliver(4);
    ASSERT_EQ(QVS_H264EncoderForceKeyFrame(h, 0), 1);
    Deliver(2);
    ASSERT_EQ(QVS_H264EncoderForceKeyFrame(h, 0), 1);
    ASSERT_EQ(QVS_H264EncoderForceKeyFrame(h, 0), 1);  // two requests before a frame make one key frame
    Deliver(3);  // the last one pushes the eighth unit out
    const auto got = units.Get();
    ASSERT_EQ(got.size(), 8u);
    const int key[8] = {1, 0, 0, 0, 1, 0, 1, 0};
    for (size_t n = 0; n < 8; ++n) {
        EXPECT_EQ(got[n].info.keyFrame, DWORD(key[n])) << n;
        EXPECT_EQ(IsIdr(got[n]), key[n] == 1) << n;
    }
    EXPECT_EQ(QVS_H264EncoderForceKeyFrame(nullptr, 0), 0);
    EXPECT_EQ(QVS_H264EncoderForceKeyFrame(h, 4), 0);
    EXPECT_EQ(QVS_H264EncoderForceKeyFrame(h, 1), 0);  // never opened
}

TEST_F(AttachmentTest, ReopeningASlotReplacesItsEncoderAndRestartsItsCount) {
    void* h = Open(QV_COLOR_FORMAT_I420);
    Units first, second;
    const _H264_ENCODER_PARAM p = Param(400000);
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 3, &p, Units::Callback, &first), 1);
    Deliver(3);
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 3, &p, Units::Callback, &second), 1);
    EXPECT_EQ(vuv::mfx::OpenSessions(), 1);
    Deliver(3);
    EXPECT_EQ(first.Count(), 2u);  // the unit the old encoder held is dropped with it
    const auto got = second.Get();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].info.dts, -3600);
    EXPECT_TRUE(IsIdr(got[0]));
}

// A slot reads frames of the format it was opened for: after a change of
// the capture's format it is fed only once that format is back.
TEST_F(AttachmentTest, ASlotIsFedOnlyFramesOfItsOwnFormat) {
    void* h = Open(QV_COLOR_FORMAT_NV12);
    Units units;
    const _H264_ENCODER_PARAM p = Param();
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 0, &p, Units::Callback, &units), 1);
    Deliver(3);
    EXPECT_EQ(units.Count(), 2u);
    QVS_StopVideoCapture(h);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_RGB24, kW, kH, 333333), 1);  // larger frames, other layout
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    Deliver(3);
    EXPECT_EQ(units.Count(), 2u);
    QVS_StopVideoCapture(h);
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h, QV_COLOR_FORMAT_NV12, kW, kH, 333333), 1);
    ASSERT_EQ(QVS_StartVideoCapture(h), 1);
    Deliver(2);
    EXPECT_EQ(units.Count(), 4u);
}

// Slots opened, fed, forced and closed while a paced capture runs on its own
// threads: nothing is lost or torn and no unit arrives after the close.
TEST_F(AttachmentTest, SlotsCanBeClosedAndForcedWhileTheCaptureRuns) {
    sim::SetCameraStepMode(id_, false);
    h_ = QVS_OpenVideoCapture(PathOf(id_).c_str());
    ASSERT_EQ(QVS_SetVideoCaptureFormat(h_, QV_COLOR_FORMAT_NV12, kW, kH, 333333), 1);
    ASSERT_EQ(QVS_StartVideoCapture(h_), 1);
    for (int round = 0; round < 3; ++round) {
        Units units[2];
        const _H264_ENCODER_PARAM p = Param();
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 0, &p, Units::Callback, &units[0]), 1);
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 1, &p, Units::Callback, &units[1]), 1);
        std::atomic<bool> stop{false};
        std::thread forcer([&] {
            while (!stop) {
                QVS_H264EncoderForceKeyFrame(h_, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        for (int i = 0; i < 300 && units[1].Count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        QVS_CloseVideoH264Encoder(h_, 0);
        QVS_CloseVideoH264Encoder(h_, 1);
        stop = true;
        forcer.join();
        const size_t after[2] = {units[0].Count(), units[1].Count()};
        EXPECT_GE(after[1], 3u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // three more frames at 30 per second
        EXPECT_EQ(units[0].Count(), after[0]);
        EXPECT_EQ(units[1].Count(), after[1]);
        for (const Unit& u : units[1].Get()) EXPECT_FALSE(ParseNals(u.data).empty());
    }
    // Closing the capture with an open slot closes its encoder too.
    const _H264_ENCODER_PARAM p = Param();
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, 2, &p, nullptr, nullptr), 1);
    EXPECT_EQ(vuv::mfx::OpenSessions(), 1);
    QVS_StopVideoCapture(h_);
}

// --- MP4 video track ----------------------------------------------------------------

TEST_F(AttachmentTest, ASlotFeedsTheMp4VideoTrackUntilDetached) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    void* h = Open(QV_COLOR_FORMAT_NV12);
    auto* capture = static_cast<CDShowCaptureEx*>(h);
    const std::string path = Path("slot.mp4");
    auto* muxer = new CMP4MuxerModule;
    ASSERT_EQ(muxer->Open(U16(path).c_str(), 90000, 1, FALSE), 1);
    EXPECT_EQ(capture->AttachMP4Video(muxer, 0), 0);  // no encoder in the slot yet
    Units units;
    const _H264_ENCODER_PARAM p = Param();
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 0, &p, Units::Callback, &units), 1);
    ASSERT_EQ(capture->AttachMP4Video(muxer, 0), 1);
    EXPECT_EQ(capture->AttachMP4Video(muxer, 4), 0);
    ASSERT_EQ(muxer->Start(), 1);
    Deliver(10);
    // Another muxer's detach leaves the track attached; this muxer's stops it.
    CMP4MuxerModule other;
    capture->DetachMP4(&other, 0);
    Deliver(5);
    capture->DetachMP4(muxer, 0);
    Deliver(5);
    // A unit comes out when the next frame goes in, and the detach drains
    // the encoder into the track: the track has the 15 frames given while it
    // was attached, the callback 19 of the 20.
    EXPECT_EQ(units.Count(), 19u);
    delete muxer;  // finishes the file
    const std::string probe = Sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" + path + "'");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=15"), std::string::npos) << probe;
    const std::vector<int> px = CentrePixel(path);
    ASSERT_EQ(px.size(), 3u);
    EXPECT_NEAR(px[0], 0x30, 12);
    EXPECT_NEAR(px[1], 0x70, 12);
    EXPECT_NEAR(px[2], 0xC0, 12);
}

TEST_F(AttachmentTest, DetachingOrClosingASlotStopsItsUnitsReachingTheMuxer) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    void* h = Open(QV_COLOR_FORMAT_YUY2);
    auto* capture = static_cast<CDShowCaptureEx*>(h);
    const std::string path = Path("detach.mp4");
    auto* muxer = new CMP4MuxerModule;
    ASSERT_EQ(muxer->Open(U16(path).c_str(), 1000, 1, FALSE), 1);
    const _H264_ENCODER_PARAM p = Param();
    ASSERT_EQ(QVS_OpenVideoH264Encoder(h, 1, &p, nullptr, nullptr), 1);
    EXPECT_EQ(capture->AttachMP4Video(nullptr, 1), 1);
    EXPECT_EQ(capture->AttachMP4Video(nullptr, 2), 1);
    ASSERT_EQ(capture->AttachMP4Video(muxer, 1), 1);
    muxer->Start();
    Deliver(3);
    EXPECT_EQ(capture->AttachMP4Video(nullptr, 1), 1);
    Deliver(3);
    QVS_CloseVideoH264Encoder(h, 1);
    EXPECT_EQ(capture->AttachMP4Video(muxer, 1), 0);  // closed: nothing to attach
    Deliver(1);
    delete muxer;
    const std::string probe = Sh("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                  "stream=nb_read_packets -of default=nw=1 '" + path + "'");
    EXPECT_NE(probe.find("nb_read_packets=2"), std::string::npos) << probe;  // the units that came out while attached
}

// --- AVI video stream ----------------------------------------------------------------

TEST_F(AttachmentTest, FramesGoToTheAttachedRecorderWhileItIsStarted) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        _QV_COLOR_FORMAT format;
        const char* name;
    };
    const Case cases[] = {{QV_COLOR_FORMAT_YUY2, "yuy2.avi"}, {QV_COLOR_FORMAT_RGB24, "rgb24.avi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = Open(c.format);
        auto* capture = static_cast<CDShowCaptureEx*>(h);
        const std::string path = Path(c.name);
        CAVIFile2 recorder;
        ASSERT_EQ(recorder.Open(U16(path).c_str()), 1);
        ASSERT_EQ(capture->AttachAVI(&recorder), 1);
        Deliver(3);  // not started: nothing written
        ASSERT_EQ(recorder.Start(), 1);
        Deliver(4);
        CAVIFile2 other;
        capture->DetachAVI(&other);  // another recorder's detach changes nothing
        Deliver(3);
        capture->DetachAVI(&recorder);
        Deliver(2);
        EXPECT_EQ(capture->AttachAVI(nullptr), 1);
        recorder.Close();
        const std::string probe = Sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
                                     path + "'");
        EXPECT_NE(probe.find("codec_name=rawvideo"), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
        EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
        EXPECT_NE(probe.find("r_frame_rate=30/1"), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_read_frames=7"), std::string::npos) << probe;
        const std::vector<int> px = CentrePixel(path);
        ASSERT_EQ(px.size(), 3u);
        EXPECT_NEAR(px[0], 0x30, 4);
        EXPECT_NEAR(px[1], 0x70, 4);
        EXPECT_NEAR(px[2], 0xC0, 4);
        QVS_CloseVideoCapture(h);
        h_ = nullptr;
    }
}

// A stream that cannot be added still leaves the recorder attached, and
// writing to a stream it never got is harmless.
TEST_F(AttachmentTest, ARecorderWithoutAVideoStreamStaysAttachedAndGetsNothing) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    void* h = Open(QV_COLOR_FORMAT_NV12);
    auto* capture = static_cast<CDShowCaptureEx*>(h);
    const std::string path = Path("none.avi");
    CAVIFile2 recorder;
    ASSERT_EQ(recorder.Open(U16(path).c_str()), 1);
    vuv::sim::ArmFault("IAMStreamConfig.GetFormat", 1);
    EXPECT_EQ(capture->AttachAVI(&recorder), 0);
    ASSERT_EQ(recorder.AddAudioStream(48000, 2, 16), 1);
    ASSERT_EQ(recorder.Start(), 1);
    Deliver(3);
    EXPECT_EQ(capture->AttachAVI(&recorder), 0);  // started: no stream can be added now
    Deliver(2);
    capture->DetachAVI(&recorder);
    recorder.Close();
    const std::string probe = Sh("ffprobe -v error -show_entries stream=codec_type -of default=nw=1 '" + path + "'");
    EXPECT_EQ(probe, "codec_type=audio\n") << probe;
}

// --- Hardware test and older entry points ---------------------------------------------

TEST_F(AttachmentTest, HardwareSupportFallsBackToTheDefaultAdapter) {
    EXPECT_EQ(QVS_IsSupportH264HD(), 1);
    EXPECT_EQ(vuv::mfx::CallCount(vuv::mfx::Call::Init), 1);
    vuv::mfx::RefuseImplementation(MFX_IMPL_HARDWARE_ANY);
    EXPECT_EQ(QVS_IsSupportH264HD(), 1);
    EXPECT_EQ(vuv::mfx::CallCount(vuv::mfx::Call::Init), 3);
    vuv::mfx::RefuseImplementation(MFX_IMPL_HARDWARE);
    EXPECT_EQ(QVS_IsSupportH264HD(), 0);
    EXPECT_EQ(vuv::mfx::OpenSessions(), 0);
    // The older entry points do nothing, even where hardware encodes.
    vuv::mfx::Reset();
    int dummy = 0;
    EXPECT_EQ(QVS_IsSupportH264(), 0);
    EXPECT_EQ(QVS_CreateH264Encoder(&dummy, 1, 2), nullptr);
    EXPECT_EQ(QVS_CreateH264EncoderEx(&dummy), nullptr);
    QVS_DestroyH264Encoder(&dummy);
    EXPECT_EQ(QVS_SetH264EncoderCallback(&dummy, nullptr, nullptr), 0);
    EXPECT_EQ(QVS_H264EncoderGetExtraData(&dummy, &dummy), 0);
    EXPECT_EQ(QVS_SetVideoCaptureEncoderOutput(&dummy, 0), 0);
    EXPECT_EQ(vuv::mfx::CallCount(vuv::mfx::Call::Init), 0);
    EXPECT_EQ(dummy, 0);
}

}  // namespace
