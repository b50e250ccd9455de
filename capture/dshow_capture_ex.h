// The object behind the exported video capture handle: a capture graph that
// stamps every frame with a time since the library time origin and hands it,
// under its lock, to its attachments (snapshot writer, AVI recorder, four
// H.264 encoder slots, each of which may feed an MP4 video track) and then to
// its callbacks; and zero-copy access to the queued frames for readers such
// as the video mixer.
#pragma once

#include <atomic>

#include "VuvCapture.h"
#include "capture/dshow_capture.h"
#include "core/voip_crit_sec.h"
#include "encode/pipeline_encode.h"
#include "imaging/video_snapshot_module.h"

class CAVIFile2;
class CMP4MuxerModule;

class CDShowCaptureEx : public CDShowCapture, public IVoIPSourceEx, public IMfxEncoderCallback {
public:
    static constexpr int kEncoderSlots = 4;

    CDShowCaptureEx();
    // Stops the capture and closes the open encoder slots; recorders and MP4
    // muxers belong to their creators and are left alone.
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

    // Starts writing `count` pictures (1: the file `name`; more: the pattern
    // `name` numbered from 0) from the next frames. 0 while a request is
    // still being written, or when the pin's format cannot be written.
    int CreateSnapShot(const WCHAR* name, UINT count, UINT quality);

    // Writes every frame to the recorder's video stream while the recorder
    // is started; the stream is added from the pin's current format. NULL
    // detaches. The recorder stays attached even when its stream cannot be
    // added (0).
    int AttachAVI(CAVIFile2* recorder);
    // Detaches the recorder when it is the one attached.
    void DetachAVI(CAVIFile2* recorder);

    // Opens slot 0 to 3 with a new encoder of the capture's frames, replacing
    // the one it had; on failure the slot keeps what it had.
    int OpenEncoderSlot(const _H264_ENCODER_PARAM* param, H264_ENCODER_CALLBACK callback, void* context, int slot);
    // Empties the slot and closes its encoder; units it still holds are dropped.
    void CloseEncoderSlot(int slot);
    // The slot's next encoded frame becomes an IDR picture. Takes no lock:
    // the request is applied by the frame path before it feeds the encoder.
    int ForceKeyFrame(int slot);
    // Sends the slot's access units to a new H.264 track of the muxer, made
    // from the encoder's SPS and PPS; NULL stops sending them. 0 for a slot
    // without an encoder or a track the muxer cannot make.
    int AttachMP4Video(CMP4MuxerModule* muxer, int slot);
    // Stops sending the slot's units to the muxer's track, when the slot
    // still sends them to that muxer (not to one attached after it); the
    // units its encoder still holds reach the track first.
    void DetachMP4(CMP4MuxerModule* muxer, int slot);

    // IMfxEncoderCallback: a unit of the encoder of slot `context`.
    void OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                   DWORD context) override;

    DWORD ColorFormat() const { return m_colorFormat; }
    // The capture lock: held for the whole fan-out of a frame.
    CVoIPCritSec* CaptureLock() { return &m_lock; }

private:
    // 100 ns since the library time origin, from the performance counter.
    static LONGLONG CounterStamp();
    // The snapshot writer, the AVI recorder and the encoder slots, under the
    // capture lock: is any of them there to read a frame's bytes?
    bool HasAttachments();
    void FeedAttachments(const BYTE* data, UINT bytes);
    // The pixels of a frame's surface, locked for reading; NULL when it cannot be locked.
    static const BYTE* LockForReading(IDirect3DSurface9* surface);

    struct EncoderSlot {
        CMfxEncoder* encoder = nullptr;  // owned; its pipeline is open
        H264_ENCODER_CALLBACK callback = nullptr;
        void* context = nullptr;
        DWORD width = 0, height = 0;  // encoded picture size
        DWORD frameDuration = 0;      // 100 ns
        DWORD sourceFormat = 0;       // the capture format the encoder was opened for
        DWORD sourceWidth = 0, sourceHeight = 0;
        IVoIPSink* mp4Sink = nullptr;  // owned by mp4Muxer
        CMP4MuxerModule* mp4Muxer = nullptr;
        DWORD frameCount = 0;  // units delivered since the slot was opened
        std::atomic<bool> open{false};         // read without the lock by ForceKeyFrame
        std::atomic<bool> keyFrameWanted{false};
        // The encoder being fed a frame: the slot's callback may close or
        // reopen the slot from inside that call.
        CMfxEncoderFeed feed;
    };

    CVoIPCritSec m_lock;
    VIDEO_CAPTURE_CALLBACK m_callback = nullptr;
    VIDEO_CAPTURE_CALLBACK_EX m_callbackEx = nullptr;
    void* m_context = nullptr;
    _VIDEO_FRAME_INFO m_frameInfo{};
    CVideoSnapshotModule m_snapshot;
    DWORD m_colorFormat = 0;
    CAVIFile2* m_avi = nullptr;  // not owned
    EncoderSlot m_slots[kEncoderSlots];
    bool m_haveBase = false;  // firstStamp and firstStart hold the run's first frame
    LONGLONG m_firstStamp = 0;
    LONGLONG m_firstStart = 0;
};
