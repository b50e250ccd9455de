/*
 * Encodes PCM to AAC, either directly from frame-sized blocks or through a chain that accepts
 * other block sizes and rates. In the chain, the caller's thread only fills the jitter buffer; the
 * mixer's thread pulls from it and pushes through conversion and encoding to the sink. The mixer's
 * output lock covers that push, so changing the sink and the final flush take the same lock. Init
 * must succeed before Start, and Stop flushes what is left only after the thread has ended.
 */
#include "audio/aac_encoder_module.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/active_wave_mixer_module.h"
#include "core/export_guard.h"
#include "win/windows.h"

namespace {

const int kObjectTypeLC = 2;
const int kQuality = 30;
const DWORD kStatisticsWindowMs = 5000;
const WORD kWaveFormatAAC = 0xFF;

}  // namespace

// ---- CAACEncoderModule -------------------------------------------------------

CAACEncoderModule::~CAACEncoderModule() { free(m_output); }

int CAACEncoderModule::Open(UINT sampleRate, int channels, int totalBitRate, int outputFormat) {
    if (!CAACEncoder::Open(sampleRate, channels, totalBitRate, kObjectTypeLC, kQuality, outputFormat)) return 0;
    // The codec is opened first because the buffer's size is asked of it. A repeated Open replaces
    // the earlier buffer.
    free(m_output);
    m_output = static_cast<BYTE*>(malloc(MaxOutputBytes()));
    if (!m_output) {
        Close();
        return 0;
    }
    return 1;
}

void CAACEncoderModule::OnData(const void* pcm, UINT bytes, const void*, UINT) {
    // Samples are counted over all channels: stereo with 1024 per channel gives 2048 samples, or
    // 4096 bytes at 16 bits. Bytes beyond one frame are not encoded.
    const UINT samples = Channels() * SamplesPerChannel();
    if (!Handle() || !pcm || bytes < samples * 2) return;
    int64_t time = 0;
    const int n = vuv::faac::faacEncEncode(Handle(), pcm, samples, m_output, MaxOutputBytes(), &time);
    // Set even when no frame came out, since the codec may be holding the samples and EndStream
    // must then drain them.
    m_fed = true;
    if (n > 0) Emit(n, time);  // else the codec's delay, or an error
}

void CAACEncoderModule::EndStream() {
    if (!m_fed) return;
    // Cleared before draining, so a second call without new input does nothing.
    m_fed = false;
    Drain(m_output, [this](int n, int64_t time) { Emit(n, time); });
}

void CAACEncoderModule::Emit(int n, int64_t time) {
    // Without a sink the frame is dropped and does not count in the statistics.
    if (!m_sink) return;
    const _ENCODED_FRAME_INFO info = {0, 0, time, 0, 0};
    m_sink->OnData(m_output, UINT(n), &info, sizeof info);

    const DWORD now = GetTickCount();
    const DWORD elapsed = now - m_windowStart;  // modulo 2^32: the tick count may wrap
    if (elapsed > kStatisticsWindowMs) {
        m_windowStart = now;
        // The rate covers the window that just ended, before this frame is added: 80000 bytes in
        // 5020 ms give 15936 per second. The product is 64-bit because bytes times 1000 could
        // overflow 32. The first window starts at tick 0 and holds no bytes, so closing it stores
        // 0.
        m_bytesPerSecond.store(UINT(uint64_t(m_windowBytes) * 1000u / elapsed), std::memory_order_relaxed);
        m_windowBytes = 0;
    }
    m_windowBytes += UINT(n);
    // A separate load and store is enough with one writer at a time: the mixer's thread, or the
    // caller of Stop once that thread has ended. The total wraps at 2^32.
    m_totalBytes.store(m_totalBytes.load(std::memory_order_relaxed) + UINT(n), std::memory_order_relaxed);
}

// ---- CAACEncoderModuleEx -----------------------------------------------------

int CAACEncoderModuleEx::Init(int inputRate, int outputRate, int channels, int bitRate, int samplesPerBlock,
                              int adtsFlag) {
    // Every later step divides by these or sizes a buffer with them.
    if (inputRate < 1 || outputRate < 1 || channels < 1 || channels > 2 || samplesPerBlock < 1 || bitRate < 0)
        return 0;

    // The capture objects' delay and room for bursts beyond it.
    m_jitter = CAudioJitterBufferModule::Make(samplesPerBlock, channels, kCaptureJitterCapacity);
    if (!m_jitter) return 0;
    m_jitter->SetDelay(kCaptureJitterDelay);

    if (!CreateActiveWaveMixer(UINT(inputRate), channels, UINT(samplesPerBlock), m_mixer)) return 0;
    if (!m_mixer->AddInput(m_jitter->GetSource(), nullptr)) return 0;

    // Opened before the external source is configured, because the frame length the codec reports
    // is the block size the source must deliver; the encoder drops shorter blocks.
    if (!m_encoder.Open(UINT(outputRate), channels, bitRate, adtsFlag ? 1 : 0)) return 0;
    m_frameSamples = m_encoder.SamplesPerChannel();

    if (!m_source.SetOutputFormat(UINT(outputRate), UINT(channels), m_frameSamples)) return 0;
    if (!m_source.SetInputFormat(UINT(inputRate), UINT(channels))) return 0;

    const UINT configBytes = m_encoder.DecoderSpecificInfoBytes();
    WAVEFORMATEX format;
    format.wFormatTag = kWaveFormatAAC;
    format.nChannels = WORD(channels);
    format.nSamplesPerSec = DWORD(outputRate);
    format.nAvgBytesPerSec = DWORD(bitRate / 8);
    format.nBlockAlign = 1;
    format.wBitsPerSample = 16;
    // Counts the decoder configuration bytes that are appended directly behind the structure.
    format.cbSize = WORD(configBytes);
    m_waveFormat.resize(sizeof format + configBytes);
    memcpy(m_waveFormat.data(), &format, sizeof format);
    if (configBytes) memcpy(m_waveFormat.data() + sizeof format, m_encoder.DecoderSpecificInfo(), configBytes);

    // The links are made last, when each part is ready. Nothing flows yet, as ticking begins only
    // in Start.
    m_source.SetSink(&m_encoder);
    m_mixer->SetSink(&m_source);  // under the mixer's output lock
    return 1;
}

CAACEncoderModuleEx::~CAACEncoderModuleEx() {
    // The mixer's thread runs the whole chain: it stops before any part goes.
    if (m_mixer) {
        m_mixer->Stop();
        m_mixer->SetSink(nullptr);
        delete m_mixer;
    }
    if (m_jitter) m_jitter->Destroy();
    // The external source and the encoder go with the members.
}

// The destructor is protected, so the object ends here; it has to come from new and must not be
// used afterwards.
void CAACEncoderModuleEx::Destroy() { delete this; }

void CAACEncoderModuleEx::SetSink(IVoIPSink* sink) {
    // Each tick pushes through the chain under the mixer's output lock, so
    // once this returns the previous sink is no longer in use.
    if (m_mixer) {
        CVoIPAutoLock lock(m_mixer->OutputLock());
        m_encoder.SetSink(sink);
    } else {
        m_encoder.SetSink(sink);
    }
}

int CAACEncoderModuleEx::Start() {
    CVoIPAutoLock lock(&m_controlLock);
    if (!m_mixer) return 0;
    // Start on a running module changes nothing and returns 1. If ticking cannot start, the flag
    // stays false and a later call tries again.
    if (!m_running) m_running = m_mixer->StartTicking() != 0;
    return m_running ? 1 : 0;
}

void CAACEncoderModuleEx::Stop() {
    CVoIPAutoLock lock(&m_controlLock);
    if (!m_mixer || !m_running) return;
    // The thread is stopped before the output lock is taken: a tick needs that lock to finish, so
    // holding it here while waiting would block both.
    m_mixer->Stop();
    m_running = false;
    // Under the output lock, as a tick: SetSink waits for it.
    CVoIPAutoLock output(m_mixer->OutputLock());
    // The flush follows the direction of the data, so each step's leftovers reach the next before
    // that one is closed. With 1500 frames left and 1024 per AAC frame, one full block goes out
    // and 476 frames are completed with 548 of silence.
    m_jitter->DrainInto(&m_source);
    m_source.CompleteBlock();
    m_encoder.EndStream();
}

const WAVEFORMATEX* CAACEncoderModuleEx::GetWaveFormat() {
    // The pointer leads into the module's own storage and is valid only while the module lives.
    return m_waveFormat.empty() ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(m_waveFormat.data());
}

int CAACEncoderModuleEx::GetStatistics(DWORD* bytes, DWORD* bytesPerSecond) {
    if (bytes) *bytes = m_encoder.TotalBytes();
    if (bytesPerSecond) *bytesPerSecond = m_encoder.BytesPerSecond();
    return 1;
}

void CAACEncoderModuleEx::OnData(const void* pcm, UINT bytes, const void* info, UINT infoBytes) {
    m_jitter->GetSink()->OnData(pcm, bytes, info, infoBytes);
}

BOOL IAACEncoderModule::Create(int inputRate, int outputRate, int channels, int bitRate, int samplesPerBlock,
                               int adtsFlag, IAACEncoderModule*& out) try {
    out = nullptr;
    auto* module = new (std::nothrow) CAACEncoderModuleEx;
    if (!module) return 0;
    if (!module->Init(inputRate, outputRate, channels, bitRate, samplesPerBlock, adtsFlag)) {
        // Init may have stopped halfway; the destructor copes because it tests the mixer and the
        // jitter buffer for null.
        module->Destroy();
        return 0;
    }
    out = module;
    return 1;
} VUV_EXPORT_CATCH(FALSE)
