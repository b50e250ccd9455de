/*
 * Plays PCM from a looping DirectSound buffer that its own thread refills. Open builds the buffer,
 * the event and the notifications; Start launches the thread and the looping playback. Each
 * notification wakes the thread, which refills the whole blocks the play cursor has left behind,
 * starting at m_writeOffset. The thread uses the buffer and the event, so Close stops it before
 * releasing them. The sound object must be in m_sound before Open and stays there until
 * destruction, so Close can be followed by another Open.
 */
#include "audio/dsound_renderer.h"

#include <algorithm>
#include <cstring>

#include "audio/dsound_pcm_blocks.h"
#include "user/window_focus.h"

CDSoundRenderer::CDSoundRenderer()
    : m_running(0),
      m_thread(nullptr),
      m_format(),
      m_sound(nullptr),
      m_buffer(nullptr),
      m_notify(nullptr),
      m_event(nullptr),
      m_blockBytes(0),
      m_samplesPerBlock(0),
      m_bufferBytes(0),
      m_writeOffset(0) {}

CDSoundRenderer::~CDSoundRenderer() {
    // Virtual calls no longer reach a derived class here, so a class that overrides FillBlock has
    // to call Close in its own destructor.
    Close();
    if (m_sound) m_sound->Release();
    m_sound = nullptr;
}

int CDSoundRenderer::Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) {
    if (!m_sound) return 0;
    // The upper limit also keeps the loop below inside positions[kMaxBlocks].
    blockCount = std::clamp(blockCount, int(kMinBlocks), int(kMaxBlocks));
    if (!MakePcmBlocks(rate, channels, samplesPerBlock, blockCount, &m_format, &m_blockBytes, &m_bufferBytes)) return 0;
    m_samplesPerBlock = samplesPerBlock;

    DSBUFFERDESC description = {};
    description.dwSize = sizeof description;
    // The pan control lets SetPan work as the module promises.
    description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY |
                          DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPAN;
    description.dwBufferBytes = m_bufferBytes;
    description.lpwfxFormat = &m_format;
    HWND window = GetForegroundWindow();
    if (!window) window = GetDesktopWindow();

    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DSBPOSITIONNOTIFY positions[kMaxBlocks];
    for (int i = 0; i < blockCount; ++i) {
        // The last byte of block i: blocks of 640 bytes give 639, 1279, 1919. All positions share
        // one auto-reset event, so several block ends can merge into one wake-up; the thread
        // therefore measures the play cursor instead of counting events.
        positions[i].dwOffset = m_blockBytes * UINT(i + 1) - 1;
        positions[i].hEventNotify = m_event;
    }
    // The chain ends at the first failure, and Close then releases whatever was made up to there.
    // The notifications are set while the buffer is stopped, as DirectSound requires.
    const bool ok = m_event && SUCCEEDED(m_sound->SetCooperativeLevel(window, DSSCL_PRIORITY)) &&
                    SUCCEEDED(m_sound->CreateSoundBuffer(&description, &m_buffer, nullptr)) && m_buffer &&
                    SUCCEEDED(m_buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_notify))) &&
                    m_notify && SUCCEEDED(m_notify->SetNotificationPositions(DWORD(blockCount), positions)) &&
                    SUCCEEDED(m_buffer->SetCurrentPosition(0)) && SUCCEEDED(m_buffer->SetVolume(0));
    if (!ok) {
        Close();
        return 0;
    }
    m_writeOffset = 0;
    return 1;
}

void CDSoundRenderer::Close() {
    Stop();
    if (m_buffer) m_buffer->Release();
    if (m_notify) m_notify->Release();
    m_buffer = nullptr;
    m_notify = nullptr;
    if (m_event) CloseHandle(m_event);
    m_event = nullptr;
}

int CDSoundRenderer::Start() {
    if (m_running || !m_buffer) return 0;
    m_buffer->SetCurrentPosition(0);
    m_writeOffset = 0;
    // Set before the thread exists, because RenderThread returns at once when it finds 0.
    m_running = 1;
    m_thread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    if (!m_thread || FAILED(m_buffer->Play(0, 0, DSBPLAY_LOOPING))) {
        Stop();
        return 0;
    }
    return 1;
}

// Waits for the playback thread to end, so it must not be called from FillBlock, which runs on
// that thread.
void CDSoundRenderer::Stop() {
    if (!m_running || !m_buffer) return;
    m_buffer->Stop();
    // Cleared before the event is set: the woken thread then sees 0 and leaves its loop. With
    // playback stopped, no notification can be relied on to end its infinite wait.
    m_running = 0;
    if (m_thread) {
        SetEvent(m_event);
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
}

DWORD WINAPI CDSoundRenderer::ThreadProc(LPVOID self) { return static_cast<CDSoundRenderer*>(self)->RenderThread(); }

DWORD CDSoundRenderer::RenderThread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    if (!m_running) return 0;
    do {
        if (WaitForSingleObject(m_event, INFINITE) != WAIT_OBJECT_0) return 0;
        DWORD playCursor = 0;
        if (FAILED(m_buffer->GetCurrentPosition(&playCursor, nullptr))) return 0;
        // Bytes played since the last fill, measured round the ring. With a 3200-byte buffer,
        // write offset 2560 and cursor 700, that is 700 + 3200 - 2560 = 1340. A cursor equal to
        // the offset counts as nothing played.
        const UINT free = playCursor >= m_writeOffset ? playCursor - m_writeOffset
                                                      : playCursor + m_bufferBytes - m_writeOffset;
        // Only whole blocks: 1340 bytes at 640 a block give 1280, and the rest waits for a later
        // wake-up.
        const UINT toLock = free / m_blockBytes * m_blockBytes;
        if (toLock == 0) continue;
        void* parts[2] = {nullptr, nullptr};
        DWORD sizes[2] = {0, 0};
        HRESULT hr = m_buffer->Lock(m_writeOffset, toLock, &parts[0], &sizes[0], &parts[1], &sizes[1], 0);
        if (hr == DSERR_BUFFERLOST) {
            m_buffer->Restore();
            hr = m_buffer->Lock(m_writeOffset, toLock, &parts[0], &sizes[0], &parts[1], &sizes[1], 0);
        }
        if (FAILED(hr)) return 0;
        // A range that crosses the buffer's end comes back in two parts. Offset and buffer size
        // are both multiples of the block size, so the split falls between blocks.
        for (int p = 0; p < 2; ++p)
            for (DWORD at = 0; parts[p] && at + m_blockBytes <= sizes[p] && m_running; at += m_blockBytes)
                FillBlock(static_cast<BYTE*>(parts[p]) + at, int(m_samplesPerBlock));
        m_writeOffset = (m_writeOffset + toLock) % m_bufferBytes;
        m_buffer->Unlock(parts[0], sizes[0], parts[1], sizes[1]);
    } while (m_running);
    return 0;
}

void CDSoundRenderer::FillBlock(BYTE* dst, int) { std::memset(dst, 0, m_blockBytes); }
