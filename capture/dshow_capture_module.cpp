/*
 * Joins a capture graph to one chained sink: SetFormat records the frame layout, SetSink names the
 * receiver, and OnFrame passes on each paced frame together with that layout. OnFrame runs on the
 * pacing thread, so the sink pointer and the layout are guarded by m_lock, while the two counters
 * are atomics that GetStatistics reads without it.
 */
#include "capture/dshow_capture_module.h"

#include "core/export_guard.h"

#include <new>

CDShowCaptureModule::~CDShowCaptureModule() {
    // The pacing thread calls OnFrame: it goes before the members.
    Close();
}

int CDShowCaptureModule::TestFormat(_QV_COLOR_FORMAT format, int width, int height, int frameDuration) {
    const _VIDEO_FORMAT f{DWORD(width), DWORD(height), DWORD(format), DWORD(frameDuration)};
    // Any non-negative result counts as yes, not just 0.
    return CDShowCapture::TestFormat(&f) >= 0 ? 1 : 0;
}

int CDShowCaptureModule::SetFormat(_QV_COLOR_FORMAT format, int width, int height, int frameDuration) {
    const _VIDEO_FORMAT f{DWORD(width), DWORD(height), DWORD(format), DWORD(frameDuration)};
    if (!CDShowCapture::SetFormat(&f)) return 0;
    // Copied only after the base has accepted the format; under the lock OnFrame sees the old
    // layout or the whole new one, not a mixture.
    CVoIPAutoLock lock(&m_lock);
    m_frameInfo.stride = m_stride;
    m_frameInfo.topDown = m_topDown;
    m_frameInfo.picture = RECT{0, 0, LONG(width), LONG(height)};
    return 1;
}

int CDShowCaptureModule::GetFormat(_QV_COLOR_FORMAT* format, int* width, int* height, int* frameDuration) {
    _VIDEO_FORMAT f;
    if (!GetCurrentFormat(&f)) return 0;
    if (format) *format = _QV_COLOR_FORMAT(f.colorFormat);
    if (width) *width = int(f.width);
    if (height) *height = int(f.height);
    if (frameDuration) *frameDuration = int(f.frameDuration);
    return 1;
}

int CDShowCaptureModule::Start() {
    // Zeroed before the graph starts, so that no frame of the new run is wiped from the counts.
    m_frames = 0;
    m_bytes = 0;
    return CDShowCapture::Start(TRUE);
}

int CDShowCaptureModule::GetStatistics(UINT* frames, UINT* bytes) {
    if (frames) *frames = m_frames;
    if (bytes) *bytes = m_bytes;
    return 1;
}

void CDShowCaptureModule::SetSink(IVoIPSink* sink) {
    CVoIPAutoLock lock(&m_lock);
    m_sink = sink;
}

int CDShowCaptureModule::SetBuffering(BOOL buffering) {
    CDShowCapture::SetBuffering(buffering);
    return 1;
}

void CDShowCaptureModule::OnFrame(const BYTE* data, UINT bytes, const LONGLONG*) {
    CVoIPAutoLock lock(&m_lock);
    // Frames that arrive without a sink are not counted either.
    if (!m_sink) return;
    // The lock is held through the call, so once SetSink returns on another thread the previous
    // sink gets no more frames.
    m_sink->OnData(data, bytes, &m_frameInfo, sizeof m_frameInfo);
    m_frames += 1;
    // Wraps at 2^32: with frames of 614400 bytes, the 6991st frame takes it past the end.
    m_bytes += bytes;
}

int IDShowCaptureModule::Create(IDShowCaptureModule*& out) try {
    auto* module = new (std::nothrow) CDShowCaptureModule;
    if (!module) return 0;
    out = module;
    return 1;
} VUV_EXPORT_CATCH(0)
