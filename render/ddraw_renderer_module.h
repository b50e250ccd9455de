// The exported form of the DirectDraw window renderer: one renderer, the
// DirectDraw library loaded for it, every call serialised under one lock, and
// frames taken both by direct calls and as a sink.
#pragma once

#include "VuvRender.h"
#include "core/voip_crit_sec.h"
#include "render/ddraw_renderer.h"

class CDDrawRendererModule final : public IDDrawRendererModule, public IVoIPSink {
public:
    CDDrawRendererModule() = default;
    ~CDDrawRendererModule() override;

    void Destroy() override;
    BOOL SetPosition(const RECT* source, const RECT* destination) override;
    BOOL RepaintRect(const RECT* part) override;
    BOOL BeginBatchDraw() override;
    BOOL BatchDrawRect(const BYTE* data, int stride, int width, int height, int x, int y, BOOL topDown) override;
    BOOL EndBatchDraw(BOOL present) override;
    IVoIPSink* GetSink() override { return this; }
    BOOL Reset(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height, int allowOverlay,
               int waitForScanLine) override;

    BOOL Open(const GUID* device, HWND window, _QV_COLOR_FORMAT format, int width, int height, int allowOverlay,
              int waitForScanLine);
    BOOL BatchDrawRectEx(const BYTE* data, int stride, int sourceWidth, int sourceHeight, int x, int y, int width,
                         int height, BOOL topDown);
    BOOL DrawImage(const BYTE* data, int stride, BOOL topDown);
    BOOL ClearImage();

    void OnData(const void* data, UINT bytes, const void* info, UINT infoBytes) override;

    // For tests: the renderer behind the module.
    CDDrawRenderer& Renderer() { return m_renderer; }

private:
    CDDrawRenderer m_renderer;
    CVoIPCritSec m_lock;
};
