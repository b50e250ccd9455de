#include "audio/audio_capture_ex.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/active_wave_mixer_module.h"
#include "audio/wave_file.h"
#include "core/own_thread_call.h"
#include "core/sink_connector_module.h"
#include "record/avi_file2.h"
#include "record/mp4_muxer_module.h"

namespace {

const int kMonitorBlocks = 5;    // blocks of the monitor's playback buffer
const UINT kAviAudioStream = 1;
const UINT kMP4Reserved = 20000;

}  // namespace

CAudioCaptureEx::CAudioCaptureEx() : m_meterReporter(CAudioMeterReporter::Create()) {}

CAudioCaptureEx::~CAudioCaptureEx() {
    Close();  // nothing when the owner closed it
    if (m_meterReporter) m_meterReporter->Release();
    CVoIPAutoLock lock(&m_lock);
    ReleaseAAC();
}

int CAudioCaptureEx::Open(const WCHAR* path) {
    if (m_connector) return 0;  // one endpoint per object
    if (!CAudioCapture::Open(path)) return 0;
    if (CAudioCapture::SetFormat(48000, 16, 2)) {
        m_sampleRate = 48000;
        m_framesPerBlock = 480;
    } else if (CAudioCapture::SetFormat(44100, 16, 2)) {
        m_sampleRate = 44100;
        m_framesPerBlock = 441;
    } else {
        Close();
        return 0;
    }
    m_channels = 2;
    m_bitsPerSample = 16;
    m_requestedRate = m_sampleRate;
    m_requestedChannels = m_channels;

    int ok = 0;
    m_connector = new (std::nothrow) CSinkConnectorModule;
    if (m_connector && m_meterReporter) ok = CreateVUMeter(int(m_channels), m_meterReporter, m_meter);
    if (m_meter) m_meterReporter->SetMeter(m_meter);
    if (ok)
        ok = (m_jitter = CAudioJitterBufferModule::Make(int(m_framesPerBlock), int(m_channels),
                                                        kCaptureJitterCapacity)) != nullptr;
    if (ok) ok = CreateActiveWaveMixer(m_sampleRate, int(m_channels), m_framesPerBlock, m_mixer);
    if (ok) {
        m_jitter->SetDelay(kCaptureJitterDelay);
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

bool CAudioCaptureEx::OnOwnThread() const { return OnCaptureThread() || (m_mixer && m_mixer->IsWorkerThread()); }

void CAudioCaptureEx::Close() {
    if (OnOwnThread()) {
        ReportRefusedOnOwnThread("audio capture Close");
        return;
    }
    CVoIPAutoLock run(&m_runLock);
    StopMonitor();
    // Both threads take the capture lock: they end before it is taken here.
    CAudioCapture::Close();
    if (m_mixer) {
        m_mixer->Stop();
        m_mixer->SetSink(nullptr);
    }
    CVoIPAutoLock lock(&m_lock);
    if (m_connector) {
        m_connector->Destroy();
        m_connector = nullptr;
    }
    if (m_meter) {
        m_meterReporter->SetMeter(nullptr);
        delete m_meter;  // a notification in flight finishes on its own
        m_meter = nullptr;
    }
    if (m_jitter) {
        m_jitter->Destroy();
        m_jitter = nullptr;
    }
    delete m_mixer;
    m_mixer = nullptr;
    if (m_converter) {
        m_converter->Close();
        delete m_converter;
        m_converter = nullptr;
    }
    if (m_waveFile) {
        m_waveFile->Close();
        delete m_waveFile;
        m_waveFile = nullptr;
    }
    m_pending.clear();
}

int CAudioCaptureEx::Start() {
    if (OnOwnThread()) {
        ReportRefusedOnOwnThread("audio capture Start");
        return 0;
    }
    CVoIPAutoLock run(&m_runLock);
    if (!m_mixer || !StartCapture()) return 0;
    return m_mixer->StartTicking();
}

int CAudioCaptureEx::Stop() {
    if (OnOwnThread()) {
        ReportRefusedOnOwnThread("audio capture Stop");
        return 0;
    }
    CVoIPAutoLock run(&m_runLock);
    StopCapture();
    if (!m_mixer) return 1;
    m_mixer->Stop();
    EndAACStream();
    return 1;
}

void CAudioCaptureEx::EndAACStream() {
    // The locks in the order of the mixer's ticks: a callback of the drain may
    // open or close the encoder, which takes the mixer's output lock.
    CVoIPAutoLock output(m_mixer->OutputLock());
    CVoIPAutoLock lock(&m_lock);
    if (!m_aacEncoder || !m_jitter) return;
    // A packet's frames short of a block, completed with silence.
    const UINT blockBytes = m_jitter->FrameBytes();
    if (!m_pending.empty() && m_pending.size() < blockBytes) {
        m_pending.resize(blockBytes, 0);
        m_jitter->OnData(m_pending.data(), blockBytes, nullptr, 0);
    }
    m_pending.clear();
    m_jitter->DrainInto(this);  // through OnData, as the mixer's ticks
    FinishAACStream(
        m_aacFeed, m_aacEncoder, [this](const CCaptureAACEncoder* e, int bytes, int64_t time) { Deliver(e, bytes, time); },
        [this] { ReleaseAAC(); });
}

int CAudioCaptureEx::SetOutputFormat(UINT rate, UINT channels, UINT framesPerBlock) {
    CVoIPAutoLock lock(&m_lock);
    if (!m_connector) return 0;
    // An unusable format changes nothing: the AAC encoder opens with it later.
    if (rate < 1 || channels < 1 || channels > 2 || framesPerBlock < 1) return 0;

    CAudioConvertModule* converter = nullptr;
    if (rate != m_sampleRate || channels != m_channels) {
        converter = new (std::nothrow) CAudioConvertModule;
        if (!converter) return 0;
        if (!converter->Init(rate, int(channels), int(framesPerBlock), m_sampleRate, m_channels)) {
            converter->Close();
            delete converter;
            return 0;
        }
    }
    if (m_converter) {
        m_connector->RemoveSink(m_converter);
        // From inside its own delivery it goes once that is over; the blocks
        // it still gives reach only its WAV file, finished when it goes.
        m_converter->SetCallbackEx(nullptr, nullptr);
        DeleteAudioConvertModule(m_convertFeed.Retire(m_converter));
    }
    m_converter = converter;
    m_requestedRate = rate;
    m_requestedChannels = channels;
    if (m_converter) {
        if (m_dataCallbackEx) m_converter->SetCallbackEx(m_dataCallbackEx, m_dataContext);
        m_connector->AddSink(m_converter);
    }
    return 1;
}

void CAudioCaptureEx::SetCallback(AUDIO_DATA_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_dataCallback = callback;
    m_dataContext = context;
}

void CAudioCaptureEx::SetCallbackEx(AUDIO_DATA_CALLBACK_EX callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_dataCallbackEx = callback;
    m_dataContext = context;
    if (m_converter) m_converter->SetCallbackEx(callback, context);
}

void CAudioCaptureEx::SetMeterCallback(AUDIO_METER_CALLBACK callback, void* context) {
    if (m_meterReporter) m_meterReporter->SetCallback(callback, context);
}

void CAudioCaptureEx::SetMeterCallbackEx(AUDIO_METER_CALLBACK_EX callback, void* context) {
    if (m_meterReporter) m_meterReporter->SetCallbackEx(callback, context);
}

void CAudioCaptureEx::SetAACCallbackEx(AAC_ENCODER_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_aacCallbackEx = callback;
    m_aacContextEx = context;
}

int CAudioCaptureEx::SetWaveFileOutput(const WCHAR* path) {
    CVoIPAutoLock lock(&m_lock);
    if (m_converter) return m_converter->SetWaveFile(path);
    if (!path) {
        if (!m_waveFile) return 0;
        m_waveFile->Close();
        delete m_waveFile;
        m_waveFile = nullptr;
        return 1;
    }
    if (m_waveFile) return 0;
    m_waveFile = new (std::nothrow) CWaveFile;
    if (!m_waveFile) return 0;
    if (!m_waveFile->Open(path, m_sampleRate, int(m_channels), WORD(m_bitsPerSample))) {
        delete m_waveFile;
        m_waveFile = nullptr;
        return 0;
    }
    return 1;
}

int CAudioCaptureEx::StartMonitor(const GUID* device) {
    StopMonitor();
    CVoIPAutoLock lock(&m_lock);
    if (!m_connector) return 0;
    const GUID defaultDevice = {};
    m_monitorJitter =
        CAudioJitterBufferModule::Make(int(m_framesPerBlock), int(m_channels), kCaptureJitterCapacity);
    int ok = m_monitorJitter != nullptr;
    if (ok)
        ok = IDSoundRendererModule::Create(device ? *device : defaultDevice, int(m_sampleRate), int(m_channels),
                                           int(m_framesPerBlock), kMonitorBlocks, m_monitorRenderer);
    if (ok) {
        m_monitorJitter->SetDelay(kCaptureJitterDelay);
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

void CAudioCaptureEx::StopMonitor() {
    // The playback thread reads only its jitter buffer, never the capture lock.
    CVoIPAutoLock lock(&m_lock);
    if (m_monitorRenderer) m_monitorRenderer->Stop();
    if (m_monitorJitter && m_connector) m_connector->RemoveSink(m_monitorJitter->GetSink());
    if (m_monitorRenderer) {
        m_monitorRenderer->Destroy();
        m_monitorRenderer = nullptr;
    }
    if (m_monitorJitter) {
        m_monitorJitter->Destroy();
        m_monitorJitter = nullptr;
    }
}

int CAudioCaptureEx::AttachAVI(CAVIFile2* avi) {
    CVoIPAutoLock lock(&m_lock);
    m_aviFile = avi;
    if (!avi) return 1;
    return avi->AddAudioStream(m_sampleRate, m_channels, uint16_t(m_bitsPerSample));
}

void CAudioCaptureEx::DetachAVI(CAVIFile2* avi) {
    CVoIPAutoLock lock(&m_lock);
    if (avi && m_aviFile == avi) m_aviFile = nullptr;
}

void CAudioCaptureEx::ReleaseAAC() {
    // From inside its own delivery the encoder goes once that is over.
    DeleteCaptureAACEncoder(m_aacFeed.Retire(m_aacEncoder));
    m_aacEncoder = nullptr;
}

int CAudioCaptureEx::OpenAACEncoder(const _AAC_ENCODER_PARAM* param, AUDIO_DATA_CALLBACK callback, void* context) {
    if (!param) return 0;
    {
        CVoIPAutoLock lock(&m_lock);
        if (!m_mixer) return 0;
        ReleaseAAC();
        // The stream has the format asked for, resampled from the device's.
        const CCaptureAACEncoder::Settings settings = {
            m_sampleRate,        m_channels,           m_requestedRate,
            m_requestedChannels, int(param->bitRate),  int(param->objectType),
            int(param->quality), int(param->outputFormat), m_requestedChannels * m_requestedRate * 2};
        m_aacEncoder = CCaptureAACEncoder::Open(settings, this);
        if (!m_aacEncoder) return 0;
        m_aacCallback = callback;
        m_aacContext = context;
    }
    // The mixer's output lock comes before the capture lock.
    m_mixer->SetSink(this);
    return 1;
}

void CAudioCaptureEx::CloseAACEncoder() {
    if (m_mixer) m_mixer->SetSink(nullptr);
    CVoIPAutoLock lock(&m_lock);
    ReleaseAAC();
    m_aacCallback = nullptr;
    m_aacCallbackEx = nullptr;
    m_aacContext = nullptr;
    m_aacContextEx = nullptr;
    for (int i = 0; i < kMP4Streams; ++i) {
        m_mp4Sinks[i] = nullptr;
        m_mp4Muxers[i] = nullptr;
    }
}

int CAudioCaptureEx::AttachMP4(CMP4MuxerModule* muxer, int stream) {
    if (stream < 0 || stream >= kMP4Streams) return 0;
    CVoIPAutoLock lock(&m_lock);
    if (!muxer) {
        m_mp4Sinks[stream] = nullptr;
        m_mp4Muxers[stream] = nullptr;
        return 1;
    }
    if (!m_aacEncoder) return 0;
    m_mp4Starts[stream] = CAACTrackStart();
    m_mp4Sinks[stream] = muxer->AddAudioStream(AACFormat(), m_aacEncoder->SamplesPerChannel(), kMP4Reserved);
    m_mp4Muxers[stream] = m_mp4Sinks[stream] ? muxer : nullptr;
    return m_mp4Sinks[stream] ? 1 : 0;
}

void CAudioCaptureEx::DetachMP4(CMP4MuxerModule* muxer, int stream) {
    if (!muxer || stream < 0 || stream >= kMP4Streams) return;
    CVoIPAutoLock lock(&m_lock);
    if (m_mp4Muxers[stream] != muxer) return;
    m_mp4Sinks[stream] = nullptr;
    m_mp4Muxers[stream] = nullptr;
}

void CAudioCaptureEx::StartMP4(CMP4MuxerModule* muxer, int stream) {
    if (!muxer || stream < 0 || stream >= kMP4Streams) return;
    CVoIPAutoLock lock(&m_lock);
    if (m_mp4Muxers[stream] != muxer) return;
    // The blocks in the jitter buffer and a packet's frames short of a block were captured before now.
    ULONGLONG held = m_pending.size();
    if (m_jitter) held += ULONGLONG(m_jitter->GetBufferedCount()) * m_jitter->FrameBytes();
    m_mp4Starts[stream].Set(m_aacEncoder, held);
}

void CAudioCaptureEx::OnCapturedData(const BYTE* data, UINT32 bytes, LONGLONG time100ns) {
    // The locks in the order of the mixer's ticks: a PCM callback may open or
    // close the AAC encoder, which takes the mixer's output lock. (The mixer
    // lives as long as the capture thread runs.)
    CVoIPAutoLock output(m_mixer->OutputLock());
    CVoIPAutoLock lock(&m_lock);
    if (!m_converter) {
        if (m_dataCallback) m_dataCallback(data, bytes, m_dataContext);
        if (m_dataCallbackEx) m_dataCallbackEx(data, bytes, m_dataContext, time100ns);
    }
    if (m_waveFile && m_waveFile->IsOpen()) m_waveFile->Write(data, bytes);
    if (m_aviFile && m_aviFile->IsStarted()) m_aviFile->WriteStream(kAviAudioStream, data, bytes);
    if (!m_connector) return;

    // The converted-block callback may change the format: the converter it
    // runs in is deleted once the packet has been delivered.
    m_convertFeed.Call(m_converter, [&](CAudioConvertModule*) {
        const UINT blockBytes = m_framesPerBlock * m_channels * 2;
        if (m_pending.empty() && bytes == blockBytes) {
            m_connector->OnData(data, bytes, nullptr, 0);
            return;
        }
        m_pending.insert(m_pending.end(), data, data + bytes);
        size_t used = 0;
        for (; m_pending.size() - used >= blockBytes; used += blockBytes)
            m_connector->OnData(m_pending.data() + used, blockBytes, nullptr, 0);
        m_pending.erase(m_pending.begin(), m_pending.begin() + ptrdiff_t(used));
    });
}

void CAudioCaptureEx::OnData(const void* data, UINT bytes, const void*, UINT) {
    CVoIPAutoLock lock(&m_lock);
    bool wanted = m_aacCallback || m_aacCallbackEx;
    for (IVoIPSink* sink : m_mp4Sinks) wanted = wanted || sink;
    if (!wanted || !m_aacEncoder || bytes < 1) return;
    // The stream starts at the first captured block, not with the silence
    // the mixer reads while the jitter buffer fills.
    if (!m_jitter || !m_jitter->HasDelivered()) return;
    m_aacFeed.Call(m_aacEncoder, [&](CCaptureAACEncoder* e) {
        e->Push(static_cast<const short*>(data), int(bytes / (2 * m_channels)));
    });
}

void CAudioCaptureEx::OnSourceData(const short* data, int) {
    // Inside a call into the encoder (OnData, the stop's drain).
    CCaptureAACEncoder* e = m_aacFeed.Calling();
    if (!e) return;
    int64_t time = 0;
    const int n = e->Encode(data, &time);
    if (n >= 1) Deliver(e, n, time);
}

void CAudioCaptureEx::Deliver(const CCaptureAACEncoder* encoder, int bytes, int64_t time) {
    const _ENCODED_FRAME_INFO info = {0, 0, time, 0, 0};
    const BYTE* frame = encoder->Output();
    // A callback may close or replace the encoder: the frame goes no further.
    if (m_aacFeed.FromCurrent(m_aacEncoder) && m_aacCallback) m_aacCallback(frame, DWORD(bytes), m_aacContext);
    if (m_aacFeed.FromCurrent(m_aacEncoder) && m_aacCallbackEx)
        m_aacCallbackEx(frame, DWORD(bytes), &info, sizeof info, m_aacContextEx);
    for (int i = 0; i < kMP4Streams; ++i)
        if (m_mp4Sinks[i] && m_aacFeed.FromCurrent(m_aacEncoder) && m_mp4Starts[i].Takes(encoder))
            m_mp4Sinks[i]->OnData(frame, UINT(bytes), &info, sizeof info);
}
