// GDI+ image encoders: the list GetImageEncoders gives (one encoder, BMP) and
// Bitmap::Save writing BMP files into a stream. Palette pictures become 8-bit
// BMPs with their palette, pictures with alpha 32-bit BI_RGB with the alpha
// kept, others 24-bit; rows bottom-up after a 40-byte header.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gdiplus/bitmap.h"
#include "sim/control.h"

namespace Gdiplus {
namespace {

// GetImageEncoders hands this value out and Save accepts no other, so both must go on using the
// same constant.
constexpr CLSID kBmpEncoder = {0x6f2a1f01, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};
constexpr GUID kBmpFormat = {0x6f2a1f02, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};

// The encoder's strings, in the order of the record's string fields.
const std::u16string kStrings[] = {u"Built-in BMP Codec", u"", u"BMP", u"*.BMP;*.DIB;*.RLE", u"image/bmp"};

// Counts each string with its terminator. GetImageEncodersSize reports this sum and
// GetImageEncoders checks against it, so the two cannot disagree.
size_t StringBytes() {
    size_t n = 0;
    for (const auto& s : kStrings) n += (s.size() + 1) * sizeof(WCHAR);
    return n;
}

// Appends the low `bytes` bytes of v, lowest first, as BMP fields need: Put(out, 40, 4) gives 28
// 00 00 00 in hex.
void Put(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The BMP file of a picture (B, G, R, A pixels, rows top first).
std::vector<uint8_t> BmpFile(const std::vector<uint8_t>& px, UINT w, UINT h, PixelFormat format) {
    std::vector<uint32_t> palette;
    std::map<uint32_t, uint8_t> index;
    if (format == PixelFormat8bppIndexed) {
        for (size_t i = 0; i < px.size() && palette.size() <= 256; i += 4) {
            // Alpha is left out of the key, so pixels that differ only in alpha share an entry.
            // Blue sits in the low byte, so Put later writes the entry as B, G, R, 0.
            uint32_t c = uint32_t(px[i]) | uint32_t(px[i + 1]) << 8 | uint32_t(px[i + 2]) << 16;
            // emplace changes nothing for a colour already seen; a new one gets the next slot, in
            // order of first appearance.
            if (index.emplace(c, uint8_t(palette.size())).second) palette.push_back(c);
        }
        if (palette.size() > 256) format = PixelFormat24bppRGB;  // not a palette picture after all
    }
    // PixelFormat32bppRGB also lands on 24, which drops its fourth byte.
    const int bits = format == PixelFormat8bppIndexed ? 8 : format == PixelFormat32bppARGB ? 32 : 24;
    // BMP rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits take 9 bytes, rounded up
    // to 12.
    const size_t row = (size_t(w) * bits / 8 + 3) & ~size_t(3);
    const size_t colours = bits == 8 ? palette.size() : 0;
    const size_t offset = 14 + 40 + colours * 4, image = row * h;
    std::vector<uint8_t> out;
    out.reserve(offset + image);
    out.push_back('B'), out.push_back('M');
    Put(out, uint32_t(offset + image), 4);
    Put(out, 0, 4);
    Put(out, uint32_t(offset), 4);
    Put(out, 40, 4);
    Put(out, w, 4);
    Put(out, h, 4);  // positive: bottom-up
    Put(out, 1, 2);
    Put(out, uint32_t(bits), 2);
    Put(out, 0, 4);  // BI_RGB
    Put(out, uint32_t(image), 4);
    Put(out, 3780, 4), Put(out, 3780, 4);  // 96 dpi
    Put(out, uint32_t(colours), 4), Put(out, uint32_t(colours), 4);
    for (uint32_t c : palette) Put(out, c, 4);
    // The test comes before the decrement, so the unsigned r runs from h - 1 down to 0 without
    // wrapping.
    for (UINT r = h; r-- > 0;) {
        const uint8_t* s = px.data() + size_t(r) * w * 4;
        const size_t start = out.size();
        for (UINT x = 0; x < w; ++x, s += 4) {
            // At 8 bits the palette pass has visited every pixel, so this lookup, built with the
            // same key, finds an entry and never inserts one.
            if (bits == 8)
                out.push_back(index[uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16]);
            else
                out.insert(out.end(), s, s + bits / 8);
        }
        out.resize(start + row, 0);
    }
    return out;
}

}  // namespace

Status WINAPI GetImageEncodersSize(UINT* numEncoders, UINT* size) {
    if (!numEncoders || !size) return InvalidParameter;
    if (!vuv::gdiplus::IsStarted()) return GdiplusNotInitialized;
    *numEncoders = 1;
    *size = UINT(sizeof(ImageCodecInfo) + StringBytes());
    return Ok;
}

Status WINAPI GetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) {
    if (!encoders) return InvalidParameter;
    if (!vuv::gdiplus::IsStarted()) return GdiplusNotInitialized;
    if (numEncoders != 1 || size < sizeof(ImageCodecInfo) + StringBytes()) return InvalidParameter;
    // The strings follow the record in the caller's block and the record points at them, so a
    // copied record is valid only while that block lives.
    auto* text = reinterpret_cast<WCHAR*>(encoders + 1);
    const WCHAR* strings[5];
    for (int i = 0; i < 5; ++i) {
        strings[i] = text;
        std::memcpy(text, kStrings[i].c_str(), (kStrings[i].size() + 1) * sizeof(WCHAR));
        text += kStrings[i].size() + 1;
    }
    *encoders = ImageCodecInfo{kBmpEncoder, kBmpFormat, strings[0], strings[1], strings[2], strings[3], strings[4],
                               0x10007, 1, 0, 0, nullptr, nullptr};
    return Ok;
}

Status Bitmap::Save(IStream* stream, const CLSID* encoder, const EncoderParameters*) {
    if (!vuv::gdiplus::IsStarted()) return GdiplusNotInitialized;
    if (status_ != Ok) return status_;
    if (!stream || !encoder || width_ == 0) return InvalidParameter;
    if (!(*encoder == kBmpEncoder)) return UnknownImageFormat;
    if (vuv::sim::Fault("GdipSaveImageToStream")) return Win32Error;
    const std::vector<uint8_t> file = BmpFile(pixels_, width_, height_, format_);
    // The header's size fields and Write's count are 32 bits wide, so a larger file is dropped
    // before anything reaches the stream.
    if (file.size() > 0xFFFFFFFFu) return ValueOverflow;
    ULONG written = 0;
    // A short write counts as failure even when Write reports success; bytes already written stay
    // in the stream.
    if (FAILED(stream->Write(file.data(), ULONG(file.size()), &written)) || written != file.size()) return Win32Error;
    return Ok;
}

}  // namespace Gdiplus
