// The MP4 muxer: one H.264 and one AAC track (either may be missing) in one MP4
// file with its recovery journal, fed through the stream sinks it hands out.
// PutFrame times each sample on the producer's thread and queues it; the
// muxer's worker thread writes it, so a slow disk never holds a producer.
// When the queue's video budget is full a video unit is dropped, and the
// track waits for the next key frame (its time line spans the gap); drops are
// counted and reported on the debugger output. After the first failed write
// nothing more is written: the muxer says so once, Start returns 0 and the
// file is left for the repair.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "VuvMP4.h"
#include "VuvRecord.h"
#include "core/voip_crit_sec.h"
#include "record/mp4_stream_sink.h"
#include "record/recording_queue.h"

class CDShowCaptureEx;
class CAudioCaptureEx;
class CDSoundCaptureEx;
class CD9MainRendererModule;
class CActiveVideoMixerModule;

class CMP4MuxerModule : public mp4mux::IMuxerModule {
public:
    CMP4MuxerModule() = default;
    // Stops writing, finishes the file, deletes the journal once the file is
    // finished, and deletes the sinks.
    virtual ~CMP4MuxerModule();
    CMP4MuxerModule(const CMP4MuxerModule&) = delete;
    CMP4MuxerModule& operator=(const CMP4MuxerModule&) = delete;

    // IMuxerModule
    CStreamSink* GetMasterStream() override { return m_master.load(std::memory_order_acquire); }
    bool HasStarted() override { return m_started.load(std::memory_order_acquire); }
    BOOL PutFrame(CStreamSink* sink, UINT trackId, ULONGLONG startTime, BOOL isSync, const BYTE* data,
                  UINT bytes) override;

    // Creates the file (flags nonzero: 64-bit mdat) and, with journal, the
    // recovery journal "<path>.info"; makes missing folders on the path.
    virtual BOOL Open(const WCHAR* path, UINT timescale, UINT flags, BOOL journal);
    virtual void Close() {}
    // An AAC track; reserved is not read. NULL when it cannot be made.
    virtual CMP4AudioStreamSink* AddAudioStream(const WAVEFORMATEX* format, UINT samplesPerFrame, UINT reserved);
    // 1, or 0 once the recording has failed.
    virtual BOOL Start();
    virtual void Pause();
    // A write into the file failed: nothing more is written.
    bool Failed() const { return m_queue.Failed(); }
    // Video units dropped, and AAC frames lost (reported, never silently),
    // because the disk was behind.
    UINT DroppedVideoFrames() const { return m_droppedVideo.load(std::memory_order_relaxed); }
    UINT DroppedAudioFrames() const { return m_droppedAudio.load(std::memory_order_relaxed); }

    // An H.264 track from the SPS and PPS of firstAccessUnit (Annex B). NULL
    // when they are missing or the track cannot be made.
    CMP4VideoStreamSink* AddVideoStream(const BYTE* firstAccessUnit, UINT bytes, WORD width, WORD height,
                                        float framesPerSecond);
    // The same from the producer's exact frame duration in 100 ns, so that
    // rates such as 29.97 keep their clock.
    CMP4VideoStreamSink* AddVideoStreamForDuration(const BYTE* firstAccessUnit, UINT bytes, WORD width, WORD height,
                                                   UINT frameDuration);

    // Producer links, not owned: set by the creators, used and cleared when the
    // producers are detached.
    CDShowCaptureEx* m_videoCapture = nullptr;
    CAudioCaptureEx* m_audioCapture = nullptr;
    CDSoundCaptureEx* m_dsoundCapture = nullptr;
    CD9MainRendererModule* m_mainRenderer = nullptr;
    CActiveVideoMixerModule* m_videoMixer = nullptr;
    int m_slot = 0;  // the capture's H.264 slot and WASAPI stream index (0 to 3)

    const std::string& JournalPath() const { return m_journalPath; }

protected:
    // The worker's write of one queued sample; 0 when it failed.
    virtual BOOL WriteQueuedSample(const CRecordingQueue::Item& sample);
    // Stops taking samples, writes the held audio frames and what is queued,
    // and ends the worker. The worker calls WriteQueuedSample, a virtual
    // operation: every derived class calls this first in its destructor.
    void FinishWriting();

private:
    CMP4VideoStreamSink* AddVideo(const BYTE* firstAccessUnit, UINT bytes, WORD width, WORD height,
                                  MP4Duration sampleDuration, double frameDuration);
    BOOL PutVideo(CMP4VideoStreamSink* sink, UINT trackId, BOOL isSync, const BYTE* data, UINT bytes);
    BOOL PutAudio(CMP4AudioStreamSink* sink, UINT trackId, const BYTE* data, UINT bytes);
    // Writes the sink's held frame as a sample that lasts until frame `until` starts.
    BOOL WriteHeldAudio(CMP4AudioStreamSink* sink, ULONGLONG until);
    // Appends the sink to the list and makes it the master if it outranks it.
    bool AddSink(CStreamSink* sink);

    CVoIPCritSec m_lock;  // guards m_running, m_started, the NAL list, the queuing of every sample and stream adding
    std::vector<CStreamSink*> m_sinks;  // owned, in the order added
    // Read by the sinks' clocks without a lock, also while a producer that is
    // attached already pushes and the next stream is being added.
    std::atomic<CStreamSink*> m_master{nullptr};
    MP4FileHandle m_file = nullptr;
    UINT m_timescale = 0;
    std::vector<std::pair<const BYTE*, size_t>> m_nals;  // the NAL units of the current access unit
    UINT m_running = 0;
    // Set by the first Start: from then on the writer thread reads the file's
    // tracks, no stream is added any more, and the sinks' clocks run. Read by
    // the sinks without the lock.
    std::atomic<bool> m_started{false};
    std::string m_journalPath;  // ANSI name of the journal; empty without one
    bool m_videoBehind = false;  // video dropped since the last unit queued
    bool m_dropsReported = false;
    std::vector<UINT> m_editTracks;  // worker: video tracks whose first sample is written
    std::atomic<UINT> m_droppedVideo{0};
    std::atomic<UINT> m_droppedAudio{0};
    CRecordingQueue m_queue;
};

// The module form of the muxer, for callers that chain modules themselves.
class CMP4MuxerModuleEx : public CMP4MuxerModule, public IMP4MuxerModule {
public:
    // The worker calls a virtual operation: it ends before this object's parts go.
    ~CMP4MuxerModuleEx() override { FinishWriting(); }
    void Close() override { delete this; }

    // IMP4MuxerModule
    void Destroy() override { delete this; }
    BOOL Start() override { return CMP4MuxerModule::Start(); }
    void Stop() override { CMP4MuxerModule::Pause(); }
    BOOL AddH264VideoStream(IVoIPSink** sink, const BYTE* firstAccessUnit, UINT bytes, UINT width, UINT height,
                            UINT frameDuration) override;
    BOOL AddAACAudioStream(IVoIPSink** sink, const WAVEFORMATEX* format, UINT samplesPerFrame) override;

    using CMP4MuxerModule::AddAudioStream;
    using CMP4MuxerModule::AddVideoStream;
    using IMP4MuxerModule::AddAudioStream;
    using IMP4MuxerModule::AddVideoStream;
};
