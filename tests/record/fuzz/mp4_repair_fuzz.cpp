// libFuzzer target: the recovery journal's reader, the scan of a cut file, the SPS timing, the whole
// repair of a cut file from its journal, and the reading of a finished file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "VuvMP4.h"
#include "record/mp4/mp4_repair.h"
#include "tests/fuzz_support.h"
#include "tests/record/fuzz/mp4_read_back.h"

using namespace vuv::mp4;
using fuzz::ScratchDir;
using fuzz::U16;

namespace {

void Put(const std::string& path, const uint8_t* p, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (n) fwrite(p, 1, n, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool quiet = [] {
        MP4LogSetLevel(MP4_LOG_NONE);
        return freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    const uint8_t mode = data[0] % 5;
    ++data;
    --size;
    switch (mode) {
        case 0: {
            RecoveryJournal j;
            ParseRecoveryJournal(data, size, j);
            break;
        }
        case 1: {
            CutLayout layout;
            ScanCutFile(
                [&](uint64_t pos, uint8_t* buf, size_t n) {
                    if (pos > size || n > size - pos) return false;
                    memcpy(buf, data + pos, n);
                    return true;
                },
                size, layout);
            break;
        }
        case 2: {
            SpsTiming timing;
            ParseSpsTiming(data, size, timing);
            break;
        }
        case 3: {
            // Two bytes of journal length, the journal, then the cut file.
            if (size < 2) return 0;
            size_t jn = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
            std::string file = ScratchDir() + "/cut.mp4", journal = file + ".info";
            Put(journal, data + 2, jn);
            Put(file, data + 2 + jn, size - 2 - jn);
            MP4Close2(U16(file).c_str(), U16(journal).c_str(), 0);
            break;
        }
        case 4: {
            std::string file = ScratchDir() + "/read.mp4";
            Put(file, data, size);
            fuzz::ReadBackMp4(U16(file), 64);
            break;
        }
    }
    return 0;
}
