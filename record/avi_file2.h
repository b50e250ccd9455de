// The AVI recorder: one stream of raw video frames and one stream of PCM
// audio written into an OpenDML AVI file through CAVIWriter. Every frame and
// every PCM block becomes one key-frame chunk, in arrival order. Producers
// on any thread push through WriteStream, which only queues a copy: the
// recorder's worker thread writes the chunks, so a slow disk never holds a
// capture thread. When the queue's video budget is full a frame is dropped:
// it becomes an empty chunk, which keeps the video's time line, and the drop
// is counted and reported on the debugger output. After the first failed
// write the recorder writes nothing more and says so once; the file is still
// finished by Close. No exception leaves the recorder.
#pragma once

#include <atomic>
#include <cstdint>

#include "VuvCore.h"
#include "core/frame_rate.h"
#include "core/voip_crit_sec.h"
#include "record/recording_queue.h"

class CAVIWriter;
class CAVIWriterStream;
class CDShowCaptureEx;
class CAudioCaptureEx;

class CAVIFile2 {
public:
    CAVIFile2();
    // Finishes the file when it was not closed.
    virtual ~CAVIFile2();
    CAVIFile2(const CAVIFile2&) = delete;
    CAVIFile2& operator=(const CAVIFile2&) = delete;

    // Makes and configures the writer and keeps the path; no file yet.
    // 0 for a NULL path, a path of 260 or more characters (or whose ANSI form
    // is longer than 259 bytes), or a recorder that already has a writer.
    int Open(const WCHAR* path);
    // Adds a stream to the file to come; 0 once started, without a writer,
    // for an unknown colour format, a rate of 0 or a sample frame of no bytes.
    int AddVideoStream(uint32_t colorFormat, uint32_t width, uint32_t height, uint32_t framesPerSecond);
    // The same at rate / scale frames per second, for rates that are no whole number.
    int AddVideoStream(uint32_t colorFormat, uint32_t width, uint32_t height, FrameRate rate);
    int AddAudioStream(uint32_t sampleRate, uint32_t channels, uint16_t bitsPerSample);
    // Creates the file and writes its header for the streams added so far;
    // 1 when started (also when already started), 0 when the file cannot be
    // created.
    int Start();
    // Stream 0: one video frame; any other: one PCM block of whole sample
    // frames. Queued for the worker; 0 when not started, when that kind of
    // stream was never added, once a write has failed, and for a video frame
    // dropped because the disk is behind.
    int WriteStream(uint32_t stream, const void* data, uint32_t bytes);
    // Finishes and closes the file and deletes the writer.
    void Close();

    // Tested by producers without the lock; WriteStream tests it again.
    bool IsStarted() const { return started.load(std::memory_order_acquire) != 0; }
    // A write failed: the recording stopped there.
    bool Failed() const { return queue.Failed(); }
    // Video frames dropped because the queue was full, and audio blocks lost
    // for it (reported, never silently).
    uint32_t DroppedVideoFrames() const { return droppedVideo.load(std::memory_order_relaxed); }
    uint32_t DroppedAudioBlocks() const { return droppedAudio.load(std::memory_order_relaxed); }

    // The attached captures; set and cleared by the exported recording functions.
    CDShowCaptureEx* videoSource = nullptr;
    CAudioCaptureEx* audioSource = nullptr;

private:
    std::atomic<uint32_t> started{0};
    WCHAR path[260] = {};
    CAVIWriterStream* videoStream = nullptr;
    CAVIWriterStream* audioStream = nullptr;
    CAVIWriter* writer = nullptr;  // used by the worker between Start and Close
    uint64_t videoBytesPerSecond = 0;
    uint64_t audioBytesPerSecond = 0;
    std::atomic<uint32_t> droppedVideo{0};
    std::atomic<uint32_t> droppedAudio{0};
    uint64_t pendingDrops = 0;  // frames dropped since the last one queued
    CVoIPCritSec lock;
    CRecordingQueue queue;

    bool WriteQueued(const CRecordingQueue::Item& item);  // the worker's writer
};
