// libFuzzer target: the image textures' BMP reader, over a stream holding
// any bytes, asked for the size its header gives or for another one.
//
// Input: u8 mode; with bit 0 clear, u16 width and u16 height follow; then
// the stream's bytes. With bit 0 set the size asked for is the header's own
// (bytes 18 to 25 of the stream), so that the reader goes past its size check.
// Sizes are kept to 2048 x 2048: the reader's caller asks for the size of a
// picture GDI+ has just decoded.
#include <cstdint>
#include <cstring>
#include <vector>

#include "com/stream.h"
#include "render/d9_image_module.h"
#include "tests/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint32_t mode = in.U8();
    uint32_t width = 0, height = 0;
    if (!(mode & 1)) {
        width = in.U16();
        height = in.U16();
    }
    size_t n = 0;
    const uint8_t* bytes = in.Bytes(in.Left(), &n);
    if (mode & 1) {
        if (n < 26) return 0;
        int32_t w, h;
        std::memcpy(&w, bytes + 18, 4);
        std::memcpy(&h, bytes + 22, 4);
        width = uint32_t(w);
        height = h == INT32_MIN ? 0 : uint32_t(h < 0 ? -h : h);
    }
    if (width > 2048 || height > 2048) return 0;
    // The stream is as long as its memory block: the input, or one zero byte.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, n ? n : 1);
    if (!memory) return 0;
    if (n) {
        void* at = GlobalLock(memory);
        std::memcpy(at, bytes, n);
        GlobalUnlock(memory);
    }
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
        GlobalFree(memory);
        return 0;
    }
    std::vector<BYTE> pixels;
    BOOL topDown = FALSE;
    if (ReadBmp(stream, width, height, &pixels, &topDown) && pixels.size() != size_t(width) * height * 4)
        __builtin_trap();
    stream->Release();
    return 0;
}
