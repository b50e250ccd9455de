#include "audio/external_source.h"

#include <algorithm>

#include "win/windows.h"

CExternalSource::~CExternalSource() { Free(); }

void CExternalSource::Free() {
    m_resampler.Free();
    _aligned_free(m_blockBuffer);
    m_blockBuffer = nullptr;
}

void CExternalSource::OnBlock(const short*, int) {}

int CExternalSource::SetOutputFormat(UINT outRate, UINT outChannels, UINT blockFrames) {
    _aligned_free(m_blockBuffer);
    m_blockBuffer = nullptr;
    m_outRate = outRate;
    m_outChannels = outChannels;
    m_blockFrames = blockFrames;
    const uint64_t bytes = uint64_t(blockFrames) * outChannels * 2;
    if (bytes == 0 || bytes > 0x7FFFFFFFu) return 0;
    m_blockBuffer = static_cast<BYTE*>(_aligned_malloc(size_t(bytes), 16));
    return m_blockBuffer != nullptr;
}

int CExternalSource::SetInputFormat(UINT inRate, UINT inChannels) {
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_resampler.Free();
    if (inRate > 0x7FFFFFFFu || m_outRate > 0x7FFFFFFFu || m_blockFrames > 0x7FFFFFFFu) return 0;
    return m_resampler.Init(int(inRate), int(inChannels), int(m_outRate), int(m_outChannels), int(inRate),
                            int(m_blockFrames));
}

void CExternalSource::Push(const short* data, int frames) {
    // Init refused zero rates and block sizes; without it nothing converts.
    if (!data || frames < 1 || !m_blockBuffer || !m_resampler.IsInitialized()) return;
    short* block = reinterpret_cast<short*>(m_blockBuffer);
    while (frames > 0) {
        // At most one second of input per pass, which the resampler is sized for.
        const int chunk = int(std::min<int64_t>(frames, m_inRate));
        const bool taken = m_resampler.Write(data, chunk) != 0;
        data += size_t(chunk) * m_inChannels;
        frames = taken ? frames - chunk : 0;  // a refused chunk ends the push; the rest is dropped
        // Blocks completed by what was converted are delivered either way.
        while (m_resampler.Read(block, int(m_blockFrames))) {
            OnBlock(block, int(m_blockFrames));
            if (m_callback) m_callback->OnSourceData(block, int(m_blockFrames));
        }
    }
}

void CExternalSource::CompleteBlock() {
    if (!m_blockBuffer || !m_resampler.IsInitialized()) return;
    // Silence in small pieces until the block begun is out (a resampler gives
    // what its filter holds first): a few pieces more than a block's worth at
    // most.
    const short silence[256 * 2] = {};
    const int piece = 256;
    const int64_t pieces = int64_t(m_blockFrames) * m_inRate / std::max<UINT>(m_outRate, 1) / piece + 4;
    for (int64_t i = 0; i < pieces && m_resampler.Buffered() > 0; ++i) {
        const int before = m_resampler.Buffered();
        Push(silence, piece);
        if (m_resampler.Buffered() < before) break;  // the block went out
    }
    SetInputFormat(m_inRate, m_inChannels);  // the padding left over goes, and the filter's memory
}
