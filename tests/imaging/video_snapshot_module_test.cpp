#include "imaging/video_snapshot_module.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "conversion_model.h"
#include "core/color_format.h"
#include "picture.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a test's own command line (paths made by the test) and returns its
// standard output.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// "codec,width,height,pix_fmt" of the picture in a file, as ffprobe reads it.
std::string Probe(const std::string& path) {
    std::string s = Output("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt "
                           "-of csv=p=0 '" + path + "'");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The picture as ffmpeg decodes it: B, G, R rows, top row first, unpadded.
std::vector<uint8_t> DecodeBgr(const std::string& path) {
    const std::string raw = Output("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt bgr24 -");
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

class VideoSnapshotModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vuv-snapshot-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        IVideoSnapshotModule* out = nullptr;
        ASSERT_TRUE(IVideoSnapshotModule::Create(out));
        module = static_cast<CVideoSnapshotModule*>(out);
    }
    void TearDown() override {
        if (module) module->Destroy();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    BOOL Request(const std::string& name, UINT count = 1, UINT quality = 95) {
        const std::u16string wide = Wide(Path(name));
        return module->CreateSnapShot(wide.c_str(), count, quality);
    }
    // Pushes a frame with the capture object's kind of info record.
    void Push(const Picture& frame, UINT bytes = 0) {
        const _VIDEO_FRAME_INFO info = {DWORD(frame.stride), frame.bottomUp ? 0u : 1u, {0, 0, 0, 0}};
        module->GetSink()->OnData(frame.data(), bytes ? bytes : UINT(frame.size), &info, sizeof info);
    }
    bool WaitUntilIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (module->IsSnapshotRunning()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool WaitForFile(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Exists(path)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::string dir;
    CVideoSnapshotModule* module = nullptr;
};

// Eight colours, as B, G, R for the RGB codes and as studio-range Y, U, V for
// the YUV codes, laid out in 8 x 8 blocks that differ along both axes, so a
// flipped or shifted picture shows and JPEG blocks stay flat.
const uint8_t kBgr[8][3] = {{255, 255, 255}, {0, 0, 0}, {0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {0, 255, 255},
                            {255, 0, 255}, {128, 128, 128}};
const uint8_t kYuv[8][3] = {{235, 128, 128}, {16, 128, 128}, {81, 90, 239}, {40, 239, 110}, {144, 54, 34},
                            {170, 166, 16},  {106, 202, 222}, {128, 128, 128}};
int BlockAt(int x, int y) { return (x / 8 + 3 * (y / 8)) % 8; }

void FillBlocks(Picture& p) {
    const uint32_t f = p.fourcc;
    for (int y = 0; y < p.height; ++y) {
        uint8_t* row = p.data() + int64_t(p.bottomUp ? p.height - 1 - y : y) * p.stride;
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* c = kBgr[BlockAt(x, y)];
            const uint8_t* yuv = kYuv[BlockAt(x, y)];
            if (IsRgb(f)) {
                model::StoreRgb(f, row + x * PixelBytes(f), {c[0], c[1], c[2]});
            } else if (IsPacked422(f)) {
                const model::PackedOrder o = model::OrderOf(f);
                uint8_t* pair = row + (x & ~1) * 2;
                pair[(x & 1) ? o.y1 : o.y0] = yuv[0];
                pair[o.u] = yuv[1];
                pair[o.v] = yuv[2];
            } else {
                row[x] = yuv[0];
                if ((x | y) & 1) continue;
                const int64_t cy = y / 2;
                if (f == FOURCC_NV12) {
                    p.UVPlane()[cy * p.stride + x] = yuv[1];
                    p.UVPlane()[cy * p.stride + x + 1] = yuv[2];
                } else if (x / 2 < p.ChromaStride() && cy < p.ChromaRows()) {
                    p.UPlane()[cy * p.ChromaStride() + x / 2] = yuv[1];
                    p.VPlane()[cy * p.ChromaStride() + x / 2] = yuv[2];
                }
            }
        }
    }
}

// What the written picture must hold: the frame taken to B, G, R through the
// module's chain, starting from zeroed buffers; top row first, unpadded.
std::vector<uint8_t> ExpectedBgr(const Picture& frame) {
    const uint32_t f = frame.fourcc;
    Picture rgb(FOURCC_RG24, frame.width, frame.height, false);
    rgb.Fill(0);
    if (f == FOURCC_RG24) {
        rgb = frame.Clone();
    } else if (IsPacked422(f) || f == FOURCC_NV12) {
        Picture inter(f == FOURCC_NV12 ? FOURCC_YUY2 : FOURCC_YV12, frame.width, frame.height, false);
        inter.Fill(0);
        EXPECT_TRUE(model::Convert(frame, 0, 0, inter, 0, 0, frame.width, frame.height));
        EXPECT_TRUE(model::Convert(inter, 0, 0, rgb, 0, 0, frame.width, frame.height));
    } else {
        EXPECT_TRUE(model::Convert(frame, 0, 0, rgb, 0, 0, frame.width, frame.height));
    }
    std::vector<uint8_t> out;
    for (int y = 0; y < rgb.height; ++y) {
        const uint8_t* row = rgb.data() + int64_t(rgb.bottomUp ? rgb.height - 1 - y : y) * rgb.stride;
        out.insert(out.end(), row, row + 3 * rgb.width);
    }
    return out;
}

TEST(SnapshotPictureNames, ExpandsOnlyTheOneNumberConversion) {
    const struct {
        const char* pattern;
        uint32_t number;
        const char* expected;  // nullptr: refused
    } cases[] = {
        {"pic%03d.bmp", 7, "pic007.bmp"},
        {"pic%d.jpg", 12, "pic12.jpg"},
        {"%5d|", 42, "   42|"},
        {"%-4d|", 7, "7   |"},
        {"%.3u", 7, "007"},
        {"%x-%X", 255, nullptr},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%08lx", 0xBEEF, "0000beef"},
        {"%i", 0xFFFFFFFF, "-1"},
        {"%u", 0xFFFFFFFF, "4294967295"},
        {"100%%-%d", 3, "100%-3"},
        {"no conversion.bmp", 0, nullptr},
        {"%s.bmp", 0, nullptr},
        {"%n.bmp", 0, nullptr},
        {"%d%d.bmp", 0, nullptr},
        {"%p.bmp", 0, nullptr},
        {"%ls.bmp", 0, nullptr},
        {"%5", 0, nullptr},
        {"trailing %", 0, nullptr},
        {"%0260d", 1, nullptr},  // one character too long
    };
    for (const auto& c : cases) {
        const std::u16string pattern = Wide(c.pattern);
        WCHAR out[kMaxSnapshotName + 1];
        const bool ok = ExpandPictureName(pattern.c_str(), c.number, out);
        if (!c.expected) {
            EXPECT_FALSE(ok) << c.pattern;
            continue;
        }
        ASSERT_TRUE(ok) << c.pattern;
        EXPECT_EQ(std::u16string(out), Wide(c.expected)) << c.pattern;
    }
    WCHAR out[kMaxSnapshotName + 1];
    EXPECT_TRUE(ExpandPictureName(Wide("%0259d").c_str(), 1, out));
    EXPECT_EQ(lstrlenW(out), 259);
}

TEST(SnapshotPictureNames, JpegOnlyForLongerNamesEndingInDotJpg) {
    EXPECT_TRUE(IsJpegName(u"a.jpg"));
    EXPECT_TRUE(IsJpegName(u"shot.JPG"));
    EXPECT_TRUE(IsJpegName(u"x.JpG"));
    EXPECT_FALSE(IsJpegName(u".jpg"));
    EXPECT_FALSE(IsJpegName(u"a.jpeg"));
    EXPECT_FALSE(IsJpegName(u"a.bmp"));
    EXPECT_FALSE(IsJpegName(u"jpg"));
}

// A captured-style frame in each code the module takes (RGB bottom line
// first, YUV top line first; RG24 also the other way) becomes a BMP holding
// exactly the converted picture and a 4:4:4 JPEG of it within JPEG tolerance,
// at an even size of flat blocks and an odd size of noise.
class SnapshotOfEveryCode : public VideoSnapshotModuleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SnapshotOfEveryCode, BecomesBmpAndJpeg) {
    if (!HaveTool("ffprobe") || !HaveTool("ffmpeg")) GTEST_SKIP() << "ffprobe or ffmpeg is missing";
    const uint32_t code = GetParam();
    const struct {
        int w, h;
        bool blocks;
    } sizes[] = {{64, 48, true}, {7, 5, false}};
    int n = 0;
    for (const auto& size : sizes)
        for (bool bottomUp : {IsRgb(code), !IsRgb(code)}) {
            if (bottomUp != IsRgb(code) && code != FOURCC_RG24) continue;
            const std::string tag = std::to_string(size.w) + "x" + std::to_string(size.h) +
                                    (bottomUp ? "-bottom-up" : "-top-down");
            SCOPED_TRACE(tag);
            Picture frame(code, size.w, size.h, bottomUp);
            frame.Fill(0);
            if (size.blocks)
                FillBlocks(frame);
            else
                frame.Noise(uint32_t(++n));
            const std::vector<uint8_t> expected = ExpectedBgr(frame);
            const std::string dims = "," + std::to_string(size.w) + "," + std::to_string(size.h);

            ASSERT_TRUE(module->SetFormatFourcc(code, uint32_t(size.w), uint32_t(size.h)));
            ASSERT_TRUE(Request(tag + ".bmp"));
            Push(frame);
            ASSERT_TRUE(WaitUntilIdle());
            EXPECT_EQ(Probe(Path(tag + ".bmp")), "bmp" + dims + ",bgr24");
            EXPECT_EQ(DecodeBgr(Path(tag + ".bmp")), expected);

            ASSERT_TRUE(module->SetFormatFourcc(code, uint32_t(size.w), uint32_t(size.h)));
            ASSERT_TRUE(Request(tag + ".jpg", 1, 95));
            Push(frame);
            ASSERT_TRUE(WaitUntilIdle());
            EXPECT_EQ(Probe(Path(tag + ".jpg")), "mjpeg" + dims + ",yuvj444p");
            if (!size.blocks) continue;  // noise is no JPEG material
            const std::vector<uint8_t> jpeg = DecodeBgr(Path(tag + ".jpg"));
            ASSERT_EQ(jpeg.size(), expected.size());
            int worst = 0;
            for (size_t i = 0; i < jpeg.size(); ++i) worst = std::max(worst, std::abs(jpeg[i] - expected[i]));
            EXPECT_LE(worst, 12);
        }
}

std::string CodeName(const ::testing::TestParamInfo<uint32_t>& info) {
    return std::string(reinterpret_cast<const char*>(&info.param), 4);
}

INSTANTIATE_TEST_SUITE_P(Codes, SnapshotOfEveryCode,
                         ::testing::Values(FOURCC_RG24, FOURCC_RG32, FOURCC_RG16, FOURCC_RG15, FOURCC_YUY2,
                                           FOURCC_YUYV, FOURCC_YVYU, FOURCC_UYVY, FOURCC_VYUY, FOURCC_I420,
                                           FOURCC_IYUV, FOURCC_YV12, FOURCC_NV12),
                         CodeName);

TEST_F(VideoSnapshotModuleTest, BmpLayoutOfAnOddWidth) {
    // Width 5: rows of 15 pixel bytes and one zero byte, bottom row first.
    Picture frame(FOURCC_RG24, 5, 3, true);
    frame.Noise(9);
    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_RGB24, 5, 3));
    ASSERT_TRUE(Request("odd.bmp"));
    Push(frame);
    ASSERT_TRUE(WaitUntilIdle());
    const std::vector<uint8_t> file = ReadFile(Path("odd.bmp"));
    ASSERT_EQ(file.size(), 54u + 16 * 3);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(Le32(file, 2), 54u + 16 * 3);
    EXPECT_EQ(Le32(file, 10), 54u);
    EXPECT_EQ(Le32(file, 14), 40u);
    EXPECT_EQ(Le32(file, 18), 5u);
    EXPECT_EQ(Le32(file, 22), 3u);
    EXPECT_EQ(Le32(file, 26), 1u | 24u << 16);  // planes, bits per pixel
    EXPECT_EQ(Le32(file, 30), 0u);
    EXPECT_EQ(Le32(file, 34), 16u * 3);
    for (size_t at = 38; at < 54; at += 4) EXPECT_EQ(Le32(file, at), 0u);
    for (int row = 0; row < 3; ++row) {
        // A bottom-up frame goes out in its own memory order.
        EXPECT_EQ(0, std::memcmp(&file[54 + 16 * row], frame.data() + 16 * row, 15)) << row;
        EXPECT_EQ(file[54 + 16 * row + 15], 0) << row;
    }
}

TEST_F(VideoSnapshotModuleTest, KindFollowsTheNameEnding) {
    const struct {
        const char* name;
        bool jpeg;
    } cases[] = {{"upper.JPG", true}, {"long.jpeg", false}, {".jpg", false}, {"plain", false}};
    Picture frame(FOURCC_RG32, 8, 8, true);
    frame.Noise(5);
    // The names as given, relative to the working directory: a bare ".jpg"
    // has only 4 characters.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const auto& c : cases) {
        ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_RGB32, 8, 8));
        ASSERT_TRUE(module->CreateSnapShot(Wide(c.name).c_str(), 1, 90));
        Push(frame);
        ASSERT_TRUE(WaitUntilIdle());
        const std::vector<uint8_t> file = ReadFile(Path(c.name));
        ASSERT_GE(file.size(), 2u) << c.name;
        if (c.jpeg) {
            EXPECT_EQ(file[0], 0xFF) << c.name;
            EXPECT_EQ(file[1], 0xD8) << c.name;
        } else {
            EXPECT_EQ(file[0], 'B') << c.name;
            EXPECT_EQ(file[1], 'M') << c.name;
        }
    }
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(VideoSnapshotModuleTest, NumberedSeriesFromSuccessiveFrames) {
    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_RGB24, 4, 2));
    ASSERT_TRUE(Request("pic%03d.bmp", 3));
    for (int i = 0; i < 3; ++i) {
        Picture frame(FOURCC_RG24, 4, 2, true);
        frame.Fill(uint8_t(10 + i));
        Push(frame);
        char name[16];
        std::snprintf(name, sizeof name, "pic%03d.bmp", i);
        ASSERT_TRUE(WaitForFile(Path(name))) << name;
    }
    ASSERT_TRUE(WaitUntilIdle());  // the request ends by itself after three
    for (int i = 0; i < 3; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "pic%03d.bmp", i);
        const std::vector<uint8_t> file = ReadFile(Path(name));
        ASSERT_EQ(file.size(), 54u + 12 * 2) << name;
        EXPECT_EQ(file[54], 10 + i) << name;
    }
    EXPECT_FALSE(Exists(Path("pic003.bmp")));
}

// While one picture is being written and another waits, further frames are
// dropped; a written picture frees its item for the next frame. The first
// picture goes into a pipe whose reader holds the worker inside the write.
TEST_F(VideoSnapshotModuleTest, FramesOfferedWhileAPictureWaitsAreDropped) {
    const int w = 256, h = 128;  // a BMP larger than the pipe's buffer
    ASSERT_EQ(mkfifo(Path("pic0.bmp").c_str(), 0600), 0);
    const int reader = open(Path("pic0.bmp").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Should the test stop early, closing the reader frees a blocked worker.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{reader};
    const int pipeBytes = fcntl(reader, F_SETPIPE_SZ, 65536);
    ASSERT_GT(pipeBytes, 0);
    ASSERT_LT(size_t(pipeBytes), 54u + size_t(w) * 3 * h);
    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_RGB24, w, h));
    ASSERT_TRUE(Request("pic%d.bmp", 3));
    auto frame = [&](uint8_t value) {
        Picture p(FOURCC_RG24, w, h, true);
        p.Fill(value);
        return p;
    };
    Push(frame(1));
    // The worker has taken the first frame once the pipe is full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int queued = 0;
    while (ioctl(reader, FIONREAD, &queued) == 0 && queued < pipeBytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(queued, pipeBytes);
    Push(frame(2));  // taken into a second item
    Push(frame(3));  // dropped: a picture is still waiting
    std::vector<uint8_t> piped;
    for (;;) {
        uint8_t buffer[65536];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) piped.insert(piped.end(), buffer, buffer + n);
        if (n == 0) break;  // the worker closed the file
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(piped.size(), 54u + size_t(w) * 3 * h);
    ASSERT_TRUE(WaitForFile(Path("pic1.bmp")));
    Push(frame(4));  // the spare item takes it
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(ReadFile(Path("pic1.bmp")).at(54), 2);
    EXPECT_EQ(ReadFile(Path("pic2.bmp")).at(54), 4);
}

// Requests that could never finish are refused, and one whose picture cannot
// be written ends, so that the next request works.
TEST_F(VideoSnapshotModuleTest, RequestsThatCannotFinishDoNotBlockTheNext) {
    const std::u16string good = Wide(Path("good.bmp"));
    EXPECT_FALSE(module->CreateSnapShot(good.c_str(), 1, 75));  // no format yet
    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_RGB24, 4, 4));
    EXPECT_FALSE(module->CreateSnapShot(nullptr, 1, 75));
    EXPECT_FALSE(module->CreateSnapShot(good.c_str(), 0, 75));
    EXPECT_FALSE(module->CreateSnapShot(good.c_str(), UINT(-1), 75));
    EXPECT_FALSE(Request("q.jpg", 1, 0));
    EXPECT_FALSE(Request("q.jpg", 1, 101));
    EXPECT_FALSE(Request("q%d.jpg", 2, UINT(-1)));
    EXPECT_FALSE(Request("s%s.bmp", 2));
    EXPECT_FALSE(Request("plain.bmp", 2));  // a series needs its number
    EXPECT_FALSE(module->CreateSnapShot(std::u16string(kMaxSnapshotName + 1, u'a').c_str(), 1, 75));
    // 250 characters, five digits and ".bmp" fit for 0..99999, not for 100000.
    const std::u16string longPattern = std::u16string(kMaxSnapshotName - 9, u'a') + u"%05d.bmp";
    EXPECT_TRUE(module->CreateSnapShot(longPattern.c_str(), 100000, 75));
    EXPECT_FALSE(module->CreateSnapShot(longPattern.c_str(), 100001, 75));
    EXPECT_FALSE(module->IsSnapshotRunning());

    Picture frame(FOURCC_RG24, 4, 4, true);
    frame.Noise(1);
    for (const char* broken : {"missing/one.bmp", "missing/one.jpg"}) {
        ASSERT_TRUE(Request(broken));
        Push(frame);
        ASSERT_TRUE(WaitUntilIdle()) << broken;
    }
    ASSERT_TRUE(Request("missing/pic%d.bmp", 2));
    Push(frame);
    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_RGB24, 4, 4));  // a new format stops the request
    ASSERT_TRUE(Request("missing/pic%d.bmp", 2));
    for (int i = 0; i < 2 && module->IsSnapshotRunning(); ++i) {
        Push(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WaitUntilIdle());

    EXPECT_TRUE(Request("quality0.bmp", 1, 0));  // quality matters to JPEG only
    Push(frame);
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(Exists(Path("quality0.bmp")));
}

TEST_F(VideoSnapshotModuleTest, ShortFramesAndRefusedCodesAreNotTaken) {
    EXPECT_FALSE(module->SetFormatFourcc(FOURCC_ARGB, 4, 4));
    EXPECT_FALSE(module->SetFormatFourcc(FOURCC_GRAY, 4, 4));
    EXPECT_FALSE(module->SetFormat(QV_COLOR_FORMAT_NONE, 4, 4));
    EXPECT_FALSE(module->SetFormatFourcc(FOURCC_RG24, 0, 4));
    EXPECT_FALSE(module->SetFormatFourcc(FOURCC_RG24, 0x40000000, 2));
    ASSERT_TRUE(module->SetFormatFourcc(FOURCC_RG24, 4, 4));
    EXPECT_FALSE(module->SetFormatFourcc(FOURCC_GRAY, 8, 8));
    EXPECT_FALSE(Request("after-refusal.bmp"));  // a refused code leaves no format behind

    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_NV12, 6, 5));
    ASSERT_TRUE(Request("nv12.bmp"));
    Picture frame(FOURCC_NV12, 6, 5, false);
    frame.Noise(2);
    Push(frame, UINT(frame.size) - 1);
    const _VIDEO_FRAME_INFO narrow = {4, 1, {0, 0, 0, 0}};  // lines shorter than 6 pixels
    module->GetSink()->OnData(frame.data(), UINT(frame.size), &narrow, sizeof narrow);
    module->GetSink()->OnData(frame.data(), UINT(frame.size), nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(module->IsSnapshotRunning());
    EXPECT_FALSE(Exists(Path("nv12.bmp")));
    Push(frame);
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_TRUE(Exists(Path("nv12.bmp")));
}

// Requests made while another thread keeps offering frames: each request
// takes a frame and writes its picture, however a frame's arrival falls
// against the request's start.
TEST_F(VideoSnapshotModuleTest, RequestsWhileFramesArriveFromAnotherThreadAllFinish) {
    Picture frame(FOURCC_RG24, 8, 8, true);
    frame.Fill(0x40);
    ASSERT_TRUE(module->SetFormatFourcc(FOURCC_RG24, 8, 8));
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop) {
            Push(frame);
            std::this_thread::yield();
        }
    });
    int finished = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "shot" + std::to_string(i) + ".bmp";
        if (!Request(name)) break;
        if (!WaitForFile(Path(name)) || !WaitUntilIdle()) break;
        ++finished;
    }
    stop = true;
    producer.join();
    EXPECT_EQ(finished, 200);
}

TEST_F(VideoSnapshotModuleTest, DestroyEndsAWaitingRequest) {
    ASSERT_TRUE(module->SetFormat(QV_COLOR_FORMAT_I420, 8, 8));
    ASSERT_TRUE(Request("never%d.bmp", 5));
    EXPECT_TRUE(module->IsSnapshotRunning());
    module->Destroy();
    module = nullptr;
    EXPECT_FALSE(Exists(Path("never0.bmp")));
}

}  // namespace
