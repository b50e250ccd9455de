// The exported DirectSound capture module: pushes every captured block to
// one sink and counts the bytes pushed.
#pragma once

#include "VuvAudio.h"
#include "audio/dsound_capture.h"
#include "core/voip_crit_sec.h"

class CDSoundCaptureModule final : public IDSoundCaptureModule, public CDSoundCapture {
public:
    CDSoundCaptureModule() = default;
    ~CDSoundCaptureModule() override;

    void Destroy() override { delete this; }
    int Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) override;
    int Start() override;
    void Stop() override;
    int GetTotalBytes(UINT* totalBytes) override;
    void SetSink(IVoIPSink* sink) override;

    void OnBlock(const BYTE* data, UINT samplesPerBlock) override;

    // The capture object the module's Create made.
    IDirectSoundCapture*& CaptureObject() { return m_capture; }

private:
    UINT m_totalBytes = 0;
    IVoIPSink* m_sink = nullptr;  // not owned
    CVoIPCritSec m_lock;
};
