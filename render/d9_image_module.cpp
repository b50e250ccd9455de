/*
 * Loads a picture file into a pair of Direct3D textures by way of a BMP held in memory. Load has
 * GDI+ decode the file and save it through its BMP encoder to a memory stream, makes the textures,
 * and lets ReadBmp turn the stream into 32-bit rows. UpdateImage then copies those rows into the
 * back texture and exchanges it with the front one if the texture lock is free. The row order
 * travels along as topDown, since BMP rows may run either way.
 */
#include "render/d9_image_module.h"

#include <cstring>
#include <memory>

#include "com/stream.h"
#include "gdiplus/bitmap.h"

namespace {

// The class of GDI+'s BMP encoder.
bool FindBmpEncoder(CLSID* clsid) {
    UINT count = 0, bytes = 0;
    if (Gdiplus::GetImageEncodersSize(&count, &bytes) != Gdiplus::Ok || count == 0 || bytes < sizeof(Gdiplus::ImageCodecInfo))
        return false;
    // The block is made of bytes, not of count entries, because GDI+ puts the strings that the
    // entries point to into the same block.
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[bytes]);
    if (!block) return false;
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.get());
    if (Gdiplus::GetImageEncoders(count, bytes, codecs) != Gdiplus::Ok) return false;
    for (UINT i = 0; i < count; ++i)
        if (codecs[i].MimeType && lstrcmpW(codecs[i].MimeType, u"image/bmp") == 0) {
            *clsid = codecs[i].Clsid;
            return true;
        }
    return false;
}

bool ReadExactly(IStream* stream, void* data, ULONG bytes) {
    ULONG read = 0;
    // A short read can still report success, so the byte count decides too.
    return SUCCEEDED(stream->Read(data, bytes, &read)) && read == bytes;
}

// Puts together a little-endian value of at most 4 bytes: 0x36 0x01 gives 0x36 | 0x01 << 8 = 310.
uint32_t Le(const BYTE* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

bool ReadBmp(IStream* stream, UINT width, UINT height, std::vector<BYTE>* pixels, BOOL* topDown) {
    constexpr uint32_t kBiRgb = 0, kBiBitfields = 3, kMaxHeader = 124;  // up to a V5 header
    LARGE_INTEGER start{};
    BYTE file[14], info[kMaxHeader + 12] = {};
    if (!stream || FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) || !ReadExactly(stream, file, 14) ||
        file[0] != 'B' || file[1] != 'M' || !ReadExactly(stream, info, 4))
        return false;
    const uint32_t offBits = Le(file + 10, 4), headerBytes = Le(info, 4);
    if (headerBytes < 40 || headerBytes > kMaxHeader || !ReadExactly(stream, info + 4, headerBytes - 4)) return false;
    const int32_t w = int32_t(Le(info + 4, 4)), h = int32_t(Le(info + 8, 4));
    const uint32_t planes = Le(info + 12, 2), bits = Le(info + 14, 2), compression = Le(info + 16, 4);
    // INT32_MIN is refused before the negation, which would overflow on it; a negative height
    // means top-down rows.
    if (w <= 0 || uint32_t(w) != width || h == INT32_MIN || uint32_t(h < 0 ? -h : h) != height || planes != 1 ||
        (bits != 24 && bits != 32))
        return false;
    if (compression == kBiBitfields) {
        // The masks follow a 40-byte header, or sit inside a larger one.
        if (headerBytes == 40 && !ReadExactly(stream, info + 40, 12)) return false;
        // These offsets fit both layouts, since the 12 bytes read above land right behind the
        // 40-byte header.
        if (Le(info + 40, 4) != 0xFF0000 || Le(info + 44, 4) != 0xFF00 || Le(info + 48, 4) != 0xFF) return false;
    } else if (compression != kBiRgb) {
        return false;
    }
    LARGE_INTEGER at{};
    at.QuadPart = offBits;
    if (offBits < 14 + headerBytes || FAILED(stream->Seek(at, STREAM_SEEK_SET, nullptr))) return false;
    // BMP rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4 =
    // 16 bytes, of which 15 are pixels.
    const size_t row = (size_t(width) * bits + 31) / 32 * 4;
    std::vector<BYTE> line(row);
    pixels->assign(size_t(width) * height * 4, 0);
    for (UINT y = 0; y < height; ++y) {
        if (!ReadExactly(stream, line.data(), ULONG(row))) return false;
        BYTE* out = pixels->data() + size_t(y) * width * 4;
        if (bits == 32) {
            std::memcpy(out, line.data(), size_t(width) * 4);
            continue;
        }
        for (UINT x = 0; x < width; ++x, out += 4) {
            std::memcpy(out, line.data() + size_t(x) * 3, 3);
            out[3] = 255;
        }
    }
    *topDown = h < 0;
    return true;
}

BOOL CD9ImageModule::Load(const WCHAR* path) {
    CLSID bmp;
    if (!path || !FindBmpEncoder(&bmp)) return FALSE;
    std::unique_ptr<Gdiplus::Bitmap> image(Gdiplus::Bitmap::FromFile(path));
    if (!image || image->GetLastStatus() != Gdiplus::Ok) return FALSE;
    const UINT width = image->GetWidth(), height = image->GetHeight();
    // A movable block of the 32-bit BMP's size; the stream grows it as needed.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size_t(width) * height * 4 + 54);
    CComPtr<IStream> stream;
    if (!memory) return FALSE;
    // With TRUE the stream frees the block on its last release; until the stream exists, the block
    // is still ours to free.
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
        GlobalFree(memory);
        return FALSE;
    }
    if (image->Save(stream, &bmp, nullptr) != Gdiplus::Ok) return FALSE;
    // GDI+ keeps the file open for as long as the bitmap lives, so the bitmap goes once the stream
    // holds the picture.
    image.reset();
    std::vector<BYTE> pixels;
    BOOL topDown = FALSE;
    if (!CreateTextures(width, height, QV_COLOR_FORMAT_RGB32)) return FALSE;
    // The rows from ReadBmp carry no padding, hence the stride of width * 4.
    if (!ReadBmp(stream, width, height, &pixels, &topDown) || !UpdateImage(pixels.data(), int(width * 4), topDown)) {
        Close();
        return FALSE;
    }
    return TRUE;
}

BOOL CD9ImageModule::UpdateImage(const BYTE* data, int stride, BOOL topDown) {
    int pitch = 0;
    BYTE* bits = LockBack(&pitch);
    if (!bits) return FALSE;
    CopyRows(bits, pitch, data, stride, topDown);
    const BOOL unlocked = SUCCEEDED(m_back->UnlockRect(0));
    if (m_lock.TryLock()) {
        std::swap(m_front, m_back);
        m_lock.Unlock();
    }
    return unlocked;
}
