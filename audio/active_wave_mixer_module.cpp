/*
 * Runs the periodic tick that moves audio from pull to push: each tick mixes one block from the
 * input ports into a buffer and hands it to the sink. Ports can be added and the sink changed
 * while it ticks, as mixing and output each have their own lock.
 */
#include "audio/active_wave_mixer_module.h"

#include <algorithm>
#include <new>

CWaveMixerItem::CWaveMixerItem(CVoIPListItem** head, UINT blockBytes, IVoIPSource* source)
    : CVoIPListItem(head), m_source(source), m_blockBytes(blockBytes) {}

int CWaveMixerItem::Read(BYTE* out, int) {
    // The source delivers one whole block of the agreed format.
    UINT bytes = 0;
    if (m_source) m_source->Read(out, &bytes, nullptr, nullptr);
    return 1;
}

CActiveWaveMixerModule::CActiveWaveMixerModule(UINT sampleRate, int channels, UINT samplesPerBlock, int* ok)
    : m_samplesPerBlock(samplesPerBlock), m_sampleRate(sampleRate) {
    *ok = 0;
    if (sampleRate == 0 || samplesPerBlock == 0 || channels < 1 || channels > 2) return;
    // Worked out in 64 bits so that an oversized format meets the limit below instead of wrapping.
    // 480 stereo frames make 1920 bytes.
    const uint64_t blockBytes = uint64_t(samplesPerBlock) * uint64_t(channels) * 2;
    // One second of output, and never less than the block each tick fills.
    const uint64_t bufferBytes = std::max<uint64_t>(uint64_t(sampleRate) * uint64_t(channels) * 2, blockBytes);
    if (bufferBytes > 0x7FFFFFFFu) return;
    m_blockBytes = UINT(blockBytes);
    if (!m_mixer.Init(int(samplesPerBlock), channels)) return;
    m_outputBuffer = static_cast<BYTE*>(_aligned_malloc(size_t(bufferBytes), 16));
    *ok = m_outputBuffer != nullptr;
}

CActiveWaveMixerModule::~CActiveWaveMixerModule() {
    Stop();  // no tick runs while the ports and buffers go
    {
        CVoIPAutoLock lock(&m_portListLock);
        while (m_ports) delete static_cast<CWaveMixerItem*>(m_ports);  // each unlinks itself
    }
    _aligned_free(m_outputBuffer);
}

int CActiveWaveMixerModule::AddInput(IVoIPSource* source, CWaveMixerItem** out) {
    CVoIPAutoLock listLock(&m_portListLock);
    auto* item = new (std::nothrow) CWaveMixerItem(&m_ports, m_blockBytes, source);
    if (!item) return 0;
    int added;
    {
        // Taken only around the change to the mixer, so a tick waits no longer than that. The
        // order is list lock, then mixer lock.
        CVoIPAutoLock mixerLock(&m_mixerLock);
        added = m_mixer.AddPort(item);
    }
    if (!added) {
        // Deleting the item also unlinks it from m_ports.
        delete item;
        return 0;
    }
    if (out) *out = item;
    return 1;
}

void CActiveWaveMixerModule::SetSink(IVoIPSink* sink) {
    CVoIPAutoLock lock(&m_outputLock);
    m_sink = sink;
}

// The two locks are held one after the other, not together, so a slow sink does not hold up
// AddInput.
int CActiveWaveMixerModule::OnTimedTask() {
    {
        CVoIPAutoLock lock(&m_mixerLock);
        m_mixer.Read(m_outputBuffer, int(m_samplesPerBlock));
    }
    CVoIPAutoLock lock(&m_outputLock);
    if (m_sink) m_sink->OnData(m_outputBuffer, m_blockBytes, nullptr, 0);
    return 1;
}

int CreateActiveWaveMixer(UINT sampleRate, int channels, UINT samplesPerBlock, CActiveWaveMixerModule*& out) {
    int ok = 0;
    out = new (std::nothrow) CActiveWaveMixerModule(sampleRate, channels, samplesPerBlock, &ok);
    if (out && !ok) {
        delete out;
        out = nullptr;
    }
    return out != nullptr;
}
