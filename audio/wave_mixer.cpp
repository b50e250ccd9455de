/*
 * Read pulls one block from each port in turn, sums them in 32 bits and clips once at the end, so
 * loud ports may still cancel out. Ports are borrowed: the destructor frees the pointer array but
 * not the ports. Until Init succeeds m_maxFrames is 0, and Read refuses every non-empty block.
 */
#include "audio/wave_mixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "win/windows.h"

CWaveMixer::~CWaveMixer() {
    free(m_ports);
    _aligned_free(m_accumulator);
    _aligned_free(m_scratch);
}

int CWaveMixer::Init(int maxFrames, int channels) {
    // The 64-bit product is capped so that the 32-bit sums stay below 1 GiB.
    if (maxFrames < 1 || channels < 1 || int64_t(maxFrames) * channels > 0x0FFFFFFF) return 0;
    const size_t samples = size_t(maxFrames) * size_t(channels);
    m_accumulator = static_cast<int*>(_aligned_malloc(samples * sizeof(int), 16));
    m_scratch = static_cast<short*>(_aligned_malloc(samples * sizeof(short), 16));
    if (!m_accumulator || !m_scratch) return 0;
    m_maxFrames = maxFrames;
    m_channels = channels;
    return 1;
}

int CWaveMixer::AddPort(CPort* port) {
    if (!port) return 0;
    for (int i = 0; i < m_portCount; ++i)
        if (m_ports[i] == port) return 1;
    if (m_portCount == m_portCapacity) {
        const int capacity = std::max(4, 2 * m_portCapacity);
        // A separate pointer keeps the old list usable when realloc fails. Capacity goes 4, 8, 16.
        auto* grown = static_cast<CPort**>(realloc(m_ports, size_t(capacity) * sizeof(CPort*)));
        if (!grown) return 0;
        m_ports = grown;
        m_portCapacity = capacity;
    }
    m_ports[m_portCount++] = port;
    return 1;
}

int CWaveMixer::Read(BYTE* out, int frames) {
    if (frames > m_maxFrames || frames < 0) return -1;
    const size_t samples = size_t(frames) * size_t(m_channels);
    if (m_portCount == 0) {
        memset(out, 0, samples * sizeof(short));
        return 0;
    }
    if (m_portCount == 1) {
        m_ports[0]->Read(out, frames);
        return 1;
    }
    memset(m_accumulator, 0, samples * sizeof(int));
    for (int p = 0; p < m_portCount; ++p) {
        // The port's result is ignored, so it must fill the whole block; otherwise the previous
        // port's samples would be added again.
        m_ports[p]->Read(reinterpret_cast<BYTE*>(m_scratch), frames);
        for (size_t i = 0; i < samples; ++i) m_accumulator[i] += m_scratch[i];
    }
    short* pcm = reinterpret_cast<short*>(out);
    // 30000 + 10000 becomes 32767, but with a third port at -20000 the result is 20000.
    for (size_t i = 0; i < samples; ++i) pcm[i] = short(std::min(std::max(m_accumulator[i], -32768), 32767));
    return m_portCount;
}
