// Control interface of the DirectDraw stand-in: what the driver offers, the
// display's cooperative state, lost surfaces, and the read-back of a window
// with the shown overlays composed into it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ddraw/ddraw.h"

namespace vuv::ddraw {

struct DriverConfig {
    // Overlay hardware: DDCAPS_OVERLAY, DDCAPS_OVERLAYSTRETCH and DDCKEYCAPS_DESTOVERLAY.
    bool overlay = false;
    bool flipChains = true;  // overlays with a back buffer can be made
    DWORD maxVisibleOverlays = 1;
    DWORD minOverlayStretch = 1;
    DWORD maxOverlayStretch = 100000;
    DWORD alignCaps = 0;  // DDCAPS_ALIGN* bits
    DWORD alignBoundarySrc = 0, alignSizeSrc = 0, alignBoundaryDest = 0, alignSizeDest = 0;
    bool readScanLine = true;
    std::vector<DWORD> fourccs;  // what GetFourCCCodes lists
    // Returns false to refuse a surface of these caps and code (RGB surfaces
    // carry the codes "RG32", "ARGB", "RG24", "RG16" and "RG15").
    std::function<bool(DWORD caps, DWORD fourcc)> accept;
};

// Default driver (no overlays, no FOURCCs), cooperative result cleared.
void ResetDirectDraw();
void SetDriverConfig(const DriverConfig& config);
// Registers "ddraw.dll" in the module table again (after a test removed it).
void RegisterDDrawModule();

// What TestCooperativeLevel answers besides the display-mode check; DD_OK by default.
void SetCooperativeResult(HRESULT result);
// Every surface reports DDERR_SURFACELOST until it is restored.
void LoseSurfaces();

struct SurfaceRequest {
    DWORD flags;
    DWORD caps;
    DWORD fourcc;  // 0 for the primary surface
    bool created;
};
// Every CreateSurface call since the last reset.
std::vector<SurfaceRequest> SurfaceRequests();
int LiveObjects();  // DirectDraw objects, surfaces and clippers

struct OverlayState {
    bool shown;
    RECT source;
    RECT destination;  // relative to the monitor's top-left corner
    DWORD key;
    DWORD fourcc;
};
// The overlays currently shown.
std::vector<OverlayState> ShownOverlays();

// The window's client area as 0x00RRGGBB pixels, rows top first, with every
// shown overlay drawn where the window holds its colour key.
std::vector<uint32_t> ReadWindow(HWND window, int* width = nullptr, int* height = nullptr);

// One pixel of a surface layout as 0x00RRGGBB.
uint32_t DecodePixel(DWORD fourcc, const uint8_t* memory, int pitch, int height, int x, int y);

}  // namespace vuv::ddraw
