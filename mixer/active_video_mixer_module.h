// The video mixer behind the exported mixer handle: a mixer that feeds its
// own output, handing every mixed picture to a running snapshot and to the
// caller's frame callback.
#ifndef VUV_MIXER_ACTIVE_VIDEO_MIXER_MODULE_H
#define VUV_MIXER_ACTIVE_VIDEO_MIXER_MODULE_H

#include <cstdint>

#include "VuvMixer.h"
#include "imaging/video_snapshot_module.h"
#include "mixer/active_video_mixer.h"

class CActiveVideoMixerModule : public CActiveVideoMixer, public IVoIPSink, public IActiveVideoMixerCallback {
public:
    CActiveVideoMixerModule(uint32_t width, uint32_t height, uint32_t canvasFourcc, float fps);
    ~CActiveVideoMixerModule() override;

    // Stores both callbacks (either may be NULL) and connects the output.
    void SetCallbacks(VIDEO_MIXER_PREMIX_CALLBACK preMix, void* preMixContext, VIDEO_MIXER_FRAME_CALLBACK frame,
                      void* frameContext);

    // One picture of the next mixed frame. 0 while the previous one still
    // runs, or when the snapshot module refuses the canvas or the request.
    BOOL CreateSnapShot(const WCHAR* name, uint32_t quality);

    // 1 while a requested picture is still waiting or being written.
    BOOL IsSnapshotRunning() { return snapshot_.IsSnapshotRunning(); }

    // The mixed pictures, on the mixer thread under the output lock.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    void OnPreMix(uint64_t argument) override;

private:
    VIDEO_MIXER_PREMIX_CALLBACK preMixCallback_ = nullptr;
    void* preMixContext_ = nullptr;
    VIDEO_MIXER_FRAME_CALLBACK frameCallback_ = nullptr;
    void* frameContext_ = nullptr;
    uint32_t canvasFourcc_;
    uint32_t canvasWidth_;
    uint32_t canvasHeight_;
    CVideoSnapshotModule snapshot_;
};

#endif
