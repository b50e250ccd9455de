// The 16-bit PCM format and the block layout of a looping DirectSound buffer.
#pragma once

#include <cstdint>

#include "win/wintypes.h"

// Fills `format` for 16-bit PCM and gives the bytes of one block of
// samplesPerBlock frames and of blockCount blocks. False, with nothing
// written, when a size is 0 or the buffer would exceed what DirectSound holds.
inline bool MakePcmBlocks(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount, WAVEFORMATEX* format,
                          UINT* blockBytes, UINT* bufferBytes) {
    const uint64_t block = uint64_t(channels) * 16 * samplesPerBlock / 8;
    if (rate == 0 || channels == 0 || channels > 0xFFFF || samplesPerBlock == 0 || blockCount <= 0 ||
        uint64_t(rate) * channels * 2 > 0xFFFFFFFFu || block * unsigned(blockCount) > 0x7FFFFFFFu)
        return false;
    format->wFormatTag = WAVE_FORMAT_PCM;
    format->nChannels = WORD(channels);
    format->nSamplesPerSec = rate;
    format->wBitsPerSample = 16;
    format->nBlockAlign = WORD(channels * 2);
    format->nAvgBytesPerSec = rate * channels * 2;
    format->cbSize = 0;
    *blockBytes = UINT(block);
    *bufferBytes = UINT(block) * UINT(blockCount);
    return true;
}
