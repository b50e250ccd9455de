#include "audio/dsound_capture_ex.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/own_thread_call.h"
#include "record/mp4_muxer_module.h"

namespace {

constexpr int kMonitorBlocks = 5;
constexpr int kAACBitRate = 320000;
constexpr int kAACObjectTypeLC = 2;
constexpr int kAACQuality = 30;
constexpr int kAACRawFrames = 0;
constexpr DWORD kAACAvgBytesPerSec = 40000;
constexpr UINT kMP4Reserved = 20000;

}  // namespace

CDSoundCaptureEx::CDSoundCaptureEx() : m_meterReporter(CAudioMeterReporter::Create()) {}

CDSoundCaptureEx::~CDSoundCaptureEx() {
    Close();
    if (m_meterReporter) m_meterReporter->Release();
    CVoIPAutoLock lock(&m_lock);
    ReleaseAAC();
    delete m_waveFile;  // closes it
    m_waveFile = nullptr;
}

int CDSoundCaptureEx::OpenDevice(const GUID* device) {
    if (m_capture) return 0;
    const GUID any = {};
    if (FAILED(DirectSoundCaptureCreate(device ? device : &any, &m_capture, nullptr)) || !m_capture) {
        m_capture = nullptr;
        return 0;
    }
    return 1;
}

bool CDSoundCaptureEx::OnOwnThread() const { return OnCaptureThread() || (m_mixer && m_mixer->IsWorkerThread()); }

bool CDSoundCaptureEx::AllowedHere(const char* call) const {
    if (!OnOwnThread()) return true;
    ReportRefusedOnOwnThread(call);
    return false;
}

int CDSoundCaptureEx::Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) {
    if (!AllowedHere("audio capture format")) return 0;
    CVoIPAutoLock run(&m_runLock);
    Close();
    if (!CDSoundCapture::Open(rate, channels, samplesPerBlock, blockCount)) return 0;

    bool ok = m_meterReporter && ISinkConnectorModule::Create(m_connector) &&
              CreateVUMeter(int(channels), m_meterReporter, m_meter) &&
              (m_jitter = CAudioJitterBufferModule::Make(int(samplesPerBlock), int(channels),
                                                         kCaptureJitterCapacity)) != nullptr &&
              CreateActiveWaveMixer(rate, int(channels), samplesPerBlock, m_mixer);
    if (m_meter) m_meterReporter->SetMeter(m_meter);
    ok = ok && m_jitter->SetDelay(kCaptureJitterDelay);
    if (ok) {
        m_connector->AddSink(m_jitter->GetSink());
        m_connector->AddSink(m_meter);
        ok = m_mixer->AddInput(m_jitter->GetSource(), nullptr);
    }
    if (!ok) {
        Close();
        return 0;
    }
    return 1;
}

void CDSoundCaptureEx::Close() {
    if (!AllowedHere("audio capture Close")) return;
    CVoIPAutoLock run(&m_runLock);
    StopMonitor();
    CDSoundCapture::Close();  // runs Stop: the capture thread and the mixer's ticks end
    delete m_mixer;
    m_mixer = nullptr;
    if (m_connector) m_connector->Destroy();
    m_connector = nullptr;
    if (m_meter) {
        m_meterReporter->SetMeter(nullptr);
        delete m_meter;  // a notification in flight finishes on its own
        m_meter = nullptr;
    }
    if (m_jitter) m_jitter->Destroy();
    m_jitter = nullptr;
}

int CDSoundCaptureEx::Start() {
    if (!AllowedHere("audio capture Start")) return 0;
    CVoIPAutoLock run(&m_runLock);
    if (!m_mixer || m_running) return 0;
    // A new run continues nothing of the last one: the blocks still buffered
    // and the frames short of a whole AAC frame are dropped.
    m_jitter->Reset();
    if (m_monitorJitter) m_monitorJitter->Reset();
    {
        CVoIPAutoLock lock(&m_lock);
        if (m_aacEncoder) m_aacEncoder->ResetInput();
    }
    if (!CDSoundCapture::Start()) return 0;
    if (!m_mixer->StartTicking()) {
        CDSoundCapture::Stop();
        return 0;
    }
    return 1;
}

void CDSoundCaptureEx::Stop() {
    if (!AllowedHere("audio capture Stop")) return;
    CVoIPAutoLock run(&m_runLock);
    CDSoundCapture::Stop();
    if (!m_mixer) return;
    m_mixer->Stop();
    // What the chain still holds of the run's audio ends its stream. The
    // locks in the order of the mixer's ticks: a callback of the drain may
    // open or close the encoder, which takes the mixer's output lock.
    CVoIPAutoLock output(m_mixer->OutputLock());
    CVoIPAutoLock lock(&m_lock);
    if (!m_aacEncoder || !m_jitter) return;
    m_jitter->DrainInto(this);  // through OnData, as the mixer's ticks
    FinishAACStream(
        m_aacFeed, m_aacEncoder, [this](const CCaptureAACEncoder* e, int bytes, int64_t time) { Deliver(e, bytes, time); },
        [this] { ReleaseAAC(); });
}

void CDSoundCaptureEx::OnBlock(const BYTE* data, UINT samplesPerBlock) {
    // The locks in the order of the mixer's ticks: the PCM callback may open
    // or close the AAC encoder, which takes the mixer's output lock. (The
    // mixer lives as long as the capture thread runs.)
    CVoIPAutoLock output(m_mixer->OutputLock());
    CVoIPAutoLock lock(&m_lock);
    if (m_dataCallback) m_dataCallback(data, m_blockBytes, m_dataContext);
    if (m_waveFile) m_waveFile->Write(data, m_blockBytes);
    if (m_connector) m_connector->GetSink()->OnData(data, m_blockBytes, nullptr, 0);
    CDSoundCapture::OnBlock(data, samplesPerBlock);
}

void CDSoundCaptureEx::OnData(const void* data, UINT bytes, const void*, UINT) {
    CVoIPAutoLock lock(&m_lock);
    // An MP4 track alone keeps the encoder running too.
    if ((!m_aacCallback && !m_aacCallbackEx && !m_mp4Sink) || !m_aacEncoder || bytes < 1 || !data) return;
    // The stream starts at the first captured block, not with the silence
    // the mixer reads while the jitter buffer fills.
    if (!m_jitter || !m_jitter->HasDelivered()) return;
    m_aacFeed.Call(m_aacEncoder, [&](CCaptureAACEncoder* e) {
        e->Push(static_cast<const short*>(data), int(bytes / (2 * e->InChannels())));
    });
}

void CDSoundCaptureEx::OnSourceData(const short* data, int frames) {
    // Inside a call into the encoder (OnData, the stop's drain).
    CCaptureAACEncoder* e = m_aacFeed.Calling();
    if (!e || frames < int(e->SamplesPerChannel())) return;
    int64_t time = 0;
    const int n = e->Encode(data, &time);
    if (n >= 1) Deliver(e, n, time);  // else the codec's delay, or an error
}

void CDSoundCaptureEx::Deliver(const CCaptureAACEncoder* encoder, int bytes, int64_t time) {
    const _ENCODED_FRAME_INFO info = {0, 0, time, 0, 0};
    const BYTE* frame = encoder->Output();
    // A callback may close or replace the encoder: the frame goes no further.
    if (m_aacFeed.FromCurrent(m_aacEncoder) && m_aacCallback) m_aacCallback(frame, DWORD(bytes), m_aacContext);
    if (m_aacFeed.FromCurrent(m_aacEncoder) && m_aacCallbackEx)
        m_aacCallbackEx(frame, DWORD(bytes), &info, sizeof info, m_aacContextEx);
    if (m_aacFeed.FromCurrent(m_aacEncoder) && m_mp4Sink && m_mp4Start.Takes(encoder))
        m_mp4Sink->OnData(frame, UINT(bytes), &info, sizeof info);
}

int CDSoundCaptureEx::SetWaveFileOutput(const WCHAR* path) {
    CVoIPAutoLock lock(&m_lock);
    if (!path) {
        if (!m_waveFile) return 0;
        delete m_waveFile;
        m_waveFile = nullptr;
        return 1;
    }
    if (m_waveFile || m_format.nSamplesPerSec == 0) return 0;
    auto* file = new (std::nothrow) CWaveFile;
    if (!file || !file->Open(path, m_format.nSamplesPerSec, m_format.nChannels, 16)) {
        delete file;
        return 0;
    }
    m_waveFile = file;
    return 1;
}

int CDSoundCaptureEx::StartMonitor(const GUID* device) {
    StopMonitor();
    if (!m_connector || m_blockCount == 0) return 0;
    const GUID any = {};
    const int channels = int(m_format.nChannels);
    bool ok = (m_monitorJitter = CAudioJitterBufferModule::Make(int(m_samplesPerBlock), channels,
                                                                kCaptureJitterCapacity)) != nullptr &&
              IDSoundRendererModule::Create(device ? *device : any, int(m_format.nSamplesPerSec), channels,
                                            int(m_samplesPerBlock), kMonitorBlocks, m_monitorRenderer);
    if (ok) ok = m_monitorJitter->SetDelay(kCaptureJitterDelay);
    if (ok) {
        m_monitorRenderer->SetSource(m_monitorJitter->GetSource());
        m_connector->AddSink(m_monitorJitter->GetSink());
        ok = m_monitorRenderer->Start();
    }
    if (!ok) {
        StopMonitor();
        return 0;
    }
    return 1;
}

void CDSoundCaptureEx::StopMonitor() {
    if (m_monitorRenderer) m_monitorRenderer->Stop();
    if (m_connector && m_monitorJitter) m_connector->RemoveSink(m_monitorJitter->GetSink());
    if (m_monitorRenderer) m_monitorRenderer->Destroy();
    m_monitorRenderer = nullptr;
    if (m_monitorJitter) m_monitorJitter->Destroy();
    m_monitorJitter = nullptr;
}

int CDSoundCaptureEx::OpenAACEncoder(AUDIO_DATA_CALLBACK callback, void* context) {
    // An encoder already open is released first; the mixer's output to it goes
    // before the capture lock is taken.
    if (m_mixer) m_mixer->SetSink(nullptr);
    {
        CVoIPAutoLock lock(&m_lock);
        ReleaseAAC();
        const UINT rate = m_format.nSamplesPerSec;
        const UINT channels = m_format.nChannels;
        // Without a format there is nothing to encode at.
        if (rate == 0 || channels == 0) return 0;
        // Only re-blocked: the stream has the capture's rate and channels.
        const CCaptureAACEncoder::Settings settings = {
            rate, channels, rate, channels, kAACBitRate, kAACObjectTypeLC, kAACQuality, kAACRawFrames,
            kAACAvgBytesPerSec};
        m_aacEncoder = CCaptureAACEncoder::Open(settings, this);
        if (!m_aacEncoder) return 0;
        m_aacCallback = callback;
        m_aacContext = context;
    }
    // The mixer thread holds its output lock while it calls OnData, which
    // takes the capture lock: never the other way round.
    if (m_mixer) m_mixer->SetSink(this);  // under the mixer's output lock
    return 1;
}

void CDSoundCaptureEx::CloseAACEncoder() {
    if (m_mixer) m_mixer->SetSink(nullptr);  // waits for an OnData in flight
    CVoIPAutoLock lock(&m_lock);
    ReleaseAAC();
    m_aacCallback = nullptr;
    m_aacContext = nullptr;
    m_aacCallbackEx = nullptr;
    m_aacContextEx = nullptr;
    m_mp4Sink = nullptr;
    m_mp4Muxer = nullptr;
}

void CDSoundCaptureEx::ReleaseAAC() {
    // From inside its own delivery the encoder goes once that is over.
    DeleteCaptureAACEncoder(m_aacFeed.Retire(m_aacEncoder));
    m_aacEncoder = nullptr;
}

int CDSoundCaptureEx::AttachMP4(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&m_lock);
    if (!muxer) {
        m_mp4Sink = nullptr;
        m_mp4Muxer = nullptr;
        return 1;
    }
    if (!m_aacEncoder) return 0;
    m_mp4Start = CAACTrackStart();
    m_mp4Sink = muxer->AddAudioStream(AACFormat(), m_aacEncoder->SamplesPerChannel(), kMP4Reserved);
    m_mp4Muxer = m_mp4Sink ? muxer : nullptr;
    return m_mp4Sink != nullptr;
}

void CDSoundCaptureEx::DetachMP4(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&m_lock);
    if (!muxer || m_mp4Muxer != muxer) return;
    m_mp4Sink = nullptr;
    m_mp4Muxer = nullptr;
}

void CDSoundCaptureEx::StartMP4(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&m_lock);
    if (!muxer || m_mp4Muxer != muxer) return;
    // The blocks in the jitter buffer were captured before now.
    m_mp4Start.Set(m_aacEncoder, m_jitter ? ULONGLONG(m_jitter->GetBufferedCount()) * m_jitter->FrameBytes() : 0);
}

void CDSoundCaptureEx::SetDataCallback(AUDIO_DATA_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_dataCallback = callback;
    m_dataContext = context;
}

void CDSoundCaptureEx::SetAACCallbackEx(AAC_ENCODER_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_aacCallbackEx = callback;
    m_aacContextEx = context;
}

void CDSoundCaptureEx::SetMeterCallback(AUDIO_METER_CALLBACK callback, void* context) {
    if (m_meterReporter) m_meterReporter->SetCallback(callback, context);
}

void CDSoundCaptureEx::SetMeterCallbackEx(AUDIO_METER_CALLBACK_EX callback, void* context) {
    if (m_meterReporter) m_meterReporter->SetCallbackEx(callback, context);
}
