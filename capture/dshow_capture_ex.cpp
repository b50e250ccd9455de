#include "capture/dshow_capture_ex.h"

#include "core/library_state.h"

CDShowCaptureEx::CDShowCaptureEx() = default;

CDShowCaptureEx::~CDShowCaptureEx() {
    // The graph and the pacing thread call OnFrame: they go before the members.
    Close();
}

int CDShowCaptureEx::SetVideoFormat(_QV_COLOR_FORMAT colorFormat, int width, int height, int frameDuration) {
    const _VIDEO_FORMAT f{DWORD(width), DWORD(height), DWORD(colorFormat), DWORD(frameDuration)};
    if (!SetFormat(&f)) return 0;
    CVoIPAutoLock lock(&m_lock);
    m_colorFormat = DWORD(colorFormat);
    m_frameInfo.stride = m_stride;
    m_frameInfo.topDown = m_topDown;
    m_frameInfo.picture = RECT{0, 0, LONG(width), LONG(height)};
    return 1;
}

int CDShowCaptureEx::SetCallback(VIDEO_CAPTURE_CALLBACK callback, void* context) {
    CVoIPAutoLock lock(&m_lock);
    m_callback = callback;
    m_context = context;
    m_direct = 0;
    return 1;
}

int CDShowCaptureEx::SetCallbackEx(VIDEO_CAPTURE_CALLBACK_EX callback, void* context, BOOL direct) {
    CVoIPAutoLock lock(&m_lock);
    m_callbackEx = callback;
    m_context = context;
    m_direct = direct ? 1 : 0;
    return 1;
}

int CDShowCaptureEx::GetProcAmpValue(LONG property, _VIDEO_CAPTURE_AMP_VALUE* out) {
    if (!out || !m_procAmp) return 0;
    _VIDEO_CAPTURE_AMP_VALUE v{};
    if (FAILED(m_procAmp->GetRange(property, &v.min, &v.max, &v.step, &v.defaultValue, &v.flags))) return 0;
    if (FAILED(m_procAmp->Get(property, &v.value, &v.flags))) return 0;
    *out = v;
    return 1;
}

int CDShowCaptureEx::SetProcAmpValue(LONG property, LONG value, LONG flags) {
    return m_procAmp && SUCCEEDED(m_procAmp->Set(property, value, flags)) ? 1 : 0;
}

int CDShowCaptureEx::Start(BOOL paced) {
    if (!IsStarted()) {
        // Every run's stream time starts again at 0: the run's first frame
        // re-bases the stamps, so they keep counting from the library origin.
        CVoIPAutoLock lock(&m_lock);
        m_haveBase = false;
    }
    return CDShowCapture::Start(paced);
}

LONGLONG CDShowCaptureEx::CounterStamp() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const LONGLONG elapsed = counter.QuadPart - LibraryTimeOrigin();
    const LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    // Whole seconds and the remainder apart, so nothing overflows.
    return (elapsed / f) * 10000000 + (elapsed % f) * 10000000 / f;
}

void CDShowCaptureEx::OnFrame(const BYTE* data, UINT, const LONGLONG* startTime) {
    CVoIPAutoLock lock(&m_lock);
    LONGLONG t;
    if (!startTime) {
        // A sample without a start time is stamped when it is handed out.
        t = CounterStamp();
    } else if (!m_haveBase) {
        t = CounterStamp();
        m_firstStamp = t;
        m_firstStart = *startTime;
        m_haveBase = true;
    } else {
        t = *startTime - m_firstStart + m_firstStamp;
    }
    // The attachments (snapshot writer, AVI stream, H.264 encoder slots) are
    // fed here, in that order, before the caller's callbacks.
    if (m_callback) m_callback(data, int(m_frameInfo.stride), m_context);
    if (m_callbackEx) m_callbackEx(data, int(m_frameInfo.stride), m_context, t);
}

void* CDShowCaptureEx::LockFrame(const BYTE** data, UINT* bytes, const _VIDEO_FRAME_INFO** info, UINT* infoBytes) {
    IMediaSample* sample = PopSource(data, bytes);
    if (info) *info = &m_frameInfo;
    if (infoBytes) *infoBytes = sizeof(_VIDEO_FRAME_INFO);
    return sample;
}

void CDShowCaptureEx::UnlockFrame(void* frame) {
    if (frame) static_cast<IMediaSample*>(frame)->Release();
}
