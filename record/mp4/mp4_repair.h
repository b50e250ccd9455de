// Finishing cut recordings: the recovery journal's reader, the scan of a cut file and the H.264
// timing that the journal lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vuv::mp4 {

// The journal's image: the latest header of each kind, then one entry per sample record.
struct RecoveryJournal {
    uint32_t audioTimeScale = 0;
    uint32_t audioSampleDuration = 0;
    uint8_t audioProfileLevel = 0;

    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t videoSampleDuration = 0;
    uint8_t lengthSizeMinusOne = 0;
    uint8_t videoProfileLevel = 0;
    std::vector<uint8_t> sps, pps;  // empty: not read
    std::vector<uint8_t> kinds;     // 0, 1 (audio) or 2 (video)
    std::vector<uint32_t> sizes;
};

constexpr size_t kMaxJournalRecords = 8388608;
constexpr size_t kMaxJournalParameterSet = 1024;

// Reads a journal from memory; bounded by the limits above, never fails.
void ParseRecoveryJournal(const uint8_t* data, size_t size, RecoveryJournal& journal);
// Reads a journal file; false only when it cannot be opened.
bool LoadRecoveryJournal(const std::string& path, RecoveryJournal& journal);

// Where a cut recording's samples begin. ReadFn reads exactly n bytes at a position or fails.
using ReadFn = std::function<bool(uint64_t pos, uint8_t* buf, size_t n)>;
enum class CutState { Unfinished, Finished, NotMP4 };
struct CutLayout {
    uint64_t mdatStart = 0;
    bool mdat64 = false;
    uint64_t dataStart = 0;
};
CutState ScanCutFile(const ReadFn& read, uint64_t fileSize, CutLayout& layout);

// Frame timing from an SPS's VUI (NAL header byte included): a frame lasts frameDuration / timeScale s.
struct SpsTiming {
    uint32_t timeScale = 0;
    uint32_t frameDuration = 0;
};
bool ParseSpsTiming(const uint8_t* sps, size_t size, SpsTiming& timing);

// The AAC sampling-frequency index whose 1024-sample frame lasts sampleDuration units of timeScale
// (truncated), or -1 when no standard rate fits.
int AacRateIndexFor(uint32_t timeScale, uint32_t sampleDuration);

}  // namespace vuv::mp4
