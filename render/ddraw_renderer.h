// Shows video frames in a window through DirectDraw 7: each frame is converted
// into the pixel format of a DirectDraw surface, which is shown either as a
// colour-keyed hardware overlay or as an off-screen surface copied to the
// primary surface through a clipper bound to the window.
#pragma once

#include <cstdint>

#include "ddraw/ddraw.h"
#include "imaging/color_space_converter.h"
#include "user/winuser.h"
#include "win/windows.h"

class CDDrawRenderer {
public:
    CDDrawRenderer();
    virtual ~CDDrawRenderer();
    CDDrawRenderer(const CDDrawRenderer&) = delete;
    CDDrawRenderer& operator=(const CDDrawRenderer&) = delete;

    // Called after the surfaces were restored or re-created, before the
    // placement is computed again.
    virtual void OnReset() {}
    // A hook for GDI drawing over the picture.
    virtual void OnDraw(HDC, int, int) {}

    BOOL Open(const GUID* device, HWND window, uint32_t sourceFourcc, int width, int height, BOOL allowOverlay);
    // Releases every DirectDraw object; the library stays loaded.
    void Release();

    BOOL SetPosition(const RECT* source, const RECT* destination);
    BOOL DrawImage(const BYTE* data, int stride, int sourceWidth, int sourceHeight, int width, int height,
                   BOOL topDown);
    BOOL ClearImage();

    BOOL LockTarget(DDSURFACEDESC2* desc);
    void UnlockTarget();
    BOOL BatchDrawRect(const BYTE* data, int stride, int sourceWidth, int sourceHeight, int x, int y, int width,
                       int height, BOOL topDown);
    BOOL EndBatchDraw(BOOL present);

    BOOL CheckRestore();
    BOOL Present(const RECT* part);

    BOOL GetMonitorGUID(HWND window, GUID* out, LPDIRECTDRAWENUMERATEEXA enumerate);

    // What the owning module reaches.
    HMODULE& Library() { return m_library; }
    void SetWaitForScanLine(BOOL wait) { m_waitForScanLine = wait ? 1 : 0; }
    bool BatchOpen() const { return m_batch.lpSurface != nullptr; }
    DDSURFACEDESC2& Batch() { return m_batch; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    uint32_t OutputFourcc() const { return m_outputFourcc; }
    bool IsOverlay() const { return m_overlay != 0; }
    DWORD ColorKey() const { return m_colorKey; }
    const RECT& EffectiveSource() const { return m_effectiveSource; }
    const RECT& EffectiveDestination() const { return m_effectiveDestination; }

private:
    BOOL CreateSurfaces();
    BOOL ReadCaps();
    uint32_t GetPrimaryFourcc();
    BOOL TryOutputFourcc(uint32_t fourcc, int width, int height, bool overlayPossible);
    BOOL CreateOverlaySurface(uint32_t fourcc, int width, int height, bool withBackBuffer);
    BOOL CreateOffscreenSurface(uint32_t fourcc, int width, int height, bool systemMemory);
    void FillBlack(BYTE* memory, int pitch);
    void FillSurfaceBlack(IDirectDrawSurface7* surface);
    BOOL UpdatePlacement();
    // A picture of the source format, width x height at this stride.
    bool IsWholePicture(int stride, int width, int height) const;
    void WaitForScanLine();
    BOOL Show();
    static BOOL WINAPI MonitorEnumCallback(GUID* guid, LPSTR description, LPSTR name, LPVOID context,
                                           HMONITOR monitor);

    HMODULE m_library = nullptr;
    GUID m_device{};
    HWND m_window = nullptr;
    uint32_t m_sourceFourcc = FOURCC_UNKN;
    int m_width = 0;
    int m_height = 0;
    uint32_t m_allowOverlay = 0;
    uint32_t m_canReadScanLine = 0;
    IDirectDraw7* m_directDraw = nullptr;
    DDCAPS m_caps{};
    uint32_t m_fourccCount = 0;
    DWORD* m_fourccs = nullptr;
    CColorSpaceConverter m_converter;
    uint32_t m_outputFourcc = FOURCC_UNKN;
    uint32_t m_restoreNeeded = 0;
    IDirectDrawSurface7* m_primary = nullptr;
    IDirectDrawClipper* m_clipper = nullptr;
    IDirectDrawSurface7* m_target = nullptr;
    IDirectDrawSurface7* m_backBuffer = nullptr;
    uint32_t m_overlay = 0;
    RECT m_source{};
    RECT m_destination{};
    RECT m_effectiveSource{};
    RECT m_effectiveDestination{};
    POINT m_destinationOrigin{};  // the destination's top-left corner relative to the monitor
    DWORD m_colorKey = 0;
    DDSURFACEDESC2 m_batch{};
    uint32_t m_waitForScanLine = 1;
    int m_monitorWidth = 0;
    int m_monitorHeight = 0;
    HMONITOR m_searchMonitor = nullptr;
    GUID m_foundGuid{};
};
