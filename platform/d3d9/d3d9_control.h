// Control interface of the Direct3D 9Ex stand-in: a lost device, calls made
// to fail with a chosen result, the formats and row alignment the "driver"
// offers, call counters, live-object counters that catch leaks, and the
// presents each window received. What a present showed is read back with
// vuv::user::ReadWindowPixels.
//
// What the software device draws: Clear of the render target and the D16
// depth buffer; screen-aligned rectangles of pre-transformed vertices
// (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1, two triangles of a triangle
// list per rectangle, one diffuse colour and one depth per rectangle, texture
// coordinates linear across it) with point or bilinear sampling, clamped,
// wrapped or mirrored addressing, texel alpha times diffuse alpha, blending
// off or SRCALPHA/INVSRCALPHA, and the depth test; D3D9's sampling positions
// are kept (pixel centres at whole coordinates, texel centres at
// (i + 0.5) / size). Without a texture a rectangle shows its diffuse colour.
// A white diffuse colour is the only one that can modulate a texture. Other
// geometry or states fail with D3DERR_INVALIDCALL, never silently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "d3d9/d3d9.h"

namespace vuv::d3d9 {

// Back to the defaults: no lost device, no armed failure, every format
// offered, rows aligned to 64 bytes, hardware transform and lighting, counters
// and present counts zero. Live objects are left alone.
void ResetDirect3D();

// What TestCooperativeLevel answers on every device (S_OK by default,
// D3DERR_DEVICELOST for a lost device). While it is not S_OK, presents show
// nothing and fail with the same result.
void SetDeviceState(HRESULT result);

// The next `times` calls (-1: every call until cleared) of an entry point fail
// with `result`. Entry points: "Direct3DCreate9Ex", "GetDeviceCaps",
// "CreateDeviceEx", "ResetEx", "CreateTexture", "CreateVertexBuffer",
// "CreateAdditionalSwapChain", "CreateOffscreenPlainSurface", "GetBackBuffer"
// (device and swap chains), "SetRenderTarget", "Clear", "DrawPrimitive",
// "LockRect" (surfaces), "Texture.LockRect", "VertexBuffer.Lock",
// "StretchRect", "Present" (device and swap chains),
// "DXVA2CreateDirect3DDeviceManager9", "ResetDevice".
// The named fault points of vuv::sim ("d3d9.<entry point>", "dxva2.<...>")
// make the same calls fail with a fixed result.
void ArmFailure(const std::string& entryPoint, HRESULT result, int times = 1);
void ClearFailures();

// Formats CreateTexture and CreateOffscreenPlainSurface accept (all known
// formats by default).
void SetFormatSupported(D3DFORMAT format, bool supported);
// Row alignment of surfaces and textures in bytes (a power of two, at least 1).
void SetPitchAlignment(UINT bytes);
// Whether GetDeviceCaps reports D3DDEVCAPS_HWTRANSFORMANDLIGHT (default yes).
void SetHardwareTransformAndLight(bool present);

// Calls of an entry point (the names above) since the last reset, failed ones
// included.
int CallCount(const std::string& entryPoint);

// Objects alive now. Back buffers and depth buffers belong to their device or
// swap chain and are not counted apart.
struct LiveCounts {
    int direct3d = 0;
    int devices = 0;
    int swapChains = 0;
    int surfaces = 0;  // offscreen plain surfaces and DXVA2 surfaces
    int textures = 0;
    int vertexBuffers = 0;
    int managers = 0;  // DXVA2 device managers and their video services
    int Total() const { return direct3d + devices + swapChains + surfaces + textures + vertexBuffers + managers; }
};
LiveCounts Live();

// Presents that reached a window (NULL counts presents of devices and swap
// chains without a window, which show nothing).
uint64_t PresentCount(HWND window);
// Waits (real time) until the window has received `count` presents in all.
bool WaitForPresents(HWND window, uint64_t count, uint32_t timeoutMs = 10000);

// How each device was created, oldest first, since the last reset.
struct DeviceRecord {
    HWND focusWindow;
    DWORD behaviorFlags;
    D3DPRESENT_PARAMETERS parameters;
};
std::vector<DeviceRecord> CreatedDevices();

}  // namespace vuv::d3d9
