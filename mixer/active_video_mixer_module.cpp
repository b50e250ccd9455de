#include "mixer/active_video_mixer_module.h"

CActiveVideoMixerModule::CActiveVideoMixerModule(uint32_t width, uint32_t height, uint32_t canvasFourcc, float fps)
    : CActiveVideoMixer(width, height, canvasFourcc, fps),
      canvasFourcc_(canvasFourcc),
      canvasWidth_(width),
      canvasHeight_(height) {}

CActiveVideoMixerModule::~CActiveVideoMixerModule() {
    // No tick may reach the members below once their destruction begins.
    StopMixer();
}

void CActiveVideoMixerModule::SetCallbacks(VIDEO_MIXER_PREMIX_CALLBACK preMix, void* preMixContext,
                                           VIDEO_MIXER_FRAME_CALLBACK frame, void* frameContext) {
    {
        CVoIPAutoLock lock(&OutputLock());
        frameCallback_ = frame;
        frameContext_ = frameContext;
    }
    SetOutput(this);
    {
        CVoIPAutoLock lock(&PreMixLock());
        preMixCallback_ = preMix;
        preMixContext_ = preMixContext;
    }
    SetPreMix(this, 0);
}

void CActiveVideoMixerModule::OnPreMix(uint64_t) {
    if (preMixCallback_) preMixCallback_(preMixContext_);
}

void CActiveVideoMixerModule::OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) {
    if (snapshot_.IsSnapshotRunning()) snapshot_.OnData(data, bytes, &OutputInfo(), 24);
    if (frameCallback_)
        frameCallback_(static_cast<const BYTE*>(data), bytes, static_cast<const _VIDEO_FRAME_INFO*>(info), infoBytes,
                       frameContext_);
}

BOOL CActiveVideoMixerModule::CreateSnapShot(const WCHAR* name, uint32_t quality) {
    CVoIPAutoLock lock(&OutputLock());
    if (snapshot_.IsSnapshotRunning()) return FALSE;
    if (!snapshot_.SetFormatFourcc(canvasFourcc_, canvasWidth_, canvasHeight_)) return FALSE;
    return snapshot_.CreateSnapShot(name, 1, quality);
}
