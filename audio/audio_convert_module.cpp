/*
 * Passes captured 16-bit PCM through a CExternalSource: OnData pushes a block in, and the source
 * answers through OnSourceData, which gives the converted block first to the extended callback and
 * then to the WAV file. One lock covers settings, pushes and deliveries, so the callback runs
 * while it is held. Init must have succeeded before SetWaveFile can open a file, because the file
 * takes its format from the output settings.
 */
#include "audio/audio_convert_module.h"

#include <new>

int CAudioConvertModule::Init(UINT outRate, int outChannels, int blockFrames, UINT inRate, UINT inChannels) {
    CVoIPAutoLock lock(&m_lock);
    if (outChannels < 1 || blockFrames < 1) return 0;
    if (!m_source.SetOutputFormat(outRate, UINT(outChannels), UINT(blockFrames))) return 0;
    m_source.SetCallback(this);
    if (!m_source.SetInputFormat(inRate, inChannels)) return 0;
    // Stored only after both formats were accepted. Until a first Init succeeds m_outChannels
    // stays 0, which SetWaveFile reads as "no format yet" and refuses a path.
    m_outRate = outRate;
    m_outChannels = UINT(outChannels);
    m_blockFrames = UINT(blockFrames);
    return 1;
}

void CAudioConvertModule::Close() {
    CVoIPAutoLock lock(&m_lock);
    m_source.Free();
    if (m_waveFile) {
        m_waveFile->Close();
        delete m_waveFile;
        m_waveFile = nullptr;
    }
}

void CAudioConvertModule::SetCallbackEx(AUDIO_DATA_CALLBACK_EX callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_callbackEx = callback;
    m_context = context;
}

int CAudioConvertModule::SetWaveFile(LPCWSTR path) {
    CVoIPAutoLock lock(&m_lock);
    if (!path) {
        if (!m_waveFile) return 0;
        m_waveFile->Close();
        delete m_waveFile;
        m_waveFile = nullptr;
        return 1;
    }
    if (m_waveFile || m_outChannels == 0) return 0;
    auto* file = new (std::nothrow) CWaveFile;
    if (!file) return 0;
    if (!file->Open(path, m_outRate, int(m_outChannels), 16)) {
        delete file;
        return 0;
    }
    m_waveFile = file;
    return 1;
}

void CAudioConvertModule::OnData(const void* data, UINT bytes, const void*, UINT) {
    CVoIPAutoLock lock(&m_lock);
    // The channel test also keeps the division below from dividing by zero.
    if (bytes < 1 || m_source.InChannels() == 0) return;
    // Push counts frames, not bytes: 1920 bytes of stereo are 1920 / (2 * 2) = 480 frames. Bytes
    // short of a whole frame are dropped by the integer division.
    m_source.Push(static_cast<const short*>(data), int(bytes / (2 * m_source.InChannels())));
}

// Runs inside Push, under the lock.
void CAudioConvertModule::OnSourceData(const short* data, int frames) {
    const DWORD bytes = m_outChannels * DWORD(frames) * 2;
    if (m_callbackEx) m_callbackEx(reinterpret_cast<const BYTE*>(data), bytes, m_context, 0);
    if (m_waveFile) m_waveFile->Write(reinterpret_cast<const BYTE*>(data), bytes);
}
