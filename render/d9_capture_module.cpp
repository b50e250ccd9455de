/*
 * Keeps a front texture to be shown and a back texture to be written, with m_backFree telling
 * whose turn it is. Upload and UpdateImage write the back only while the flag is 1, set it to 0
 * and try an exchange; SwapBuffers exchanges the two under m_lock and sets it to 1 again. A
 * picture that could not be exchanged waits, and no newer one overwrites it.
 */
#include "render/d9_capture_module.h"

#include <vector>

CD9CaptureModule::~CD9CaptureModule() { CD9CaptureModule::Close(); }

int CD9CaptureModule::OpenDevice(const WCHAR* path, _QV_COLOR_FORMAT format, UINT frameDuration) {
    return m_capture.OpenDevice(path, m_width, m_height, format, frameDuration);
}

void CD9CaptureModule::FillBoth() {
    const std::vector<BYTE> grey(size_t(m_rowBytes) * m_height, 0x1E);
    UpdateImage(grey.data(), int(m_rowBytes), TRUE);
    // The first call fills the back and exchanges it to the front, so this one reaches the other
    // texture. Had the exchange not come about, it would only try that again.
    UpdateImage(grey.data(), int(m_rowBytes), TRUE);
}

void CD9CaptureModule::Close() {
    if (m_capture.IsStarted()) m_capture.Stop();
    m_capture.Close();
    CD9TextureModule::Close();
}

void CD9CaptureModule::Upload() {
    if (m_backFree.load(std::memory_order_acquire)) {
        int pitch = 0;
        BYTE* bits = LockBack(&pitch);
        if (!bits) return;  // the previous front stays shown
        const bool copied = m_capture.CopyLatestFrame(
            [&](const BYTE* data, int stride, BOOL topDown) { CopyRows(bits, pitch, data, stride, topDown); });
        m_back->UnlockRect(0);
        // Without a new frame the back stays free: nothing half-made is shown.
        if (!copied) return;
        // Set after the unlock: from here on SwapBuffers may make this texture the front.
        m_backFree.store(0, std::memory_order_release);
    }
    TrySwap();
}

BOOL CD9CaptureModule::UpdateImage(const BYTE* data, int stride, BOOL topDown) {
    if (m_backFree.load(std::memory_order_acquire)) {
        int pitch = 0;
        BYTE* bits = LockBack(&pitch);
        if (!bits) return FALSE;
        CopyRows(bits, pitch, data, stride, topDown);
        const BOOL unlocked = SUCCEEDED(m_back->UnlockRect(0));
        m_backFree.store(0, std::memory_order_release);
        TrySwap();
        return unlocked;
    }
    TrySwap();
    return TRUE;
}

void CD9CaptureModule::SwapBuffers() {
    CVoIPAutoLock lock(&m_lock);
    if (m_backFree.load(std::memory_order_acquire)) return;
    std::swap(m_front, m_back);
    m_backFree.store(1, std::memory_order_release);
}

void CD9CaptureModule::TrySwap() {
    if (!m_lock.TryLock()) return;  // a renderer draws: the next exchange shows it
    // SwapBuffers takes m_lock once more on this thread, so the lock has to be re-entrant.
    SwapBuffers();
    m_lock.Unlock();
}
