// libFuzzer target: the AVI muxer module as a caller drives it: the stream
// formats it asks for and blocks of any size and number into the AVI writer,
// then the finished file.
//
// Input: u8 streams (bit 0 video, bit 1 audio, bit 2 start first), the video
// format (u32 colour format, u32 width, u32 height, u32 frame duration), the
// audio format (u32 rate, u32 channels, u16 bits), then blocks: u8 (bit 0:
// audio), u16 length and that many bytes, or u8 with bit 1 set and a u32
// length of zero bytes (a large block without storage in the input; at most
// two of them, each under 600 KiB: more than one of the writer's 512 KiB
// blocks, and together more than its 1 MiB buffer).
#include <cstdint>
#include <string>
#include <vector>

#include "VuvRecord.h"
#include "tests/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const std::u16string path = fuzz::U16(fuzz::ScratchDir() + "/writer.avi");
    IAVIMuxerModule* muxer = nullptr;
    if (!IAVIMuxerModule::Create(path.c_str(), muxer)) return 0;
    const uint32_t streams = in.U8();
    const uint32_t colorFormat = in.U32(), width = in.U32(), height = in.U32(), duration = in.U32();
    const uint32_t rate = in.U32(), channels = in.U32(), bits = in.U16();
    IVoIPSink* video = nullptr;
    IVoIPSink* audio = nullptr;
    if (streams & 4) muxer->Start();
    if (streams & 1) muxer->AddVideoStream(&video, nullptr, 0, colorFormat, width, height, duration);
    if (streams & 2) muxer->AddAudioStream(&audio, rate, channels, WORD(bits));
    muxer->Start();
    static const std::vector<uint8_t> zeros(600u << 10);
    int large = 0;
    for (int blocks = 0; blocks < 256 && !in.Empty(); ++blocks) {
        const uint32_t kind = in.U8();
        size_t n = 0;
        const uint8_t* block;
        if (kind & 2) {
            n = large++ < 2 ? in.U32() % zeros.size() : 0;
            block = zeros.data();
        } else {
            block = in.Bytes(in.U16(), &n);
        }
        IVoIPSink* sink = kind & 1 ? audio : video;
        if (sink) sink->OnData(block, UINT(n), nullptr, 0);
    }
    muxer->Destroy();
    return 0;
}
