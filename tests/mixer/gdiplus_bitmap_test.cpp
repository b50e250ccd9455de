#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gdiplus/bitmap.h"
#include "sim/control.h"

namespace {

using namespace Gdiplus;

bool HaveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Writes one frame of a colour (with alpha for PNG) through ffmpeg.
std::string MakeImage(const std::string& name, const std::string& filter, const std::string& pix) {
    const std::string path = ::testing::TempDir() + name;
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i '" + filter + "' -frames:v 1 -pix_fmt " +
                            pix + " '" + path + "' > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class GdiplusBitmap : public ::testing::Test {
protected:
    void SetUp() override {
        GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    }
    void TearDown() override { GdiplusShutdown(token_); }
    ULONG_PTR token_ = 0;
};

TEST_F(GdiplusBitmap, FilesLoadAsStraightArgb) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg missing";
    struct Case {
        const char* name;
        const char* pix;
        int alpha;
    } cases[] = {{"gdip_red.png", "rgba", 128}, {"gdip_red.jpg", "yuvj444p", 255},
                 {"gdip_red.bmp", "bgr24", 255}};
    for (const auto& c : cases) {
        const std::string path = MakeImage(c.name, "color=c=red@0.5:s=10x6,format=rgba", c.pix);
        ASSERT_FALSE(path.empty()) << c.name;
        std::unique_ptr<Bitmap> b(Bitmap::FromFile(Wide(path).c_str()));
        ASSERT_EQ(b->GetLastStatus(), Ok) << c.name;
        EXPECT_EQ(b->GetWidth(), 10u);
        EXPECT_EQ(b->GetHeight(), 6u);
        BitmapData data{};
        ASSERT_EQ(b->LockBits(nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
        EXPECT_EQ(data.Stride, 40);
        const uint8_t* p = static_cast<const uint8_t*>(data.Scan0) + 5 * 40 + 9 * 4;  // last pixel
        EXPECT_LT(p[0], 10) << c.name;
        EXPECT_LT(p[1], 10) << c.name;
        EXPECT_GT(p[2], 240) << c.name;  // straight colour, not premultiplied
        EXPECT_NEAR(p[3], c.alpha, 1) << c.name;
        EXPECT_EQ(b->UnlockBits(&data), Ok);
    }
}

TEST_F(GdiplusBitmap, FailuresGiveAnEmptyBitmap) {
    std::unique_ptr<Bitmap> missing(Bitmap::FromFile(u"/nonexistent/x.png"));
    EXPECT_EQ(missing->GetLastStatus(), FileNotFound);
    EXPECT_EQ(missing->GetWidth(), 0u);
    BitmapData data{};
    EXPECT_NE(missing->LockBits(nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);

    const std::string junk = ::testing::TempDir() + "gdip_junk.png";
    FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("\x89PNG but not really", f);
    std::fclose(f);
    std::unique_ptr<Bitmap> bad(Bitmap::FromFile(Wide(junk).c_str()));
    EXPECT_EQ(bad->GetLastStatus(), UnknownImageFormat);
    EXPECT_EQ(bad->GetWidth(), 0u);

    Bitmap zero(0, 4, PixelFormat32bppARGB);
    EXPECT_EQ(zero.GetLastStatus(), InvalidParameter);

    GdiplusShutdown(token_);
    Bitmap unstarted(4, 4, PixelFormat32bppARGB);
    EXPECT_EQ(unstarted.GetLastStatus(), GdiplusNotInitialized);
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
}

TEST_F(GdiplusBitmap, DrawImageScalesAndKeepsAlpha) {
    Bitmap small(2, 2, PixelFormat32bppARGB);
    ASSERT_EQ(small.GetLastStatus(), Ok);
    for (int i = 0; i < 4; ++i) {  // blue at half alpha
        uint8_t* p = small.Pixels().data() + i * 4;
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 128;
    }
    Bitmap big(8, 6, PixelFormat32bppARGB);
    std::unique_ptr<Graphics> g(Graphics::FromImage(&big));
    ASSERT_EQ(g->SetSmoothingMode(SmoothingModeHighQuality), Ok);
    ASSERT_EQ(g->DrawImage(&small, Rect(0, 0, 8, 6)), Ok);
    BitmapData data{};
    ASSERT_EQ(big.LockBits(nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    for (int y : {0, 5})
        for (int x : {0, 7}) {
            const uint8_t* p = static_cast<const uint8_t*>(data.Scan0) + y * data.Stride + x * 4;
            EXPECT_GT(p[0], 250) << x << "," << y;
            EXPECT_EQ(p[2], 0) << x << "," << y;
            EXPECT_NEAR(p[3], 128, 1) << x << "," << y;
        }
    big.UnlockBits(&data);
}

}  // namespace
