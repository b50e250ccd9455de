// The object behind the exported video capture handle: a capture graph that
// stamps every frame with a time since the library time origin and hands it,
// under its lock, to its receivers; and zero-copy access to the queued
// frames for readers such as the video mixer.
#pragma once

#include "VuvCapture.h"
#include "capture/dshow_capture.h"
#include "core/voip_crit_sec.h"

class CDShowCaptureEx : public CDShowCapture, public IVoIPSourceEx {
public:
    CDShowCaptureEx();
    ~CDShowCaptureEx() override;

    // CDShowCapture::SetFormat; on success the colour format and frame info
    // follow the format. Nothing changes on failure.
    int SetVideoFormat(_QV_COLOR_FORMAT colorFormat, int width, int height, int frameDuration);
    // The plain callback always runs paced; the extended one paced or, with
    // direct, on the device's streaming thread. One context serves both.
    int SetCallback(VIDEO_CAPTURE_CALLBACK callback, void* context);
    int SetCallbackEx(VIDEO_CAPTURE_CALLBACK_EX callback, void* context, BOOL direct);
    int GetProcAmpValue(LONG property, _VIDEO_CAPTURE_AMP_VALUE* out);
    int SetProcAmpValue(LONG property, LONG value, LONG flags);

    int Start(BOOL paced) override;
    void OnFrame(const BYTE* data, UINT bytes, const LONGLONG* startTime) override;

    // IVoIPSourceEx: the oldest frame of the second queue (the last one again
    // while it waits), unchanged until UnlockFrame; every frame is given back
    // before the capture is closed.
    void* LockFrame(const BYTE** data, UINT* bytes, const _VIDEO_FRAME_INFO** info, UINT* infoBytes) override;
    void UnlockFrame(void* frame) override;

    DWORD ColorFormat() const { return m_colorFormat; }
    // The capture lock: held for the whole fan-out of a frame.
    CVoIPCritSec* CaptureLock() { return &m_lock; }

private:
    // 100 ns since the library time origin, from the performance counter.
    static LONGLONG CounterStamp();

    CVoIPCritSec m_lock;
    VIDEO_CAPTURE_CALLBACK m_callback = nullptr;
    VIDEO_CAPTURE_CALLBACK_EX m_callbackEx = nullptr;
    void* m_context = nullptr;
    _VIDEO_FRAME_INFO m_frameInfo{};
    DWORD m_colorFormat = 0;
    bool m_haveBase = false;  // firstStamp and firstStart hold the run's first frame
    LONGLONG m_firstStamp = 0;
    LONGLONG m_firstStart = 0;
};
