/*
 * Composes video channels and overlay pictures into one canvas on a timed thread and hands each
 * finished picture to one sink. Callers edit channels, layout records, images and placements, each
 * table under its own lock, while the tick reads them one lock after another. A channel is drawn
 * only where a layout record names it, an image only where a placement does. The tick thread has
 * to end before the tables are torn down.
 */
#include "mixer/active_video_mixer.h"

#include <cstdio>

#include "core/own_thread_call.h"
#include "imaging/blend_kernels.h"

CActiveVideoMixer::CActiveVideoMixer(uint32_t width, uint32_t height, uint32_t canvasFourcc,
                                     float fps) {
    InitBlendKernels();
    // The canvas takes signed sizes, so a larger value would turn negative in the casts below.
    // Returning here leaves the canvas without a buffer, which is what IsUsable tests.
    if (width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) return;
    if (!canvas_.Init(int32_t(width), int32_t(height), canvasFourcc)) return;
    fps_ = fps;
    outputInfo_.stride = canvas_.Stride();
    outputInfo_.topDown = 1;
    outputInfo_.picture = {0, 0, LONG(width), LONG(height)};
    nextChannelId_ = 1;
    nextImageId_ = 1;
}

CActiveVideoMixer::~CActiveVideoMixer() {
    // The tick walks both maps, so its thread has to end before they are emptied.
    StopMixer();
    channels_.clear();
    images_.clear();
}

int32_t CActiveVideoMixer::AddChannel(uint32_t width, uint32_t height, uint32_t fourcc,
                                      IVoIPSourceEx* source) {
    const int32_t id = int32_t(nextChannelId_.fetch_add(1));
    // Id 0 means failure to callers. The counter gives it after wrapping past 0xFFFFFFFF, and that
    // call is refused.
    if (!IsUsable() || !source || id == 0) return 0;
    {
        CVoIPAutoLock lock(&channelLock_);
        if (channels_.count(id)) return 0;
    }
    // Built outside channelLock_, so that setting up a channel does not hold up a tick that is
    // drawing.
    std::unique_ptr<CVideoMixerChannel> channel(new (std::nothrow) CVideoMixerChannel);
    if (!channel || !channel->Init(&canvas_, width, height, fourcc)) return 0;
    channel->source = source;
    CVoIPAutoLock lock(&channelLock_);
    channels_[id] = std::move(channel);  // a channel that appeared meanwhile is deleted
    return id;
}

void CActiveVideoMixer::DelChannel(int32_t id) {
    {
        // The tick holds this lock from LockFrame to UnlockFrame, so the erase cannot free a
        // channel whose frame is being drawn.
        CVoIPAutoLock lock(&channelLock_);
        auto it = channels_.find(id);
        if (it == channels_.end()) return;
        channels_.erase(it);
    }
    CVoIPAutoLock lock(&layoutLock_);
    for (auto it = layouts_.begin(); it != layouts_.end(); ++it) {
        // Further records of the same channel under other layout keys stay in the list; the tick
        // skips them because the id is no longer found.
        if (it->channelId == id) {
            layouts_.erase(it);
            break;
        }
    }
}

void CActiveVideoMixer::DetachSource(IVoIPSourceEx* source) {
    CVoIPAutoLock lock(&channelLock_);
    for (auto& entry : channels_)
        if (entry.second->source == source) entry.second->source = nullptr;
}

void CActiveVideoMixer::SetChannels(const _VIDEO_MIXER_CHANNEL_LAYOUT* records, int32_t count) {
    if (!records && count > 0) return;
    auto keyOf = [](const _VIDEO_MIXER_CHANNEL_LAYOUT& r) {
        // Channel id in the low half, layout key in the high half: id 2 with key 1 gives
        // 0x0000000100000002. The inner casts keep a negative id from sign-extending into the
        // key's half.
        return uint64_t(uint32_t(r.channelId)) | uint64_t(uint32_t(r.layoutKey)) << 32;
    };
    CVoIPAutoLock lock(&layoutLock_);
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t key = keyOf(records[i]);
        bool found = false;
        for (auto& existing : layouts_) {
            if (keyOf(existing) == key) {
                existing = records[i];
                found = true;
                break;
            }
        }
        if (!found) layouts_.push_back(records[i]);
    }
    // Selection sort with swaps: the draw order callers see, equal zOrders
    // included.
    for (size_t i = 0; i < layouts_.size(); ++i) {
        size_t least = i;
        for (size_t j = i + 1; j < layouts_.size(); ++j)
            if (layouts_[j].zOrder < layouts_[least].zOrder) least = j;
        if (least != i) std::swap(layouts_[i], layouts_[least]);
    }
}

int32_t CActiveVideoMixer::AddAlphaImage(uint32_t width, uint32_t height, const uint8_t* bgra,
                                         int32_t bgraStride) {
    const int32_t id = int32_t(nextImageId_.fetch_add(1));
    if (!IsUsable() || id == 0) return 0;
    {
        CVoIPAutoLock lock(&imageLock_);
        if (images_.count(id)) return 0;
    }
    std::unique_ptr<CVideoMixerAlphaImage> image(new (std::nothrow) CVideoMixerAlphaImage);
    if (!image || !image->Init(&canvas_, width, height, bgra, bgraStride)) return 0;
    CVoIPAutoLock lock(&imageLock_);
    images_[id] = std::move(image);
    return id;
}

void CActiveVideoMixer::DelImage(int32_t id) {
    {
        CVoIPAutoLock lock(&imageLock_);
        auto it = images_.find(id);
        if (it != images_.end()) images_.erase(it);
    }
    // Runs even for an unknown id, since a placement may exist without its image. A tick between
    // the two steps finds the placement but no image and skips it.
    CVoIPAutoLock lock(&placementLock_);
    for (auto it = placements_.begin(); it != placements_.end();) {
        if (it->imageId == id)
            it = placements_.erase(it);
        else
            ++it;
    }
}

void CActiveVideoMixer::SetImagePosition(const _IMAGE_PLACEMENT* placement) {
    if (!placement) return;
    CVoIPAutoLock lock(&placementLock_);
    for (auto& existing : placements_) {
        if (existing.imageId == placement->imageId) {
            // Only the coordinates change. The entry keeps its place in the list, and with it the
            // overlay's stacking order.
            existing.x = placement->x;
            existing.y = placement->y;
            return;
        }
    }
    placements_.push_back(*placement);
}

BOOL CActiveVideoMixer::StopMixer() {
    if (IsWorkerThread()) {
        ReportRefusedOnOwnThread("video mixer Stop");
        return FALSE;
    }
    const DWORD t0 = GetTickCount();
    CTimedTask::Stop();
    const DWORD t1 = GetTickCount();
    size_t placements, images;
    {
        CVoIPAutoLock lock(&placementLock_);
        placements = placements_.size();
    }
    {
        CVoIPAutoLock lock(&imageLock_);
        images = images_.size();
    }
    char line[128];
    // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
    // gives 32 ms.
    std::snprintf(line, sizeof line, "MixStop: Duration %d, overlayitem = %d, overlaymap = %d \n",
                  int(t1 - t0), int(placements), int(images));
    OutputDebugStringA(line);
    return TRUE;
}

void CActiveVideoMixer::SetOutput(IVoIPSink* output) {
    // The tick holds this lock during OnData, so a change from another thread waits until the old
    // sink's call has returned.
    CVoIPAutoLock lock(&outputLock_);
    output_ = output;
}

void CActiveVideoMixer::SetPreMix(IActiveVideoMixerCallback* preMix, uint64_t argument) {
    CVoIPAutoLock lock(&preMixLock_);
    preMix_ = preMix;
    preMixArgument_ = argument;
}

int CActiveVideoMixer::OnTimedTask() {
    if (!IsUsable()) return 1;
    {
        CVoIPAutoLock lock(&preMixLock_);
        // Called before the layouts are copied, so records the callback sets already count in this
        // tick.
        if (preMix_) preMix_->OnPreMix(preMixArgument_);
    }
    canvas_.Clear();

    std::vector<_VIDEO_MIXER_CHANNEL_LAYOUT> layouts;
    {
        CVoIPAutoLock lock(&layoutLock_);
        // Drawing works from a copy, so SetChannels need not wait for a whole composition.
        layouts = layouts_;
    }
    {
        CVoIPAutoLock lock(&channelLock_);
        // Each channel's frame is locked once per tick, so several records of one channel show the
        // same frame.
        for (auto& entry : channels_) {
            CVideoMixerChannel& c = *entry.second;
            c.frameData = nullptr;
            c.frameInfo = nullptr;
            c.frameBytes = c.frameInfoBytes = 0;
            c.frameHandle =
                c.source ? c.source->LockFrame(&c.frameData, &c.frameBytes, &c.frameInfo, &c.frameInfoBytes)
                         : nullptr;
        }
        for (const auto& record : layouts) {
            auto it = channels_.find(record.channelId);
            if (it == channels_.end()) continue;
            CVideoMixerChannel& c = *it->second;
            if (!c.frameHandle || !c.frameInfo || c.frameInfoBytes < sizeof(_VIDEO_FRAME_INFO))
                continue;
            c.Draw(c.frameData, c.frameBytes, int32_t(c.frameInfo->stride), c.frameInfo->topDown,
                   &record.source, &record.destination, record.alpha);
        }
        for (auto& entry : channels_) {
            CVideoMixerChannel& c = *entry.second;
            // The source is still set here: a handle exists only if there was one, and
            // DetachSource waits for channelLock_.
            if (c.frameHandle) c.source->UnlockFrame(c.frameHandle);
            c.frameHandle = nullptr;
        }
    }

    std::vector<_IMAGE_PLACEMENT> placements;
    {
        CVoIPAutoLock lock(&placementLock_);
        placements = placements_;
    }
    {
        CVoIPAutoLock lock(&imageLock_);
        // Later placements are blended over earlier ones, and all of them over the channels.
        for (const auto& p : placements) {
            auto it = images_.find(p.imageId);
            if (it != images_.end()) it->second->BlendInto(&canvas_, p.x, p.y);
        }
    }

    CVoIPAutoLock lock(&outputLock_);
    // The sink receives the canvas's own buffer, which the next tick clears and draws again.
    if (output_) output_->OnData(canvas_.Buffer(), canvas_.PictureBytes(), &outputInfo_, 24);
    return 1;
}
