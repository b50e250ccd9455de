// Mixes one block from each input port into an output block.
#pragma once

#include "win/wintypes.h"

class CWaveMixer {
public:
    // An input port: Read writes one block of `frames` frames into out.
    class CPort {
    public:
        virtual ~CPort() = default;
        virtual int Read(BYTE* out, int frames) = 0;
    };

    CWaveMixer() = default;
    ~CWaveMixer();
    CWaveMixer(const CWaveMixer&) = delete;
    CWaveMixer& operator=(const CWaveMixer&) = delete;

    // Blocks of at most maxFrames frames of `channels` 16-bit samples.
    int Init(int maxFrames, int channels);
    // 1; a port already present is not added again. 0 when out of memory.
    int AddPort(CPort* port);
    // Fills out with `frames` frames: silence without a port, the port's block
    // with one, the clipped sum with more. Returns the port count, or -1 (out
    // untouched) when frames exceeds maxFrames.
    int Read(BYTE* out, int frames);

private:
    CPort** m_ports = nullptr;
    int m_portCount = 0;
    int m_portCapacity = 0;
    int m_maxFrames = 0;
    int m_channels = 0;
    int* m_accumulator = nullptr;  // maxFrames x channels 32-bit sums
    short* m_scratch = nullptr;    // one port's block while summing
};
