// The video mixer: composes its channels and overlay pictures into one canvas
// at a fixed frame rate on its own thread and hands every finished canvas to
// one output sink.
#ifndef VUV_MIXER_ACTIVE_VIDEO_MIXER_H
#define VUV_MIXER_ACTIVE_VIDEO_MIXER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "VuvCore.h"
#include "VuvMixer.h"
#include "core/timed_task.h"
#include "core/voip_crit_sec.h"
#include "mixer/video_mixer.h"

// Where an overlay picture's top-left pixel lies on the canvas.
struct _IMAGE_PLACEMENT {
    int32_t imageId;
    int32_t x;
    int32_t y;
};
static_assert(sizeof(_IMAGE_PLACEMENT) == 12, "image placement size");

// Told at the start of every tick, before the canvas is cleared.
class IActiveVideoMixerCallback {
public:
    virtual void OnPreMix(uint64_t argument) = 0;

protected:
    ~IActiveVideoMixerCallback() = default;
};

class CActiveVideoMixer : public CTimedTask {
public:
    // A canvas code the canvas refuses leaves the mixer unusable (IsUsable).
    CActiveVideoMixer(uint32_t width, uint32_t height, uint32_t canvasFourcc, float fps);
    ~CActiveVideoMixer() override;

    bool IsUsable() const { return canvas_.Buffer() != nullptr; }
    // 1 on the tick thread, which runs every callback of the mixer.
    bool OnMixerThread() const { return IsWorkerThread(); }
    float Fps() const { return fps_; }
    const CVideoMixer& Canvas() const { return canvas_; }

    // A new channel pulling frames of this size and code from the source
    // (not owned; it outlives the channel): its id, or 0.
    int32_t AddChannel(uint32_t width, uint32_t height, uint32_t fourcc, IVoIPSourceEx* source);
    // Deletes the channel (waiting until no frame of it is in use) and the
    // first layout record that names it.
    void DelChannel(int32_t id);
    // Every channel of the source lets it go (waiting until no frame of it is
    // in use); those channels stay, drawing nothing, until deleted.
    void DetachSource(IVoIPSourceEx* source);
    // Overwrites the records with the same key, appends the others, and
    // orders all records by zOrder. Records NULL with count > 0 changes
    // nothing.
    void SetChannels(const _VIDEO_MIXER_CHANNEL_LAYOUT* records, int32_t count);

    // A new overlay of B, G, R, A pixels (rows top-down, copied): its id, or 0.
    int32_t AddAlphaImage(uint32_t width, uint32_t height, const uint8_t* bgra, int32_t bgraStride);
    // Deletes the overlay and every placement of it.
    void DelImage(int32_t id);
    // Moves the overlay's placement, adding it when there is none; the
    // overlay need not exist yet.
    void SetImagePosition(const _IMAGE_PLACEMENT* placement);

    // Stops the tick thread and reports the stop on the debug output. On the
    // tick thread itself (inside the mixer's callbacks) it would wait for
    // itself: there it does nothing but say so, and returns 0.
    BOOL StopMixer();

    // Connects the output sink (not owned); NULL disconnects it.
    void SetOutput(IVoIPSink* output);
    // Sets the interface told at the start of every tick; NULL removes it.
    void SetPreMix(IActiveVideoMixerCallback* preMix, uint64_t argument);

    // One tick: clear, draw the channels in z order, lay the overlays, hand
    // the canvas to the output. Always 1.
    int OnTimedTask() override;

protected:
    int OnStart() override { return 1; }
    void OnStop() override {}

    CVoIPCritSec& OutputLock() { return outputLock_; }
    CVoIPCritSec& PreMixLock() { return preMixLock_; }
    const _VIDEO_FRAME_INFO& OutputInfo() const { return outputInfo_; }

private:
    CVoIPCritSec preMixLock_;
    IActiveVideoMixerCallback* preMix_ = nullptr;
    uint64_t preMixArgument_ = 0;

    CVoIPCritSec channelLock_;
    std::map<int32_t, std::unique_ptr<CVideoMixerChannel>> channels_;

    CVoIPCritSec layoutLock_;
    std::vector<_VIDEO_MIXER_CHANNEL_LAYOUT> layouts_;

    CVoIPCritSec placementLock_;
    std::vector<_IMAGE_PLACEMENT> placements_;

    CVoIPCritSec imageLock_;
    std::map<int32_t, std::unique_ptr<CVideoMixerAlphaImage>> images_;

    CVideoMixer canvas_;

    CVoIPCritSec outputLock_;
    IVoIPSink* output_ = nullptr;
    _VIDEO_FRAME_INFO outputInfo_ = {};

    float fps_ = 0;
    // Ids are handed out once, also to calls that fail.
    std::atomic<uint32_t> nextChannelId_{0};
    std::atomic<uint32_t> nextImageId_{0};
};

#endif
