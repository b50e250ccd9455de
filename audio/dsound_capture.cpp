/*
 * Turns a looping DirectSound capture buffer into a series of OnBlock calls on a thread of its
 * own. Open fixes the block layout and makes the events, Start builds the buffer, its
 * notifications and the thread, and Stop joins the thread before releasing them. The owner must
 * set m_capture before Open. The two sides meet in m_running and the events: Stop clears the flag,
 * then signals an event so that the thread wakes and sees it.
 */
#include "audio/dsound_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/dsound_pcm_blocks.h"

CDSoundCapture::CDSoundCapture()
    : m_running(0),
      m_thread(nullptr),
      m_format(),
      m_capture(nullptr),
      m_buffer(nullptr),
      m_notify(nullptr),
      m_events(),
      m_blockBytes(0),
      m_samplesPerBlock(0),
      m_bufferBytes(0),
      m_blockCount(0),
      m_readOffset(0),
      m_capturedBlocks(0),
      m_startTick(0),
      m_blocksAtLastSecond(0),
      m_secondTick(0),
      m_blockMs(0) {}

CDSoundCapture::~CDSoundCapture() {
    CDSoundCapture::Close();
    if (m_capture) m_capture->Release();
    m_capture = nullptr;
}

int CDSoundCapture::Open(UINT rate, UINT channels, UINT samplesPerBlock, int blockCount) {
    if (!m_capture) return 0;
    blockCount = std::clamp(blockCount, int(kMinBlocks), int(kMaxBlocks));
    if (!MakePcmBlocks(rate, channels, samplesPerBlock, blockCount, &m_format, &m_blockBytes, &m_bufferBytes)) return 0;
    m_samplesPerBlock = samplesPerBlock;
    // Whole milliseconds, rounded down: 1024 samples at 44100 give 23. The 64-bit product keeps a
    // large block from overflowing.
    m_blockMs = UINT(uint64_t(samplesPerBlock) * 1000 / rate);
    m_blockCount = UINT(blockCount);
    for (UINT i = 0; i < m_blockCount; ++i) {
        m_events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_events[i]) {
            CDSoundCapture::Close();
            return 0;
        }
    }
    return 1;
}

void CDSoundCapture::Close() {
    // Virtual, so a derived Stop runs here, except when the base destructor is the caller. The
    // thread waits on these events, so it must end before they are closed.
    Stop();
    for (HANDLE& e : m_events) {
        if (e) CloseHandle(e);
        e = nullptr;
    }
    m_blockCount = 0;
}

int CDSoundCapture::Start() {
    if (m_running || m_blockCount == 0 || !m_capture) return 0;
    DSCBUFFERDESC description = {};
    description.dwSize = sizeof description;
    description.dwFlags = 0;
    description.dwBufferBytes = m_bufferBytes;
    description.lpwfxFormat = &m_format;
    DSBPOSITIONNOTIFY positions[kMaxBlocks];
    for (UINT i = 0; i < m_blockCount; ++i) {
        // The last byte of block i: with 640-byte blocks 639, 1279 and so on.
        positions[i].dwOffset = m_blockBytes * (i + 1) - 1;
        positions[i].hEventNotify = m_events[i];
    }
    bool ok = SUCCEEDED(m_capture->CreateCaptureBuffer(&description, &m_buffer, nullptr)) && m_buffer &&
              SUCCEEDED(m_buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_notify))) &&
              m_notify && SUCCEEDED(m_notify->SetNotificationPositions(m_blockCount, positions));
    if (ok) {
        m_capturedBlocks = 0;
        m_blocksAtLastSecond = 0;
        m_startTick = m_secondTick = GetTickCount();
        m_readOffset = 0;
        // Set before the thread can run, since it exits on finding 0. The thread stays suspended
        // until m_threadId is stored and the buffer runs.
        m_running = 1;
        DWORD id = 0;
        m_thread = CreateThread(nullptr, 0, ThreadProc, this, CREATE_SUSPENDED, &id);
        m_threadId = id;
        ok = m_thread && SUCCEEDED(m_buffer->Start(DSCBSTART_LOOPING));
        if (ok) ResumeThread(m_thread);
    }
    if (!ok) {
        m_running = 0;
        ReleaseStart();
        return 0;
    }
    return 1;
}

// Callers clear m_running first, or the wait for the thread might never end. The capture thread
// itself must not get here: it would wait for itself.
void CDSoundCapture::ReleaseStart() {
    if (m_thread) {
        SetEvent(m_events[0]);
        ResumeThread(m_thread);  // a thread made suspended must run to end
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
        m_thread = nullptr;
        m_threadId = 0;
    }
    if (m_buffer) {
        m_buffer->Stop();
        m_buffer->Release();
        m_buffer = nullptr;
    }
    if (m_notify) m_notify->Release();
    m_notify = nullptr;
}

void CDSoundCapture::Stop() {
    if (!m_running) return;
    m_running = 0;
    ReleaseStart();
    char text[96];
    std::snprintf(text, sizeof text, "DSoundCapture Captured Frame Count = %d, dwTick = %d\n", int(m_capturedBlocks),
                  int(GetTickCount() - m_startTick));
    OutputDebugStringA(text);
}

bool CDSoundCapture::OnCaptureThread() const {
    const DWORD id = m_threadId.load();
    return id != 0 && id == GetCurrentThreadId();
}

DWORD WINAPI CDSoundCapture::ThreadProc(LPVOID self) { return static_cast<CDSoundCapture*>(self)->CaptureThread(); }

DWORD CDSoundCapture::CaptureThread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    for (;;) {
        if (WaitForMultipleObjects(m_blockCount, m_events, FALSE, INFINITE) >= WAIT_OBJECT_0 + m_blockCount) return 0;
        if (!m_running) return 0;
        DWORD readPosition = 0;
        if (FAILED(m_buffer->GetCurrentPosition(nullptr, &readPosition))) return 0;
        // With a 5120-byte buffer of 640-byte blocks, offset 4480 and position 700 give 1340
        // bytes, so 1280 are locked: 640 at the buffer's end and 640 at its start. The next offset
        // is 640.
        const UINT available = readPosition >= m_readOffset ? readPosition - m_readOffset
                                                            : readPosition + m_bufferBytes - m_readOffset;
        const UINT toLock = available / m_blockBytes * m_blockBytes;
        // An event can be left over from a block that an earlier pass already took.
        if (toLock == 0) continue;
        void* parts[2] = {nullptr, nullptr};
        DWORD sizes[2] = {0, 0};
        if (FAILED(m_buffer->Lock(m_readOffset, toLock, &parts[0], &sizes[0], &parts[1], &sizes[1], 0))) return 0;
        // m_running is tested before each block, so a stop waits for at most the one in hand.
        for (int p = 0; p < 2; ++p)
            for (DWORD at = 0; parts[p] && at + m_blockBytes <= sizes[p] && m_running; at += m_blockBytes)
                OnBlock(static_cast<const BYTE*>(parts[p]) + at, m_samplesPerBlock);
        m_readOffset = (m_readOffset + toLock) % m_bufferBytes;
        m_buffer->Unlock(parts[0], sizes[0], parts[1], sizes[1]);
    }
}

void CDSoundCapture::OnBlock(const BYTE*, UINT) { CountBlock(); }

void CDSoundCapture::CountBlock() {
    ++m_capturedBlocks;
    const DWORD now = GetTickCount();
    // The mark keeps the running total, not the blocks of that second, and moves only when a block
    // arrives.
    if (now - m_secondTick >= 1000) {
        m_blocksAtLastSecond = m_capturedBlocks;
        m_secondTick = now;
    }
}
