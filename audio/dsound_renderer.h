// Playback of 16-bit PCM on one DirectSound playback device: a looping
// secondary buffer of equal blocks with one event notified at the end of each,
// and a playback thread that refills every played block with FillBlock.
#pragma once

#include <atomic>

#include "dsound/dsound.h"

class CDSoundRenderer {
public:
    enum { kMinBlocks = 3, kMaxBlocks = 128 };

    CDSoundRenderer();
    CDSoundRenderer(const CDSoundRenderer&) = delete;
    CDSoundRenderer& operator=(const CDSoundRenderer&) = delete;
    // Closes and releases the sound object.
    virtual ~CDSoundRenderer();
    // The playback thread's body.
    virtual DWORD RenderThread();
    // Fills one block of blockBytes bytes; the base writes silence.
    virtual void FillBlock(BYTE* dst, int samplesPerBlock);

    // Makes the buffer (blockCount clamped to 3..128) with its notifications,
    // at position 0 and full volume; needs the sound object. 1 or 0.
    int Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount);
    void Close();
    // 1 when playing started; 0 while running or when DirectSound fails.
    int Start();
    void Stop();

    UINT BlockBytes() const { return m_blockBytes; }
    UINT BufferBytes() const { return m_bufferBytes; }

protected:
    static DWORD WINAPI ThreadProc(LPVOID self);

    std::atomic<UINT> m_running;
    HANDLE m_thread;
    WAVEFORMATEX m_format;
    IDirectSound* m_sound;  // created by the owner
    IDirectSoundBuffer* m_buffer;
    IDirectSoundNotify* m_notify;
    HANDLE m_event;
    UINT m_blockBytes;
    UINT m_samplesPerBlock;
    UINT m_bufferBytes;
    UINT m_writeOffset;
};
