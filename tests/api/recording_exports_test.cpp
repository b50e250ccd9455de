// The exported recording functions over a virtual camera: an AVI recording
// of its frames, an MP4 recording of an H.264 slot through pause, resume,
// stop and destroy, the repair of a cut recording, and NULL handles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "VuvIVIderar2.h"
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
std::string Probe(const std::string& entries, const std::string& path) {
    return Sh("ffprobe -v error -count_packets -select_streams v:0 -show_entries " + entries +
              " -of default=nw=1 '" + path + "'");
}

class RecordingExportsTest : public CaptureTest {
protected:
    void SetUp() override {
        CaptureTest::SetUp();
        vuv::mfx::Reset();
        sim::Camera c = sim::DefaultCamera();
        c.pins[0].capabilities.clear();
        c.pins[0].capabilities.push_back(sim::MakeVideoCapability(MAKEFOURCC('N', 'V', '1', '2'), kW, kH, 333333));
        id_ = OnlyCamera(c);
        sim::SetCameraStepMode(id_, true);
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
    void OpenSlot(int slot) {
        _H264_ENCODER_PARAM p{};
        p.width = kW;
        p.height = kH;
        p.frameDuration = 333333;
        p.bitRate = 1000;
        p.targetUsage = 7;
        p.gopSize = 300;
        p.lowLatency = 1;
        ASSERT_EQ(QVS_OpenVideoH264Encoder(h_, slot, &p, nullptr, nullptr), 1);
    }
    void Deliver(int n) { ASSERT_EQ(sim::DeliverFrames(id_, n), n); }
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

TEST_F(RecordingExportsTest, Mp4RecordsTheSlotWhileRunningAndItsCutCopyCanBeRepaired) {
    if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    Open();
    OpenSlot(1);
    const std::string path = Path("sub/capture.mp4");  // missing folders are made
    void* mp4 = QVS_CreateMP4MuxerEx(U16(path).c_str(), 0, TRUE, h_, nullptr, 1);
    ASSERT_NE(mp4, nullptr);
    EXPECT_TRUE(Exists(path + ".info"));
    Deliver(3);  // created paused: nothing written
    ASSERT_EQ(QVS_StartMP4Muxer(mp4), 1);
    ASSERT_EQ(QVS_H264EncoderForceKeyFrame(h_, 1), 1);  // the track starts at a key frame
    Deliver(6);
    ASSERT_EQ(QVS_PauseMP4Muxer(mp4), 1);
    Deliver(5);
    ASSERT_EQ(QVS_ResumeMP4Muxer(mp4), 1);
    ASSERT_EQ(QVS_H264EncoderForceKeyFrame(h_, 1), 1);  // a resumed track waits for a key frame
    Deliver(40);  // more than a second: a chunk and its journal entries reach the disk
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
    EXPECT_NE(probe.find("nb_read_packets=44"), std::string::npos) << probe;

    QVS_ReCloseBadMP4(U16(cut).c_str(), U16(cut + ".info").c_str());
    EXPECT_TRUE(Exists(cut + ".info"));  // the journal stays
    const std::string repaired = Probe("stream=codec_name,nb_read_packets", cut);
    EXPECT_NE(repaired.find("codec_name=h264"), std::string::npos) << repaired;
    const size_t at = repaired.find("nb_read_packets=");
    ASSERT_NE(at, std::string::npos) << repaired;
    EXPECT_GE(std::atoi(repaired.c_str() + at + 16), 30) << repaired;  // at least the chunk on disk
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
    EXPECT_NE(probe.find("nb_read_packets=4"), std::string::npos) << probe;
}

}  // namespace
