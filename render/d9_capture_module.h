// A capture texture: a DirectShow capture device that runs without pacing and
// leaves its frames in its sample buffer, from which the core's upload thread
// copies the next one into the back texture; the renderers show it after the
// exchange.
#pragma once

#include <atomic>

#include "capture/dshow_capture.h"
#include "render/d9_texture_module.h"

// The capture graph of a capture texture (the graph keeps the device path
// and the format).
class CD9DShowModule : public CDShowCapture {
public:
    // Opens the device and sets the format.
    int OpenDevice(const WCHAR* path, UINT width, UINT height, _QV_COLOR_FORMAT format, UINT frameDuration) {
        const _VIDEO_FORMAT f{width, height, DWORD(format), frameDuration};
        return Open(path) && SetFormat(&f) ? 1 : 0;
    }
    // Copies the next sample from the sample buffer (or the last one again)
    // into rows of `pitch` bytes, top row first, through `copy`; false when
    // there is none or it is shorter than a frame.
    template <class Copy>
    bool CopyLatestFrame(const Copy& copy) {
        IMediaSample* sample = m_pacedQueue.Pop();
        if (!sample) return false;
        BYTE* data = nullptr;
        const LONG bytes = sample->GetActualDataLength();
        const bool whole = SUCCEEDED(sample->GetPointer(&data)) && data && bytes > 0 && IsWholeFrame(UINT(bytes));
        if (whole) copy(data, int(m_stride), m_topDown ? TRUE : FALSE);
        sample->Release();
        return whole;
    }
};

class CD9CaptureModule : public CD9TextureModule {
public:
    using CD9TextureModule::CD9TextureModule;
    ~CD9CaptureModule() override;

    // Opens the capture device with the texture's size and format.
    int OpenDevice(const WCHAR* path, _QV_COLOR_FORMAT format, UINT frameDuration);
    // Both textures filled with bytes of 30.
    void FillBoth();

    void Close() override;
    void Upload() override;
    BOOL UpdateImage(const BYTE* data, int stride, BOOL topDown) override;
    void SwapBuffers() override;
    BOOL Start() override { return m_capture.Start(FALSE); }
    void Stop() override { m_capture.Stop(); }

    CD9DShowModule& Capture() { return m_capture; }

private:
    // Exchanges front and back when no renderer is drawing.
    void TrySwap();

    // 1: the back texture may be written; 0: it holds a picture not shown yet.
    std::atomic<DWORD> m_backFree{1};
    CD9DShowModule m_capture;
};
