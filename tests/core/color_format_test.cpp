/*
 * Checks the conversions between colour format numbers and their outside descriptions. One
 * direction turns a format into a FOURCC, a line stride and a line order; the other recognises a
 * format from a bitmap header. Both are driven by tables of rows, and values that are not
 * recognised must fall back to a neutral result, not an error. The header tests also vary the
 * stated block size, because the masks of a bit-field header lie behind the header and may be
 * missing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/color_format.h"

namespace {

// Unpacks the low byte first: 0x32334752 gives 0x52, 0x47, 0x33, 0x32, which reads "RG32".
std::string FourccText(DWORD code) {
    return std::string{char(code & 0xFF), char(code >> 8 & 0xFF), char(code >> 16 & 0xFF), char(code >> 24)};
}

// The cast lets the table pass numbers outside the named formats, such as 9, -1 and 0x7FFFFFFF.
_QV_COLOR_FORMAT Format(int value) { return _QV_COLOR_FORMAT(value); }

TEST(ColorFormat, FourccStrideAndLineOrderTable) {
    struct Row {
        int format;
        const char* fourcc;
        // Strides are rounded up to a multiple of 4. At width 641, RGB24 needs 1923 bytes and gets
        // 1924, YUYV needs 1282 and gets 1284. For I420 and NV12 the stride is that of the
        // one-byte luma plane, 641 rounded up to 644.
        DWORD stride640, stride641;
        DWORD topDown;
    } rows[] = {
        {0, "UNKN", 0, 0, 0},         {1, "RG24", 1920, 1924, 0}, {2, "RG32", 2560, 2564, 0},
        {3, "YUYV", 1280, 1284, 1},   {4, "YVYU", 1280, 1284, 1}, {5, "UYVY", 1280, 1284, 1},
        {6, "VYUY", 1280, 1284, 1},   {7, "I420", 640, 644, 1},   {8, "NV12", 640, 644, 1},
        {9, "UNKN", 0, 0, 0},         {-1, "UNKN", 0, 0, 0},      {0x7FFFFFFF, "UNKN", 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(FourccText(ColorFormatToFourcc(Format(r.format))), r.fourcc);
        EXPECT_EQ(ColorFormatStride(Format(r.format), 640), r.stride640);
        EXPECT_EQ(ColorFormatStride(Format(r.format), 641), r.stride641);
        EXPECT_EQ(ColorFormatTopDown(Format(r.format)), r.topDown);
    }
    // The first character is the low byte.
    EXPECT_EQ(ColorFormatToFourcc(QV_COLOR_FORMAT_RGB32), 0x32334752u);
    // Odd widths pad each line to 4 bytes.
    EXPECT_EQ(ColorFormatStride(QV_COLOR_FORMAT_RGB24, 1), 4u);
    EXPECT_EQ(ColorFormatStride(QV_COLOR_FORMAT_YUY2, 1), 4u);
    EXPECT_EQ(ColorFormatStride(QV_COLOR_FORMAT_NV12, 1), 4u);
    // Zero width stays at zero; the rounding adds no minimum.
    EXPECT_EQ(ColorFormatStride(QV_COLOR_FORMAT_RGB24, 0), 0u);
}

// A format block as a device hands it out: the header, then three masks.
struct HeaderBlock {
    BITMAPINFOHEADER header;
    DWORD masks[3];
};
// The size tests below count on the masks starting at byte 40 and ending at byte 52, with no
// padding between.
static_assert(sizeof(BITMAPINFOHEADER) == 40 && sizeof(HeaderBlock) == 52, "layout of a bit-field block");

// The masks are part of the block even for formats that do not use them, so each row can be passed
// with the full 52 bytes. Clearing the block first leaves the unset header fields at zero.
HeaderBlock Block(DWORD compression, WORD bits, DWORD r = 0, DWORD g = 0, DWORD b = 0) {
    HeaderBlock block;
    std::memset(&block, 0, sizeof block);
    block.header.biSize = sizeof(BITMAPINFOHEADER);
    block.header.biWidth = 640;
    block.header.biHeight = 480;
    block.header.biPlanes = 1;
    block.header.biCompression = compression;
    block.header.biBitCount = bits;
    block.masks[0] = r;
    block.masks[1] = g;
    block.masks[2] = b;
    return block;
}

DWORD Code(const char* s) { return MAKEFOURCC(s[0], s[1], s[2], s[3]); }

// BI_RGB is decided by bit count, and only 24 and 32 are accepted. Bit fields need both an
// accepted depth and masks in the order red 0xFF0000, green 0xFF00, blue 0xFF: the right masks at
// 16 bits still give 0, as does a swapped red and blue. The RGB24 subtype wins over a
// contradicting count of 16. FOURCCs are matched by exact code, so IYUV gives 0 although I420
// gives 7.
TEST(ColorFormat, BitmapHeaderRecognition) {
    struct Row {
        const char* what;
        HeaderBlock block;
        int format;
    } rows[] = {
        {"RGB 24", Block(BI_RGB, 24), 1},
        {"RGB 32", Block(BI_RGB, 32), 2},
        {"RGB 16", Block(BI_RGB, 16), 0},
        {"RGB 8", Block(BI_RGB, 8), 0},
        {"bit fields 32", Block(BI_BITFIELDS, 32, 0xFF0000, 0xFF00, 0xFF), 2},
        {"bit fields 24", Block(BI_BITFIELDS, 24, 0xFF0000, 0xFF00, 0xFF), 1},
        {"bit fields red and blue exchanged", Block(BI_BITFIELDS, 32, 0xFF, 0xFF00, 0xFF0000), 0},
        {"bit fields 5-6-5", Block(BI_BITFIELDS, 16, 0xF800, 0x07E0, 0x001F), 0},
        {"bit fields 16 with 8-bit masks", Block(BI_BITFIELDS, 16, 0xFF0000, 0xFF00, 0xFF), 0},
        {"RGB24 subtype, 24 bits", Block(0xE436EB7D, 24), 1},
        {"RGB24 subtype, 16 bits", Block(0xE436EB7D, 16), 1},
        {"YUY2", Block(Code("YUY2"), 16), 3},
        {"YUYV", Block(Code("YUYV"), 16), 3},
        {"YVYU", Block(Code("YVYU"), 16), 4},
        {"UYVY", Block(Code("UYVY"), 16), 5},
        {"VYUY", Block(Code("VYUY"), 16), 6},
        {"I420", Block(Code("I420"), 12), 7},
        {"NV12", Block(Code("NV12"), 12), 8},
        {"IYUV", Block(Code("IYUV"), 12), 0},
        {"YV12", Block(Code("YV12"), 12), 0},
        {"MJPG", Block(Code("MJPG"), 24), 0},
        {"H264", Block(Code("H264"), 0), 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(BitmapHeaderToColorFormat(&r.block.header, sizeof r.block), r.format) << r.what;
    }
}

TEST(ColorFormat, BitmapHeaderInAShortBlockIsNotRead) {
    // The last mask fills bytes 48 to 51, so 52 is the smallest size that holds all three; at 51
    // the blue mask is incomplete.
    const HeaderBlock fields = Block(BI_BITFIELDS, 32, 0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(BitmapHeaderToColorFormat(&fields.header, 52), QV_COLOR_FORMAT_RGB32);
    EXPECT_EQ(BitmapHeaderToColorFormat(&fields.header, 51), QV_COLOR_FORMAT_NONE);  // masks cut off
    EXPECT_EQ(BitmapHeaderToColorFormat(&fields.header, 40), QV_COLOR_FORMAT_NONE);

    // A header alone, without room for masks: only bit-field headers need them.
    auto* alone = new BITMAPINFOHEADER(Block(BI_RGB, 24).header);
    EXPECT_EQ(BitmapHeaderToColorFormat(alone, sizeof *alone), QV_COLOR_FORMAT_RGB24);
    // A FOURCC header is complete in 40 bytes, so the size demanded depends on biCompression.
    alone->biCompression = Code("NV12");
    EXPECT_EQ(BitmapHeaderToColorFormat(alone, sizeof *alone), QV_COLOR_FORMAT_NV12);
    // The allocation is exactly one header long, so reading even the first mask would leave it.
    alone->biCompression = BI_BITFIELDS;
    EXPECT_EQ(BitmapHeaderToColorFormat(alone, sizeof *alone), QV_COLOR_FORMAT_NONE);  // ASan: no read past
    delete alone;

    // One byte less than the header itself is refused, and so is NULL with a size that would
    // otherwise do.
    EXPECT_EQ(BitmapHeaderToColorFormat(&fields.header, 39), QV_COLOR_FORMAT_NONE);
    EXPECT_EQ(BitmapHeaderToColorFormat(nullptr, 52), QV_COLOR_FORMAT_NONE);
}

}  // namespace
