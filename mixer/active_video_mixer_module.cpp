/*
 * Connects a video mixer's output to three consumers: a snapshot, the caller's frame callback and
 * an H.264 encoder. OnData serves them in that order, and while the encoder is fed it calls back
 * into OnEncoded, which numbers the unit and passes it to the caller and then to an attached MP4
 * track. encoderLock_ covers that whole path, so opening, closing or attaching from another thread
 * waits until the picture is done. Replacing or closing the encoder also detaches the track.
 */
#include "mixer/active_video_mixer_module.h"

#include <new>

#include "encode/h264_pipeline_record.h"
#include "encode/h264_stamp.h"

CActiveVideoMixerModule::CActiveVideoMixerModule(uint32_t width, uint32_t height, uint32_t canvasFourcc, float fps)
    : CActiveVideoMixer(width, height, canvasFourcc, fps),
      canvasFourcc_(canvasFourcc),
      canvasWidth_(width),
      canvasHeight_(height) {}

CActiveVideoMixerModule::~CActiveVideoMixerModule() {
    // No tick may reach the members below once their destruction begins.
    StopMixer();
    CloseH264Encoder();
}

void CActiveVideoMixerModule::SetCallbacks(VIDEO_MIXER_PREMIX_CALLBACK preMix, void* preMixContext,
                                           VIDEO_MIXER_FRAME_CALLBACK frame, void* frameContext) {
    {
        // Function and context change together under the lock, so code holding it never pairs a
        // new function with an old context. They are stored before SetOutput connects this object.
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
    // Held across the callbacks too, because OnEncoded runs inside Feed and relies on this lock
    // without taking it. encoder_ is read after the frame callback returns, so a change made there
    // already applies to this picture.
    CVoIPAutoLock lock(&encoderLock_);
    if (snapshot_.IsSnapshotRunning()) snapshot_.OnData(data, bytes, &OutputInfo(), 24);
    if (frameCallback_)
        frameCallback_(static_cast<const BYTE*>(data), bytes, static_cast<const _VIDEO_FRAME_INFO*>(info), infoBytes,
                       frameContext_);
    // The canvas is top-down at its own stride; the units come back through
    // OnEncoded inside this call.
    if (encoder_ && encoder_->pipeline) feed_.Feed(encoder_, data, OutputInfo().stride, false);
}

BOOL CActiveVideoMixerModule::CreateSnapShot(const WCHAR* name, uint32_t quality) {
    // Pictures arrive under the same lock, so none can reach the snapshot between the running
    // check, the format setup and the request.
    CVoIPAutoLock lock(&OutputLock());
    if (snapshot_.IsSnapshotRunning()) return FALSE;
    if (!snapshot_.SetFormatFourcc(canvasFourcc_, canvasWidth_, canvasHeight_)) return FALSE;
    return snapshot_.CreateSnapShot(name, 1, quality);
}

BOOL CActiveVideoMixerModule::OpenH264Encoder(const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback,
                                              void* context) {
    if (!param || param->frameDuration <= 0) return FALSE;
    mfxU32 input;
    switch (canvasFourcc_) {
    case FOURCC_I420: input = MFX_FOURCC_YV12; break;  // read as Y, U, V
    case FOURCC_YUYV: input = MFX_FOURCC_YUY2; break;
    case FOURCC_RG32: input = MFX_FOURCC_RGB4; break;
    case FOURCC_NV12: input = MFX_FOURCC_NV12; break;
    default: return FALSE;
    }
    // The encoder reads whole pictures of its source size: only the canvas's
    // own size keeps it inside the canvas.
    if (param->width != canvasWidth_ || param->height != canvasHeight_) return FALSE;

    const _ENCODING_PIPELINE_PARAM record = H264PipelineRecord(param, input, param->width, param->height);

    // Started before the lock is taken and before any member changes: a failed start leaves the
    // old encoder, callback and track working, and mixing does not wait meanwhile.
    CMfxEncoder* encoder = OpenMfxEncoder(&record, this);
    if (!encoder) return FALSE;
    CMfxEncoder* previous;
    {
        CVoIPAutoLock lock(&encoderLock_);
        previous = encoder_;
        encoder_ = encoder;
        encodedCallback_ = callback;
        encodedContext_ = context;
        encoderWidth_ = param->width;
        encoderHeight_ = param->height;
        frameDuration_ = uint32_t(param->frameDuration);
        unitCounter_ = 0;
        mp4Sink_ = nullptr;  // a track of the replaced encoder's parameter sets
        // Units of the replaced encoder go to the new callback no more.
        DeleteMfxEncoder(feed_.Retire(previous));
    }
    return TRUE;
}

void CActiveVideoMixerModule::CloseH264Encoder() {
    CVoIPAutoLock lock(&encoderLock_);
    mp4Sink_ = nullptr;
    DeleteMfxEncoder(feed_.Retire(encoder_));
    encoder_ = nullptr;
}

BOOL CActiveVideoMixerModule::ForceKeyFrame() {
    CVoIPAutoLock lock(&encoderLock_);
    return encoder_ && encoder_->pipeline && encoder_->pipeline->ForceKeyFrame() == MFX_ERR_NONE;
}

void CActiveVideoMixerModule::OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD,
                                        DWORD) {
    // A unit of an encoder closed or replaced during this picture goes nowhere.
    if (!info || !feed_.FromCurrent(encoder_)) return;
    const _ENCODED_FRAME_INFO stamped = StampH264Unit(unitCounter_, LONG(frameDuration_), *info);
    if (encodedCallback_) encodedCallback_(data, bytes, &stamped, sizeof stamped, encodedContext_);
    if (!feed_.FromCurrent(encoder_)) return;  // the callback closed or reopened the encoder
    if (mp4Sink_) mp4Sink_->OnData(data, bytes, &stamped, sizeof stamped);
    // Counted after both consumers returned. If the callback reopened the encoder, the counter is
    // already 0 and the return above skips this step, so the new stream still begins at unit 0.
    unitCounter_ += 1;
}

BOOL CActiveVideoMixerModule::AttachMP4VideoStream(CMP4MuxerModule* muxer) {
    CVoIPAutoLock lock(&encoderLock_);
    if (!muxer) {
        mp4Sink_ = nullptr;
        return TRUE;
    }
    if (!encoder_ || !encoder_->pipeline) return FALSE;
    BYTE* extraData = nullptr;
    // The track is created from the encoder's header data, so the pipeline must exist first. A
    // refused track leaves the sink null, which also ends the feeding of an earlier one.
    const UINT length = encoder_->pipeline->GetExtraData(&extraData);
    mp4Sink_ = muxer->AddVideoStreamForDuration(extraData, length, WORD(encoderWidth_), WORD(encoderHeight_),
                                                frameDuration_);
    return mp4Sink_ ? TRUE : FALSE;
}
