/*
 * Records PCM from a Windows audio endpoint through WASAPI in exclusive, event-driven mode and
 * hands each packet with a time stamp to OnCapturedData, whose body here is empty. The calls build
 * on each other: Open finds the endpoint and activates a client, SetFormat settles the format, and
 * StartCapture initialises the client and starts the thread. That thread sleeps on a stop event
 * and a data event. StopCapture waits for it to end, and Close then releases the rest.
 */
#include "audio/audio_capture.h"

#include <cstring>

#include "audio/audio_device_list.h"
#include "core/library_state.h"

namespace {

bool SamePathIgnoringAsciiCase(const WCHAR* a, const WCHAR* b) {
    // Only A to Z are folded; other letters must match exactly.
    auto fold = [](WCHAR c) -> WCHAR { return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c; };
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b)) return false;
    // Equal only when both strings ended together, so a path that is merely the beginning of the
    // other does not match.
    return *a == *b;
}

// Performance-counter ticks as 100-ns units, whole seconds and remainder
// apart so that no intermediate overflows.
LONGLONG TicksTo100ns(LONGLONG ticks, LONGLONG frequency) {
    // At 3000000 ticks a second, 7500000 ticks are 2 seconds and 1500000 ticks: 20000000 + 5000000
    // = 25000000.
    return ticks / frequency * 10000000 + ticks % frequency * 10000000 / frequency;
}

}  // namespace

CAudioCapture::CAudioCapture()
    : m_refCount(1),
      m_device(nullptr),
      m_client(nullptr),
      m_captureClient(nullptr),
      m_thread(nullptr),
      m_stopEvent(nullptr),
      m_dataEvent(nullptr),
      m_format(nullptr),
      m_bufferFrames(0),
      m_periodMs(0),
      m_firstStamp(0),
      m_firstQpcPosition(0) {}

CAudioCapture::~CAudioCapture() { Close(); }

HRESULT CAudioCapture::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    // Both interfaces derive from IUnknown, so the object has two such bases. COM identity
    // requires the same pointer for each IUnknown query, and this branch supplies it.
    if (riid == IID_IUnknown || riid == IID_IAudioSessionEvents) {
        *object = static_cast<IAudioSessionEvents*>(this);
    } else if (riid == IID_IMMNotificationClient) {
        *object = static_cast<IMMNotificationClient*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CAudioCapture::AddRef() { return ULONG(InterlockedIncrement(&m_refCount)); }

ULONG CAudioCapture::Release() {
    // Kept in a local because the member is gone once the object has deleted itself.
    const LONG n = InterlockedDecrement(&m_refCount);
    if (n == 0) delete this;
    return ULONG(n);
}

void CAudioCapture::OnCapturedData(const BYTE*, UINT32, LONGLONG) {}

int CAudioCapture::Open(const WCHAR* path) {
    if (m_device || !path || !path[0]) return 0;
    for (const _AUDIO_ENDPOINT_ENTRY* entry : EndpointList())
        if (SamePathIgnoringAsciiCase(entry->path, path)) {
            m_device = entry->device;
            break;
        }
    if (!m_device) return 0;
    m_periodMs = 10;
    // Flags of 0 make the events auto-reset: the wait that sees a signal also clears it, so a stop
    // request does not linger into a later run.
    m_stopEvent = CreateEventExW(nullptr, nullptr, 0, EVENT_MODIFY_STATE | SYNCHRONIZE);
    m_dataEvent = CreateEventExW(nullptr, nullptr, 0, EVENT_MODIFY_STATE | SYNCHRONIZE);
    if (!m_stopEvent || !m_dataEvent ||
        FAILED(m_device->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr, reinterpret_cast<void**>(&m_client))) ||
        !m_client) {
        Close();
        return 0;
    }
    return 1;
}

int CAudioCapture::SetFormat(UINT32 sampleRate, UINT32 bitsPerSample, UINT32 channels) {
    // Sample sizes are whole bytes up to 32 bits, and the channel count must fit the 16-bit field
    // it is stored in.
    if (!m_client || sampleRate == 0 || channels == 0 || channels > 0xFFFF || bitsPerSample == 0 ||
        bitsPerSample % 8 != 0 || bitsPerSample > 32)
        return 0;
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(m_client->GetMixFormat(&mix)) || !mix) return 0;
    CoTaskMemFree(m_format);
    m_format = mix;
    // The endpoint delivers what it is initialised with, so the format asked
    // for is always the one negotiated: the mix format rewritten to PCM.
    if (m_format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        m_format->wFormatTag = WAVE_FORMAT_PCM;
    } else if (m_format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && m_format->cbSize >= 22) {
        // The 22 extra bytes tested above are what the extensible structure adds to WAVEFORMATEX;
        // without them this cast would reach past the allocation.
        auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(m_format);
        if (x->SubFormat != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && x->SubFormat != KSDATAFORMAT_SUBTYPE_PCM) return 0;
        x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        x->Samples.wValidBitsPerSample = WORD(bitsPerSample);
    } else if (m_format->wFormatTag != WAVE_FORMAT_PCM) {
        return 0;
    }
    m_format->nSamplesPerSec = sampleRate;
    m_format->nChannels = WORD(channels);
    m_format->wBitsPerSample = WORD(bitsPerSample);
    // 16-bit stereo at 48000 gives 4 bytes per frame and 192000 per second. Both follow from the
    // fields above and must change with them.
    m_format->nBlockAlign = WORD(bitsPerSample / 8 * channels);
    m_format->nAvgBytesPerSec = sampleRate * m_format->nBlockAlign;
    // Compared with S_OK itself, since S_FALSE is also a success code but does not mean the format
    // is accepted.
    return m_client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, m_format, nullptr) == S_OK ? 1 : 0;
}

int CAudioCapture::InitializeClient() {
    if (!m_client || !m_format) return 0;
    // 10 ms become 100000 units of 100 ns. Event-driven exclusive mode requires equal buffer
    // duration and period, hence the same value twice.
    const REFERENCE_TIME period = REFERENCE_TIME(m_periodMs) * 10000;
    if (FAILED(m_client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE,
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST, period, period,
                                    m_format, nullptr)))
        return 0;
    if (FAILED(m_client->GetBufferSize(&m_bufferFrames))) return 0;
    if (FAILED(m_client->SetEventHandle(m_dataEvent))) return 0;
    if (FAILED(m_client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&m_captureClient))) ||
        !m_captureClient)
        return 0;
    return 1;
}

DWORD WINAPI CAudioCapture::CaptureThreadProc(LPVOID self) { return static_cast<CAudioCapture*>(self)->CaptureLoop(); }

DWORD CAudioCapture::CaptureLoop() {
    m_firstStamp = 0;
    const HANDLE events[2] = {m_stopEvent, m_dataEvent};
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (;;) {
        // The stop event comes first in the array, so it wins when both are signalled. A failed
        // wait ends the thread too.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
        // Every packet the endpoint holds is taken: one wake can stand for
        // more than one packet when the thread was late.
        for (;;) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 devicePosition = 0, qpcPosition = 0;
            // An empty endpoint answers with a success code other than S_OK, so this test ends the
            // loop both when nothing is left and on an error.
            if (m_captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition) != S_OK) break;
            if (data) {
                LONGLONG time;
                if (m_firstStamp == 0) {
                    LARGE_INTEGER now;
                    QueryPerformanceCounter(&now);
                    // Only the first packet is stamped from the clock, relative to the library's
                    // time origin.
                    m_firstStamp = TicksTo100ns(now.QuadPart - LibraryTimeOrigin(), frequency.QuadPart);
                    m_firstQpcPosition = LONGLONG(qpcPosition);
                    time = m_firstStamp;
                } else {
                    // Later stamps add the distance between the endpoint's own positions, which
                    // are in 100 ns units: a packet 100000 after the first is stamped 10 ms later.
                    // A late wake of the thread therefore does not shift them.
                    time = m_firstStamp - m_firstQpcPosition + LONGLONG(qpcPosition);
                }
                const UINT32 bytes = frames * m_format->nBlockAlign;
                // With this flag the packet's contents are to be ignored, so zeros are passed
                // instead. The zero buffer grows to the largest such packet and is reused.
                if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                    if (m_silence.size() < bytes) m_silence.assign(bytes, 0);
                    data = m_silence.data();
                }
                OnCapturedData(data, bytes, time);
            }
            // Each packet obtained must be given back before the next GetBuffer. Its data pointer
            // is invalid from here on, so OnCapturedData must copy what it wants to keep.
            m_captureClient->ReleaseBuffer(frames);
        }
    }
}

bool CAudioCapture::OnCaptureThread() const {
    const DWORD id = m_threadId.load();
    return id != 0 && id == GetCurrentThreadId();
}

int CAudioCapture::StartCapture() {
    if (m_thread || !InitializeClient()) return 0;
    DWORD id = 0;
    // Created suspended so that the thread id is stored before the loop runs; OnCaptureThread is
    // then right from the first packet on.
    m_thread = CreateThread(nullptr, 0, CaptureThreadProc, this, CREATE_SUSPENDED, &id);
    if (!m_thread) return 0;
    m_threadId = id;
    ResumeThread(m_thread);
    if (FAILED(m_client->Start())) {
        // The thread is already waiting on its events, so it has to be ended here as well.
        StopCapture();
        return 0;
    }
    return 1;
}

void CAudioCapture::StopCapture() {
    if (!m_thread) return;
    SetEvent(m_stopEvent);
    m_client->Stop();
    // Waits without limit, so this must not run on the capture thread itself, for instance from
    // within OnCapturedData.
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
}

void CAudioCapture::Close() {
    // The thread goes first because it uses the events, the client and the format released below.
    // The pointers are cleared afterwards, so closing twice is harmless.
    StopCapture();
    if (m_stopEvent) CloseHandle(m_stopEvent);
    if (m_dataEvent) CloseHandle(m_dataEvent);
    m_stopEvent = m_dataEvent = nullptr;
    m_device = nullptr;  // the endpoint list keeps its reference
    if (m_captureClient) m_captureClient->Release();
    if (m_client) m_client->Release();
    m_captureClient = nullptr;
    m_client = nullptr;
    CoTaskMemFree(m_format);
    m_format = nullptr;
}
