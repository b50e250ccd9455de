// libFuzzer target: the WAV writer as a caller's format reaches it: a file
// opened with any rate, channel count and sample size, written in blocks of
// any size. The finished file's header must count exactly the bytes written.
//
// Input: u32 rate, u8 channels, u16 bits, then blocks: u16 length and that
// many bytes.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/wave_file.h"
#include "tests/fuzz_support.h"

namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The header's two sizes against the file's length.
void CheckFinished(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) __builtin_trap();
    uint8_t header[44];
    const size_t got = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    struct stat st;
    if (got != sizeof header || stat(path.c_str(), &st) != 0) __builtin_trap();
    const uint32_t dataBytes = Le32(header + 40);
    if (Le32(header + 4) != dataBytes + 36 || uint64_t(st.st_size) != 44u + dataBytes) {
        std::fprintf(stderr, "WAV header: RIFF %u, data %u, file %lld\n", Le32(header + 4), dataBytes,
                     (long long)st.st_size);
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const std::string path = fuzz::ScratchDir() + "/writer.wav";
    const std::u16string wide = fuzz::U16(path);
    const UINT rate = in.U32();
    const int channels = int(in.U8());
    const WORD bits = WORD(in.U16());
    CWaveFile file;
    if (!file.Open(wide.c_str(), rate, channels, bits)) return 0;
    for (int blocks = 0; blocks < 64 && !in.Empty(); ++blocks) {
        size_t n = 0;
        const uint8_t* block = in.Bytes(in.U16(), &n);
        file.Write(block, UINT(n));
    }
    file.Close();
    CheckFinished(path);
    return 0;
}
