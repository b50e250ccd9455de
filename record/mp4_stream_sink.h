// The inputs of the MP4 muxer's tracks: each gives its frames a time on its own
// clock (a count of frames times a fixed frame duration), keeps that clock
// within 2 seconds of the master stream's, and hands the frames to the muxer.
// The clocks start at the muxer's first Start: frames before it do not count,
// and a stream whose first frame comes after the master's begins at the
// master's time, so that all tracks share one time line.
#pragma once

#include <vector>

#include "VuvCore.h"
#include "core/voip_crit_sec.h"

class CStreamSink;

namespace mp4mux {

// What a stream sink sees of its muxer.
class IMuxerModule {
public:
    // The sink whose clock the others follow, or NULL.
    virtual CStreamSink* GetMasterStream() = 0;
    // True from the muxer's first Start on; before it no frame counts.
    virtual bool HasStarted() = 0;
    // Writes one frame of the sink's track as a sample; 1 when it was written.
    virtual BOOL PutFrame(CStreamSink* sink, UINT trackId, ULONGLONG startTime, BOOL isSync, const BYTE* data,
                          UINT bytes) = 0;

protected:
    ~IMuxerModule() = default;
};

}  // namespace mp4mux

class CStreamSink : public IVoIPSink {
public:
    CStreamSink(UINT trackId, mp4mux::IMuxerModule* owner, double frameDuration, int priority)
        : m_trackId(trackId), m_owner(owner), m_frameDuration(frameDuration), m_priority(priority) {}
    virtual ~CStreamSink() = default;
    CStreamSink(const CStreamSink&) = delete;
    CStreamSink& operator=(const CStreamSink&) = delete;

    // IVoIPSink: a frame from the producer, with its _ENCODED_FRAME_INFO.
    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override {
        Write(static_cast<const BYTE*>(data), bytes, info, infoBytes);
    }
    // The same, with its result: nonzero when the frame was written as a sample.
    virtual BOOL Write(const BYTE* data, UINT bytes, const void* info, UINT infoBytes) = 0;
    virtual void Destroy() { delete this; }
    virtual BOOL IsAudio() = 0;

    // The time in 100 ns of the arriving frame, after the drift rule; the
    // first frame of a stream that is not the master takes the master's time.
    ULONGLONG NextFrameTime();
    // Start of the newest counted frame, in 100 ns; 0 before the first.
    ULONGLONG GetLastFrameTime();
    // End of the newest counted frame, in 100 ns; 0 before the first.
    ULONGLONG GetEndTime();

    UINT TrackId() const { return m_trackId; }
    int Priority() const { return m_priority; }
    double FrameDuration() const { return m_frameDuration; }

protected:
    // The count whose frame starts at or just before time (100 ns).
    LONGLONG CountAt(ULONGLONG time) const;

    CVoIPCritSec m_lock;  // guards m_count
    UINT m_trackId = 0;
    mp4mux::IMuxerModule* m_owner = nullptr;
    double m_frameDuration = 0;  // 100 ns
    int m_priority = 0;
    LONGLONG m_count = 0;  // the clock, in frames
};

class CVideoStreamSink : public CStreamSink {
public:
    using CStreamSink::CStreamSink;
};

class CAudioStreamSink : public CStreamSink {
public:
    using CStreamSink::CStreamSink;
};

class CMP4VideoStreamSink : public CVideoStreamSink {
public:
    static constexpr int kPriority = 500;
    CMP4VideoStreamSink(UINT trackId, mp4mux::IMuxerModule* owner, double frameDuration, UINT timescale)
        : CVideoStreamSink(trackId, owner, frameDuration, kPriority), m_timescale(timescale) {}

    // Frames before the muxer's first Start, and then before the first key
    // frame, are dropped without moving the clock.
    BOOL Write(const BYTE* data, UINT bytes, const void* info, UINT infoBytes) override;
    BOOL IsAudio() override { return 0; }

    // Kept by the muxer's PutFrame, on the producer's thread.
    UINT m_keySeen = 0;
    UINT m_timescale = 0;
    ULONGLONG m_lastT = 0;         // track time of the previous sample written
    ULONGLONG m_renderingOffset = 0;  // 90 kHz: presentation minus decode time of the frame being written
    BOOL m_needKey = 0;            // a frame was refused while the muxer was not running: wait for a key frame
};

class CMP4AudioStreamSink : public CAudioStreamSink {
public:
    static constexpr int kPriority = 1000;
    CMP4AudioStreamSink(UINT trackId, mp4mux::IMuxerModule* owner, double frameDuration, UINT sampleRate,
                        UINT timescale)
        : CAudioStreamSink(trackId, owner, frameDuration, kPriority), m_sampleRate(sampleRate),
          m_timescale(timescale) {}

    // Every frame from the muxer's first Start on counts, written or not.
    BOOL Write(const BYTE* data, UINT bytes, const void* info, UINT infoBytes) override;
    BOOL IsAudio() override { return 1; }

    // Kept by the muxer's PutFrame, on the producer's thread.
    ULONGLONG m_frames = 0;  // frames handed to PutFrame so far
    UINT m_sampleRate = 0;
    UINT m_frameSamples = 1024;
    UINT m_timescale = 0;
    // The newest frame, written once the next written frame's start, or the close, tells how long it lasts.
    std::vector<BYTE> m_held;
    bool m_holding = false;
    ULONGLONG m_heldFrame = 0;  // its number among the frames handed to PutFrame
    LONGLONG m_lastEnd = 0;     // track time where the samples written so far end
};
