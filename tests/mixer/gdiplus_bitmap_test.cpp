/*
 * Exercises the GDI+ classes by what they leave in 32-bit pixels and path bounds: decoding files,
 * refusing bad input, scaling an image, and turning text into filled outlines. The fixture starts
 * GDI+ before a test and shuts it down afterwards through token_, which the failure test also uses
 * to stop and restart the library midway. Pixels are read back through LockBits or the Pixels
 * vector, four bytes each in B, G, R, A order. Sample images come from the ffmpeg command line,
 * and the text tests need the DejaVu Sans font installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gdiplus/bitmap.h"
#include "gdiplus/path.h"
#include "sim/control.h"

// fontconfig loses a few bytes while it parses its configuration files, once
// per process; that is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using namespace Gdiplus;

// The shell's exit status is 0 only when ffmpeg was found and ran, so a missing tool reads as
// false.
bool HaveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Writes one frame of a colour (with alpha for PNG) through ffmpeg.
std::string MakeImage(const std::string& name, const std::string& filter, const std::string& pix) {
    // The extension in the name picks the file format. An empty string comes back when ffmpeg
    // fails, so callers check the path before they load it.
    const std::string path = ::testing::TempDir() + name;
    // -y replaces a file left by an earlier run, and -frames:v 1 ends a colour source that would
    // otherwise run on. The single quotes keep the shell from splitting the filter.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i '" + filter + "' -frames:v 1 -pix_fmt " +
                            pix + " '" + path + "' > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// Each byte becomes one UTF-16 unit, which is right for ASCII paths alone.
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
        // Half alpha survives only in the PNG, as about 128 of 255; the JPEG and the 24-bit BMP
        // store none and load opaque.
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
        // Row 5, column 9 is byte 5 * 40 + 9 * 4 = 236 of 240, so a wrong stride or a short decode
        // shows here.
        const uint8_t* p = static_cast<const uint8_t*>(data.Scan0) + 5 * 40 + 9 * 4;  // last pixel
        // The limits leave room for JPEG loss. Red premultiplied by half alpha would read about
        // 128 and miss the 240 below.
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
    // The file opens and begins like a PNG signature, so the failure must come from decoding
    // rather than from a missing file.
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
    // Started again into the same token_, because TearDown shuts down whatever token_ holds.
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
    // The corners show whether scaling mixes in transparent pixels from beyond the source's edge.
    // Alpha stays 128 only over a transparent target; over an opaque one it would be 255.
    for (int y : {0, 5})
        for (int x : {0, 7}) {
            const uint8_t* p = static_cast<const uint8_t*>(data.Scan0) + y * data.Stride + x * 4;
            EXPECT_GT(p[0], 250) << x << "," << y;
            EXPECT_EQ(p[2], 0) << x << "," << y;
            EXPECT_NEAR(p[3], 128, 1) << x << "," << y;
        }
    big.UnlockBits(&data);
}

// Lays the text out at size 40 from the origin and returns its bounds in whole pixels. It checks
// with EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
Rect TextBounds(const char16_t* text, INT style, REAL outline = 0) {
    FontFamily family(u"DejaVu Sans");
    GraphicsPath path(FillModeAlternate);
    EXPECT_EQ(path.AddString(text, -1, &family, style, 40, RectF(0, 0, 0, 0),
                             StringFormat::GenericTypographic()),
              Ok);
    if (outline > 0) {
        // Widen replaces the path with the area the pen would cover, half the pen's width on
        // either side of each edge.
        Pen pen(Color(255, 0, 0, 0), outline);
        EXPECT_EQ(path.Widen(&pen, nullptr, 0.25f), Ok);
    }
    Rect r;
    EXPECT_EQ(path.GetBounds(&r), Ok);
    return r;
}

TEST_F(GdiplusBitmap, TextPathsBoundsAndStyles) {
    EXPECT_EQ(FontFamily(u"DejaVu Sans").GetLastStatus(), Ok);
    EXPECT_EQ(FontFamily(u"dejavu sans").GetLastStatus(), Ok);
    EXPECT_EQ(FontFamily(u"No Such Family Qx").GetLastStatus(), FontFamilyNotFound);
    FontFamily missing(u"No Such Family Qx");
    GraphicsPath none;
    EXPECT_EQ(none.AddString(u"A", -1, &missing, 0, 40, RectF(), StringFormat::GenericTypographic()),
              FontFamilyNotFound);

    const Rect plain = TextBounds(u"Hello", FontStyleRegular);
    EXPECT_GT(plain.Width, 60);
    EXPECT_GT(plain.Height, 20);
    EXPECT_LT(plain.Height, 50);
    EXPECT_GT(TextBounds(u"Hello", FontStyleBold).Width, plain.Width);
    const Rect under = TextBounds(u"Hello", FontStyleUnderline);
    // "Hello" has no descenders, so the underline must reach below the plain text's bottom edge.
    EXPECT_GT(under.Y + under.Height, plain.Y + plain.Height);
    const Rect wide = TextBounds(u"Hello", FontStyleRegular, 6);
    // A pen of 6 adds 3 on each side: about 6 in width and 3 to the left. The limits of 5 and 2
    // allow for rounding.
    EXPECT_GE(wide.Width, plain.Width + 5);
    EXPECT_LE(wide.X, plain.X - 2);
    const Rect twoLines = TextBounds(u"Hello\nHello", FontStyleRegular);
    EXPECT_GT(twoLines.Height, plain.Height + 30);
    const Rect empty = TextBounds(u"", FontStyleRegular);
    EXPECT_EQ(empty.Width, 0);
}

TEST_F(GdiplusBitmap, CaptionFillsOutlineThenText) {
    FontFamily family(u"DejaVu Sans");
    GraphicsPath text(FillModeAlternate);
    ASSERT_EQ(text.AddString(u"oo", -1, &family, FontStyleBold, 40, RectF(0, 0, 0, 0),
                             StringFormat::GenericTypographic()),
              Ok);
    // Widen works in place, so it gets a copy and text keeps the letter shapes for the second
    // fill.
    std::unique_ptr<GraphicsPath> outline(text.Clone());
    Pen pen(Color(255, 0, 0, 0), 4);
    ASSERT_EQ(outline->Widen(&pen, nullptr, 0.25f), Ok);
    Rect b;
    ASSERT_EQ(outline->GetBounds(&b), Ok);
    Matrix m;
    // Both paths move by the outline's offset, which brings the outline to 0, 0 and keeps the
    // letters centred in it.
    m.Translate(REAL(-b.X), REAL(-b.Y));
    text.Transform(&m);
    outline->Transform(&m);
    // Rounds the width up to even: 37 gives 38 / 2 * 2 = 38, and 38 gives 39 / 2 * 2 = 38.
    Bitmap bitmap(((b.Width + 1) / 2) * 2, b.Height, PixelFormat32bppARGB);
    std::unique_ptr<Graphics> g(Graphics::FromImage(&bitmap));
    g->SetSmoothingMode(SmoothingModeHighQuality);
    SolidBrush white(Color(255, 255, 255, 255)), red(Color(255, 255, 0, 0));
    // The outline goes first. It also covers the inner rim of the letters, which would turn white
    // if the text were filled before it.
    ASSERT_EQ(g->FillPath(&white, outline.get()), Ok);
    ASSERT_EQ(g->FillPath(&red, &text), Ok);
    int redInk = 0, whiteInk = 0, partial = 0;
    const auto& px = bitmap.Pixels();
    for (size_t i = 0; i < px.size(); i += 4) {
        // Only opaque pixels count as ink; those with an alpha between 0 and 255 are the smoothed
        // edges.
        if (px[i + 3] == 255 && px[i + 2] > 250 && px[i] < 5) ++redInk;
        if (px[i + 3] == 255 && px[i] > 250 && px[i + 1] > 250) ++whiteInk;
        if (px[i + 3] > 0 && px[i + 3] < 255) ++partial;
    }
    EXPECT_GT(redInk, 100);
    EXPECT_GT(whiteInk, 50);
    EXPECT_GT(partial, 0);
    EXPECT_EQ(px[3], 0);  // a corner stays transparent
}

}  // namespace
