// libFuzzer target: the MP4 muxer module's stream sinks as a caller drives
// them: the parameter sets of the first access unit, the audio format record,
// then H.264 access units (Annex B) and AAC frames (raw or ADTS) of any shape,
// with pauses, into a file that is finished and read back.
//
// Input: u16 time scale, then commands of one byte each followed by what it
// needs (a u16 length and that many bytes for the data commands):
//   0 video stream (u16 width, u16 height, u32 frame duration, first access unit)
//   1 audio stream (the format record's bytes, u16 samples per frame)
//   2 key video frame, 3 other video frame (i64 pts, i64 dts, the unit)
//   4 audio frame   5 start   6 stop
#include <cstdint>
#include <cstring>
#include <string>

#include "VuvEncode.h"
#include "VuvRecord.h"
#include "tests/fuzz_support.h"
#include "tests/record/fuzz/mp4_read_back.h"

namespace {

const uint8_t* Run(fuzz::Reader& in, size_t* n) { return in.Bytes(in.U16(), n); }
LONGLONG I64(fuzz::Reader& in) { return LONGLONG(uint64_t(in.U32()) | uint64_t(in.U32()) << 32); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        MP4LogSetLevel(MP4_LOG_NONE);
        return true;
    }();
    (void)quiet;
    fuzz::Reader in(data, size);
    const std::u16string path = fuzz::U16(fuzz::ScratchDir() + "/sink.mp4");
    IMP4MuxerModule* muxer = nullptr;
    if (!IMP4MuxerModule::Create(path.c_str(), in.U16(), muxer)) return 0;
    IVoIPSink* video = nullptr;
    IVoIPSink* audio = nullptr;
    for (int commands = 0; commands < 64 && !in.Empty(); ++commands) {
        size_t n = 0;
        const uint32_t command = in.U8() % 7;
        switch (command) {
            case 0: {
                const UINT width = in.U16(), height = in.U16(), duration = in.U32();
                const uint8_t* unit = Run(in, &n);
                muxer->AddH264VideoStream(&video, unit, UINT(n), width, height, duration);
                break;
            }
            case 1: {
                WAVEFORMATEX format{};
                const uint8_t* record = in.Bytes(sizeof format, &n);
                std::memcpy(&format, record, n);
                muxer->AddAACAudioStream(&audio, &format, in.U16());
                break;
            }
            case 2:
            case 3: {
                _ENCODED_FRAME_INFO info{};
                info.keyFrame = command == 2;
                info.pts = I64(in);
                info.dts = I64(in);
                const uint8_t* unit = Run(in, &n);
                if (video) video->OnData(unit, UINT(n), &info, sizeof info);
                break;
            }
            case 4: {
                _ENCODED_FRAME_INFO info{};
                const uint8_t* frame = Run(in, &n);
                if (audio) audio->OnData(frame, UINT(n), &info, sizeof info);
                break;
            }
            case 5: muxer->Start(); break;
            case 6: muxer->Stop(); break;
        }
    }
    muxer->Destroy();
    fuzz::ReadBackMp4(path, 32);
    return 0;
}
