// The video mixer behind the exported mixer handle: a mixer that feeds its
// own output, handing every mixed picture to a running snapshot and to the
// caller's frame callback.
#ifndef VUV_MIXER_ACTIVE_VIDEO_MIXER_MODULE_H
#define VUV_MIXER_ACTIVE_VIDEO_MIXER_MODULE_H

#include <cstdint>

#include "VuvEncode.h"
#include "VuvMixer.h"
#include "encode/pipeline_encode.h"
#include "record/mp4_muxer_module.h"
#include "imaging/video_snapshot_module.h"
#include "mixer/active_video_mixer.h"

class CActiveVideoMixerModule : public CActiveVideoMixer, public IVoIPSink, public IActiveVideoMixerCallback,
                                public IMfxEncoderCallback {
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

    // Encodes every mixed picture to H.264 from now on, replacing an open
    // encoder. 0 for a canvas code the encoder cannot read, a size other
    // than the canvas's, a frame duration below 1 or a failed start; an open
    // encoder then stays.
    BOOL OpenH264Encoder(const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback, void* context);
    // Closes the encoder without draining it; the units it holds are dropped.
    void CloseH264Encoder();
    // The next mixed picture is encoded as an IDR picture; 0 without an open encoder.
    BOOL ForceKeyFrame();

    // Adds an H.264 track of the open encoder to the muxer and feeds it every
    // access unit; NULL detaches (1). 0 without an open encoder or a track.
    BOOL AttachMP4VideoStream(CMP4MuxerModule* muxer);

    // The mixed pictures, on the mixer thread under the output lock.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;
    void OnPreMix(uint64_t argument) override;
    // The encoder's access units, inside OnData.
    void OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                   DWORD context) override;

private:
    VIDEO_MIXER_PREMIX_CALLBACK preMixCallback_ = nullptr;
    void* preMixContext_ = nullptr;
    VIDEO_MIXER_FRAME_CALLBACK frameCallback_ = nullptr;
    void* frameContext_ = nullptr;
    // Guards the encoder, its callback, sizes and unit count.
    CVoIPCritSec encoderLock_;
    CMfxEncoder* encoder_ = nullptr;
    // The encoder being fed a picture: the encoded-data callback may close
    // or replace it from inside that call.
    CMfxEncoderFeed feed_;
    uint32_t canvasFourcc_;
    H264_ENCODER_CALLBACK encodedCallback_ = nullptr;
    void* encodedContext_ = nullptr;
    uint32_t canvasWidth_;
    uint32_t canvasHeight_;
    uint32_t encoderWidth_ = 0;
    uint32_t encoderHeight_ = 0;
    uint32_t frameDuration_ = 0;
    uint32_t unitCounter_ = 0;
    IVoIPSink* mp4Sink_ = nullptr;  // not owned
    CVideoSnapshotModule snapshot_;
};

#endif
