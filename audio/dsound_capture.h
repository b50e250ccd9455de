// Capture of 16-bit PCM from one DirectSound capture device: a looping
// capture buffer of equal blocks with a position notification at the end of
// each, and a capture thread that hands every complete block to OnBlock.
#pragma once

#include <atomic>

#include "dsound/dsound.h"

class CDSoundCapture {
public:
    enum { kMinBlocks = 8, kMaxBlocks = 64 };

    CDSoundCapture();
    CDSoundCapture(const CDSoundCapture&) = delete;
    CDSoundCapture& operator=(const CDSoundCapture&) = delete;
    // Closes and releases the capture object.
    virtual ~CDSoundCapture();

    // Sets the format and makes one event per block (blockCount is clamped to
    // 8..64); needs the capture object. 1 or 0.
    virtual int Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount);
    // Stops, closes every event, forgets the format's blocks.
    virtual void Close();
    // 1 when capturing started; 0 while running, before Open, or when
    // DirectSound fails (everything of this start released).
    virtual int Start();
    virtual void Stop();
    // The capture thread's body.
    virtual DWORD CaptureThread();
    // One block of blockBytes bytes; the base counts it.
    virtual void OnBlock(const BYTE* data, UINT samplesPerBlock);

    // 1 on the capture thread (inside OnBlock).
    bool OnCaptureThread() const;

    UINT BlockBytes() const { return m_blockBytes; }
    UINT BufferBytes() const { return m_bufferBytes; }
    UINT BlockCount() const { return m_blockCount; }
    UINT BlockMs() const { return m_blockMs; }
    const WAVEFORMATEX& Format() const { return m_format; }

protected:
    static DWORD WINAPI ThreadProc(LPVOID self);
    // What every OnBlock does: the block count and its one-second mark.
    void CountBlock();
    // Ends the thread (also one still suspended) and releases the buffer and
    // its notification interface.
    void ReleaseStart();

    std::atomic<UINT> m_running;
    HANDLE m_thread;
    std::atomic<DWORD> m_threadId{0};  // of the capture thread, 0 = none
    WAVEFORMATEX m_format;
    IDirectSoundCapture* m_capture;  // created by the owner
    IDirectSoundCaptureBuffer* m_buffer;
    IDirectSoundNotify* m_notify;
    HANDLE m_events[kMaxBlocks];
    UINT m_blockBytes;
    UINT m_samplesPerBlock;
    UINT m_bufferBytes;
    UINT m_blockCount;
    UINT m_readOffset;
    UINT m_capturedBlocks;
    DWORD m_startTick;
    UINT m_blocksAtLastSecond;
    DWORD m_secondTick;
    UINT m_blockMs;
};
