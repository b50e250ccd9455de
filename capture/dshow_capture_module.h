// The exported capture module: a capture graph that pushes every paced frame
// into the IVoIPSink a caller chains to it.
#pragma once

#include <atomic>

#include "VuvCapture.h"
#include "capture/dshow_capture.h"
#include "core/voip_crit_sec.h"

// Both bases declare methods such as Open and Stop. The overrides here satisfy the interface and
// reach the capture by its qualified name; an unqualified call to Stop would call itself.
class CDShowCaptureModule : public CDShowCapture, public IDShowCaptureModule {
public:
    CDShowCaptureModule() = default;
    ~CDShowCaptureModule() override;

    // Needs an object made with new, as Create does; the pointer is dead afterwards.
    void Destroy() override { delete this; }
    int Open(const WCHAR* devicePath) override { return CDShowCapture::Open(devicePath); }
    int ShowPropertyDialog(HWND owner) override { return ShowFilterPropertyPages(owner); }
    int TestFormat(_QV_COLOR_FORMAT format, int width, int height, int frameDuration) override;
    int SetFormat(_QV_COLOR_FORMAT format, int width, int height, int frameDuration) override;
    int GetFormat(_QV_COLOR_FORMAT* format, int* width, int* height, int* frameDuration) override;
    int Start() override;
    void Stop() override { CDShowCapture::Stop(); }
    int GetStatistics(UINT* frames, UINT* bytes) override;
    void SetSink(IVoIPSink* sink) override;
    int SetBuffering(BOOL buffering) override;

    void OnFrame(const BYTE* data, UINT bytes, const LONGLONG* startTime) override;

private:
    // Borrowed: the module does not delete it, so the sink must outlive its use here or be
    // unchained with SetSink first.
    IVoIPSink* m_sink = nullptr;
    CVoIPCritSec m_lock;
    std::atomic<UINT> m_frames{0};
    std::atomic<UINT> m_bytes{0};
    // Guarded by m_lock; all zero until a SetFormat succeeds.
    _VIDEO_FRAME_INFO m_frameInfo{};
};
