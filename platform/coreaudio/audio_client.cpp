// The audio client of a virtual WASAPI endpoint: format negotiation against
// the endpoint's declared formats, and capture of its tone in packets on the
// device's own clock with one event per packet.
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "coreaudio/audioclient.h"
#include "sim/control.h"
#include "sim/device_clock.h"
#include "sim/devices.h"

namespace {

// Counts AudioClient and CaptureService objects together: their constructors add one and their
// destructors take it off. It is atomic so that objects made and released on different threads
// still count right.
std::atomic<int> g_liveClients{0};

// One period of captured audio with its timing, built by Produce and queued until the client gives
// it back. The client reads straight from the vector's heap block, which stays put when the deque
// moves a Packet to another slot.
struct Packet {
    std::vector<BYTE> data;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 qpcPosition = 0;
};

// What a wave format record describes, when it is PCM or float.
bool Describe(const WAVEFORMATEX* f, vuv::sim::AudioFormat* out) {
    if (!f) return false;
    bool isFloat;
    if (f->wFormatTag == WAVE_FORMAT_PCM)
        isFloat = false;
    else if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
        isFloat = true;
    else if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
        const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
        if (x->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)
            isFloat = false;
        else if (x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
            isFloat = true;
        else
            return false;
        // A container wider than its valid bits, such as 24 valid bits in 32, is refused because
        // AudioFormat has room for one bit count.
        if (x->Samples.wValidBitsPerSample != f->wBitsPerSample) return false;
    } else {
        return false;
    }
    // The derived fields must agree with the basic ones. Two channels of 16 bits need a block of 2
    // * 16 / 8 = 4 bytes, and at 48000 Hz that means 192000 bytes per second.
    if (f->nChannels == 0 || f->nSamplesPerSec == 0 || f->wBitsPerSample % 8 != 0 ||
        f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8 || f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign)
        return false;
    *out = {f->nSamplesPerSec, f->nChannels, f->wBitsPerSample, isFloat};
    return true;
}

bool Same(const vuv::sim::AudioFormat& a, const vuv::sim::AudioFormat& b) {
    return a.sampleRate == b.sampleRate && a.channels == b.channels && a.bitsPerSample == b.bitsPerSample &&
           a.isFloat == b.isFloat;
}

// Writes one sample of the tone in the stream's format.
void PutSample(BYTE* at, const vuv::sim::AudioFormat& f, double value) {
    if (f.isFloat && f.bitsPerSample == 32) {
        const float v = float(value / 32768.0);
        std::memcpy(at, &v, 4);
    } else if (!f.isFloat && f.bitsPerSample == 16) {
        const int16_t v = int16_t(std::lrint(value));
        std::memcpy(at, &v, 2);
    } else if (!f.isFloat && f.bitsPerSample == 32) {
        // Rounding comes before scaling, so 32-bit samples are the 16-bit ones shifted up with
        // their low 16 bits zero. Even -32768 * 65536 still fits an int32_t.
        const int32_t v = int32_t(std::lrint(value)) * 65536;
        std::memcpy(at, &v, 4);
    } else {
        // Other layouts, 24-bit PCM for one, come out as zeros. The bytes written match the step
        // that Produce advances by.
        std::memset(at, 0, f.bitsPerSample / 8);
    }
}

class AudioClient;

// A thin front for the client that made it: the queue and the handed-out mark live in AudioClient.
// Two services of one client therefore share a single outstanding packet. The methods that touch
// the client are defined below, once AudioClient is a complete type.
class CaptureService final : public ComObject<IAudioCaptureClient> {
public:
    explicit CaptureService(AudioClient* client);
    ~CaptureService() override;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IAudioCaptureClient) {
            *out = static_cast<IAudioCaptureClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                        UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    AudioClient* client_;
};

// Runs one stream of an endpoint. Initialize fixes the format and packet size, SetEventHandle
// supplies the event in event mode, and Start makes the clock call Produce on the device thread.
// Produce queues packets that CaptureService fetches and returns through TakePacket and
// GivePacketBack. mutex_ guards the state shared between the two sides.
class AudioClient final : public ComObject<IAudioClient> {
public:
    explicit AudioClient(const vuv::sim::AudioEndpoint& e) : endpoint_(e) { ++g_liveClients; }
    ~AudioClient() override {
        // Ticks call Produce through a raw this, so the clock is stopped before any member is torn
        // down.
        clock_.Stop();
        --g_liveClients;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IAudioClient) {
            *out = static_cast<IAudioClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) override {
        if (!format) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        // A stream is configured once. The flag is set on the last step, so a failed attempt can
        // be repeated with other arguments.
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (vuv::sim::Fault("AudioClient.Initialize")) return AUDCLNT_E_DEVICE_IN_USE;
        // An event-driven exclusive stream has one buffer per period, so the two times must be
        // equal.
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE && (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) &&
            duration != periodicity)
            return E_INVALIDARG;
        if (duration <= 0) return AUDCLNT_E_INVALID_SIZE;
        vuv::sim::AudioFormat f;
        if (Supported(mode, format) != S_OK || !Describe(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        format_ = f;
        eventMode_ = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        // An endpoint with its own packet size overrides the requested duration. Otherwise the
        // duration, in 100 ns units, is rounded to the nearest frame: 101587 at 44100 Hz is
        // 447.9987 frames and gives 448, where plain truncation would give 447.
        packetFrames_ = endpoint_.packetFrames
                            ? endpoint_.packetFrames
                            : UINT32((uint64_t(duration) * f.sampleRate + 5000000) / 10000000);
        // A duration under half a frame rounds to zero. For example, 100 units at 44100 Hz is
        // 0.441 frames.
        if (packetFrames_ == 0) return AUDCLNT_E_INVALID_SIZE;
        initialized_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (!frames) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (vuv::sim::Fault("AudioClient.GetBufferSize")) return E_FAIL;
        *frames = packetFrames_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override {
        // No closest match is ever offered, so the out pointer is cleared ahead of the checks and
        // a caller can test it after any result.
        if (closest) *closest = nullptr;
        if (!format) return E_POINTER;
        if (vuv::sim::Fault("AudioClient.IsFormatSupported")) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        return Supported(mode, format);
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        if (!format) return E_POINTER;
        *format = nullptr;
        if (vuv::sim::Fault("AudioClient.GetMixFormat")) return E_OUTOFMEMORY;
        // The caller gets a pointer to Format, the first member, so freeing that pointer frees the
        // whole block.
        auto* x = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (!x) return E_OUTOFMEMORY;
        const vuv::sim::AudioFormat& m = endpoint_.mixFormat;
        x->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        x->Format.nChannels = m.channels;
        x->Format.nSamplesPerSec = m.sampleRate;
        x->Format.wBitsPerSample = m.bitsPerSample;
        // The sizes are derived in the way Describe checks them, so the block can go back to
        // Initialize for a shared stream. Two channels of 32 bits give 8 bytes per frame.
        x->Format.nBlockAlign = WORD(m.channels * m.bitsPerSample / 8);
        x->Format.nAvgBytesPerSec = m.sampleRate * x->Format.nBlockAlign;
        x->Format.cbSize = 22;
        x->Samples.wValidBitsPerSample = m.bitsPerSample;
        x->dwChannelMask = m.channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        x->SubFormat = m.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
        *format = &x->Format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        // These are 10 ms and 3 ms in 100 ns units. Either pointer may be null, and Initialize
        // does not consult the values.
        if (defaultPeriod) *defaultPeriod = 100000;
        if (minimumPeriod) *minimumPeriod = 30000;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (clock_.Running()) return AUDCLNT_E_NOT_STOPPED;
        // Without this test an event-mode stream would run with nothing to wake its client.
        if (eventMode_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (vuv::sim::Fault("AudioClient.Start")) return AUDCLNT_E_DEVICE_INVALIDATED;
        // Ticks are numbered per run, so the position reached so far is captured here and added to
        // them. Device positions then carry on across Stop and Start.
        const UINT64 firstFrame = position_;
        if (!clock_.Start(packetFrames_, format_.sampleRate,
                          [this, firstFrame](uint64_t tick, uint64_t start) { Produce(tick, start, firstFrame); }))
            return E_OUTOFMEMORY;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
            // Stopping an idle stream is a success code, not an error. Packets already queued
            // survive Stop and can still be read.
            if (!clock_.Running()) return S_FALSE;
        }
        clock_.Stop();  // the device thread takes mutex_ in its ticks
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (clock_.Running()) return AUDCLNT_E_NOT_STOPPED;
        // Clearing the queue frees the packet data, so a pointer from an earlier GetBuffer is dead
        // after this. position_ is kept, and the next run continues from it.
        packets_.clear();
        handedOut_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        if (!event) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!eventMode_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (vuv::sim::Fault("AudioClient.SetEventHandle")) return E_FAIL;
        // The handle is stored as it is, neither duplicated nor closed here, so the caller must
        // keep it open while the stream can tick.
        event_ = event;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override {
        if (!service) return E_POINTER;
        *service = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        }
        if (vuv::sim::Fault("AudioClient.GetService")) return E_FAIL;
        // Render endpoints have no service to give, and capture is the one service known here.
        if (iid != IID_IAudioCaptureClient || !endpoint_.capture) return E_NOINTERFACE;
        *service = static_cast<IAudioCaptureClient*>(new CaptureService(this));
        return S_OK;
    }

    // The capture service's calls.
    HRESULT TakePacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition, UINT64* qpcPosition) {
        std::lock_guard<std::mutex> lock(mutex_);
        // One packet may be out at a time. GivePacketBack must come before the next successful
        // call.
        if (handedOut_) return AUDCLNT_E_OUT_OF_ORDER;
        if (vuv::sim::Fault("AudioCaptureClient.GetBuffer")) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (packets_.empty()) {
            *data = nullptr;
            *frames = 0;
            if (flags) *flags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        // The packet stays at the front of the queue while the client reads it, and handedOut_
        // keeps Produce from dropping it.
        Packet& p = packets_.front();
        *data = p.data.data();
        *frames = p.frames;
        if (flags) *flags = p.flags;
        if (devicePosition) *devicePosition = p.devicePosition;
        if (qpcPosition) *qpcPosition = p.qpcPosition;
        handedOut_ = true;
        return S_OK;
    }
    HRESULT GivePacketBack(UINT32 frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handedOut_) return AUDCLNT_E_OUT_OF_ORDER;
        // A packet is returned whole or not at all. With 480 frames out, 480 consumes it, 0 leaves
        // it to be fetched again, and 240 is refused with the packet still out.
        if (frames != 0 && frames != packets_.front().frames) return AUDCLNT_E_INVALID_SIZE;
        handedOut_ = false;
        if (frames) packets_.pop_front();
        return S_OK;
    }
    HRESULT NextPacketSize(UINT32* frames) {
        std::lock_guard<std::mutex> lock(mutex_);
        *frames = packets_.empty() ? 0 : packets_.front().frames;
        return S_OK;
    }

private:
    HRESULT Supported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format) const {
        vuv::sim::AudioFormat f;
        if (!Describe(format, &f)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Shared mode takes the mix format and nothing else, while exclusive mode takes an exact
        // match from the endpoint's list. Nothing is converted.
        if (mode == AUDCLNT_SHAREMODE_SHARED) return Same(f, endpoint_.mixFormat) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (mode != AUDCLNT_SHAREMODE_EXCLUSIVE) return E_INVALIDARG;
        for (const auto& e : endpoint_.exclusiveFormats)
            if (Same(f, e)) return S_OK;
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    // Device thread: the packet that tick `tick` of this run completed.
    void Produce(uint64_t tick, uint64_t start, UINT64 firstFrame) {
        Packet p;
        p.frames = packetFrames_;
        p.devicePosition = firstFrame + tick * packetFrames_;
        const uint64_t taken = tick * packetFrames_;
        // Whole seconds and the remainder are converted apart, which keeps the products small
        // without losing precision. At 48000 Hz, 1440 frames add 0 + 1440 * 10000000 / 48000 =
        // 300000 units, or 30 ms.
        p.qpcPosition = start + taken / format_.sampleRate * 10000000u + taken % format_.sampleRate * 10000000u / format_.sampleRate;
        const size_t sampleBytes = format_.bitsPerSample / 8;
        p.data.resize(size_t(p.frames) * format_.channels * sampleBytes);
        BYTE* at = p.data.data();
        const double f = endpoint_.toneHz;
        for (UINT32 i = 0; i < p.frames; ++i) {
            // Time comes from the absolute device position, so the sine keeps its phase across
            // packets and restarts.
            const double t = double(p.devicePosition + i) / format_.sampleRate;
            // The counter signal is the low 16 bits of the frame position read as signed: frame
            // 32767 gives 32767, 32768 gives -32768 and 65536 gives 0.
            const double v = endpoint_.signal == vuv::sim::AudioSignal::Counter
                                 ? double(int16_t(uint16_t(p.devicePosition + i)))
                                 : vuv::coreaudio::kEndpointToneAmplitude * std::sin(2 * M_PI * f * t);
            for (int c = 0; c < format_.channels; ++c, at += sampleBytes) PutSample(at, format_, v);
        }
        if (vuv::sim::Fault("AudioCaptureClient.SilentPacket")) p.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        HANDLE event;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The position advances even when a packet is dropped below, so a loss shows as a gap
            // in device positions.
            position_ = p.devicePosition + p.frames;
            // The packet in the client's hands does not count towards the limit of two. With A out
            // and B and C waiting, a new D removes B and carries the discontinuity flag.
            if (int(packets_.size()) - (handedOut_ ? 1 : 0) >= vuv::coreaudio::kEndpointQueuedPackets) {
                // Overrun: the oldest packet that is not handed out is lost.
                packets_.erase(packets_.begin() + (handedOut_ ? 1 : 0));
                p.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
            }
            packets_.push_back(std::move(p));
            event = event_;
        }
        // Signalled after the lock is released, so the woken client does not run straight into
        // mutex_. The handle is null for streams without event mode.
        if (event) SetEvent(event);
    }

    // A private copy, const so that Produce can read it without the lock.
    const vuv::sim::AudioEndpoint endpoint_;
    std::mutex mutex_;
    bool initialized_ = false;
    bool eventMode_ = false;
    vuv::sim::AudioFormat format_;
    UINT32 packetFrames_ = 0;
    HANDLE event_ = nullptr;
    UINT64 position_ = 0;  // device position of the next frame
    std::deque<Packet> packets_;
    // While true, packets_ is not empty and its front belongs to the client.
    bool handedOut_ = false;
    vuv::sim::DeviceClock clock_;
};

CaptureService::CaptureService(AudioClient* client) : client_(client) {
    // The service keeps its client alive, so a caller may release the IAudioClient first and go on
    // reading.
    client_->AddRef();
    ++g_liveClients;
}
CaptureService::~CaptureService() {
    client_->Release();
    --g_liveClients;
}
HRESULT CaptureService::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                  UINT64* qpcPosition) {
    // The two positions are optional and are checked in TakePacket.
    if (!data || !frames || !flags) return E_POINTER;
    return client_->TakePacket(data, frames, flags, devicePosition, qpcPosition);
}
HRESULT CaptureService::ReleaseBuffer(UINT32 frames) { return client_->GivePacketBack(frames); }
HRESULT CaptureService::GetNextPacketSize(UINT32* frames) {
    if (!frames) return E_POINTER;
    return client_->NextPacketSize(frames);
}

}  // namespace

namespace vuv::coreaudio {

HRESULT ActivateEndpointClient(const std::u16string& endpointId, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IAudioClient) return E_NOINTERFACE;
    if (vuv::sim::Fault("IMMDevice.Activate")) return E_OUTOFMEMORY;
    for (const auto& e : vuv::sim::Endpoints())
        if (e.id == endpointId) {
            // An inactive endpoint and an unknown id give the same error.
            if (!(e.state & DEVICE_STATE_ACTIVE)) return AUDCLNT_E_DEVICE_INVALIDATED;
            *object = static_cast<IAudioClient*>(new AudioClient(e));
            return S_OK;
        }
    return AUDCLNT_E_DEVICE_INVALIDATED;
}

int LiveAudioClients() { return g_liveClients.load(); }

}  // namespace vuv::coreaudio
