// The software Direct3D 9Ex: its objects, shared by the device code, the
// drawing code and the DXVA2 services. Every call of an object runs under
// its device's lock, which is what D3DCREATE_MULTITHREADED asks for.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d3d9/d3d9_control.h"
#include "d3d9/dxva2api.h"

namespace vuv::d3d9 {

// --- Driver configuration and counters ------------------------------------------

// S_OK, or the result a test armed for the entry point (an armed vuv::sim
// fault point "d3d9.<name>" gives `fallback`). Every call is counted.
HRESULT Injected(const char* entryPoint, HRESULT fallback, const char* faultPrefix = "d3d9.");
HRESULT DeviceState();
bool FormatSupported(D3DFORMAT format);
UINT PitchAlignment();
bool HardwareTransformAndLight();
void RecordDevice(const DeviceRecord& record);
void CountPresent(HWND window);

enum class Counted { Direct3D, Device, SwapChain, Surface, Texture, VertexBuffer, Manager };
void CountLive(Counted kind, int delta);

constexpr UINT kMaxSize = 8192;

UINT BytesPerPixel(D3DFORMAT format);
// Formats a plain surface can have.
bool SurfaceFormat(D3DFORMAT format);

// --- Pixel memory -----------------------------------------------------------------

// Rows of one picture in a format; planar formats keep their chroma below.
struct Pixels {
    D3DFORMAT format = D3DFMT_UNKNOWN;
    UINT width = 0, height = 0;
    UINT pitch = 0;
    std::unique_ptr<uint8_t[]> bytes;
    bool locked = false;

    void Allocate(D3DFORMAT f, UINT w, UINT h);
    // Hands out the rows (or a rectangle of them) once; D3DERR_INVALIDCALL
    // while they are out or for a rectangle outside.
    HRESULT Lock(const RECT* rect, D3DLOCKED_RECT* out);
    HRESULT Unlock();
    uint8_t* Row(UINT y) { return bytes.get() + size_t(y) * pitch; }
    // Plane 0: rows; NV12 plane 1: UV; YV12 plane 1: V, plane 2: U.
    uint8_t* Plane(int n);
};

class Device;
class DepthBuffer;

// What a resource holds of its device: while a standalone resource exists, a
// reference and a live count; when any resource goes, the device forgets it.
class DeviceLink {
public:
    DeviceLink(Device* device, const void* owner, Counted kind, bool standalone);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    Device* get() const { return device_; }
    Device* operator->() const { return device_; }
    // GetDevice: a counted reference.
    HRESULT Give(IDirect3DDevice9** out) const;

private:
    Device* device_;
    const void* owner_;
    Counted kind_;
    bool standalone_;
};

// Reference counts of the stand-in's objects. An object owned by a container
// (a back buffer by its device or swap chain) starts with no count and hands
// its first and last reference on to the container.
template <class... Interfaces>
class Object : public Interfaces... {
public:
    ULONG STDMETHODCALLTYPE AddRef() override {
        ULONG n = ++refs_;
        if (container_ && n == 1) container_->AddRef();
        return n;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) {
            if (container_)
                container_->Release();  // may delete this with its container
            else
                delete this;
        }
        return n;
    }
    bool Referenced() const { return refs_.load() > 0; }

protected:
    explicit Object(IUnknown* container) : container_(container), refs_(container ? 0 : 1) {}
    virtual ~Object() = default;

private:
    IUnknown* container_;
    std::atomic<ULONG> refs_;
};

class Surface final : public Object<IDirect3DSurface9> {
public:
    // A plain surface holds a reference on its device; a back buffer or depth
    // buffer belongs to `container`.
    Surface(Device* device, IUnknown* container, D3DFORMAT format, UINT width, UINT height, D3DPOOL pool,
            DWORD usage, bool lockable);
    ~Surface() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) override;
    HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) override;
    HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE UnlockRect() override;

    Device* Owner() const { return device_.get(); }
    bool Locked() const { return pixels_.locked; }
    bool IsRenderTarget() const { return (usage_ & D3DUSAGE_RENDERTARGET) != 0; }
    Pixels& Memory() { return pixels_; }

private:
    DeviceLink device_;
    D3DPOOL pool_;
    DWORD usage_;
    bool lockable_;
    Pixels pixels_;
};

// One of the stand-in's own surfaces, or NULL.
Surface* AsSurface(IDirect3DSurface9* surface);

class Texture final : public Object<IDirect3DTexture9> {
public:
    Texture(Device* device, D3DFORMAT format, UINT width, UINT height, DWORD usage);
    ~Texture() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) override;
    DWORD STDMETHODCALLTYPE GetLevelCount() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override;
    HRESULT STDMETHODCALLTYPE LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE UnlockRect(UINT level) override;

    Device* Owner() const { return device_.get(); }
    bool Locked() const { return pixels_.locked; }
    Pixels& Memory() { return pixels_; }
    // The texels as 32-bit ARGB rows for drawing: premultiplied when `alpha`
    // counts, else the colour alone (an opaque view). Converted again after
    // every unlock.
    struct View {
        const uint32_t* bits;
        int stride;  // bytes
        bool alpha;  // premultiplied alpha; false: the fourth byte is ignored
    };
    View Drawable(bool alpha);

private:
    DeviceLink device_;
    DWORD usage_;
    Pixels pixels_;
    uint64_t version_ = 1;
    uint64_t drawnVersion_ = 0;  // of drawable_
    std::vector<uint32_t> drawable_;
};

class VertexBuffer final : public Object<IDirect3DVertexBuffer9> {
public:
    VertexBuffer(Device* device, UINT bytes, DWORD usage, DWORD fvf);
    ~VertexBuffer() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) override;
    HRESULT STDMETHODCALLTYPE Lock(UINT offset, UINT bytes, void** data, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE Unlock() override;

    Device* Owner() const { return device_.get(); }
    bool Locked() const { return locked_; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    DeviceLink device_;
    std::vector<uint8_t> bytes_;
    bool locked_ = false;
};

// A window and the back buffer shown in it.
class SwapChain final : public Object<IDirect3DSwapChain9> {
public:
    // The device's own swap chain (container = the device) or an additional
    // one (standalone, holding a reference on the device).
    SwapChain(Device* device, bool implicit, const D3DPRESENT_PARAMETERS& parameters, HWND window);
    ~SwapChain() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                                      const RGNDATA* dirtyRegion, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface) override;
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) override;
    HRESULT STDMETHODCALLTYPE GetPresentParameters(D3DPRESENT_PARAMETERS* presentation) override;

    Surface* BackBuffer() const { return backBuffer_; }
    HWND Window() const { return window_; }

private:
    DeviceLink device_;
    D3DPRESENT_PARAMETERS parameters_;
    HWND window_;
    Surface* backBuffer_;
};

class Device final : public Object<IDirect3DDevice9Ex> {
public:
    Device(HWND window, DWORD behaviorFlags);
    ~Device() override;
    // Makes the implicit swap chain and depth buffer; D3DERR_INVALIDCALL for
    // parameters the stand-in does not offer.
    HRESULT Setup(D3DPRESENT_PARAMETERS* parameters);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE TestCooperativeLevel() override;
    HRESULT STDMETHODCALLTYPE CreateAdditionalSwapChain(D3DPRESENT_PARAMETERS* presentation,
                                                        IDirect3DSwapChain9** swapChain) override;
    HRESULT STDMETHODCALLTYPE Present(const RECT* sourceRect, const RECT* destRect, HWND overrideWindow,
                                      const RGNDATA* dirtyRegion) override;
    HRESULT STDMETHODCALLTYPE GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type,
                                            IDirect3DSurface9** surface) override;
    HRESULT STDMETHODCALLTYPE CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format,
                                            D3DPOOL pool, IDirect3DTexture9** texture, HANDLE* shared) override;
    HRESULT STDMETHODCALLTYPE CreateVertexBuffer(UINT bytes, DWORD usage, DWORD fvf, D3DPOOL pool,
                                                 IDirect3DVertexBuffer9** buffer, HANDLE* shared) override;
    HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                                          const RECT* destRect, D3DTEXTUREFILTERTYPE filter) override;
    HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                          IDirect3DSurface9** surface, HANDLE* shared) override;
    HRESULT STDMETHODCALLTYPE SetRenderTarget(DWORD index, IDirect3DSurface9* surface) override;
    HRESULT STDMETHODCALLTYPE GetRenderTarget(DWORD index, IDirect3DSurface9** surface) override;
    HRESULT STDMETHODCALLTYPE BeginScene() override;
    HRESULT STDMETHODCALLTYPE EndScene() override;
    HRESULT STDMETHODCALLTYPE Clear(DWORD count, const RECT* rects, DWORD flags, D3DCOLOR color, float z,
                                    DWORD stencil) override;
    HRESULT STDMETHODCALLTYPE SetViewport(const D3DVIEWPORT9* viewport) override;
    HRESULT STDMETHODCALLTYPE GetViewport(D3DVIEWPORT9* viewport) override;
    HRESULT STDMETHODCALLTYPE SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override;
    HRESULT STDMETHODCALLTYPE GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) override;
    HRESULT STDMETHODCALLTYPE SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) override;
    HRESULT STDMETHODCALLTYPE SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) override;
    HRESULT STDMETHODCALLTYPE SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override;
    HRESULT STDMETHODCALLTYPE DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitiveCount) override;
    HRESULT STDMETHODCALLTYPE SetFVF(DWORD fvf) override;
    HRESULT STDMETHODCALLTYPE SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset,
                                              UINT stride) override;
    HRESULT STDMETHODCALLTYPE ResetEx(D3DPRESENT_PARAMETERS* presentation, D3DDISPLAYMODEEX* fullscreenMode) override;

    std::recursive_mutex& Mutex() { return mutex_; }
    HWND Window() const { return window_; }
    // Drops what is bound to the device when an object goes.
    void Forget(const void* object);
    // Shows a back buffer in a window: the whole of it (or sourceRect)
    // stretched onto the client area (or destRect).
    HRESULT PresentBuffer(Surface* backBuffer, HWND window, const RECT* sourceRect, const RECT* destRect);

private:
    void ResetStates();
    Surface* RenderTarget() const { return renderTarget_ ? renderTarget_ : swapChain_->BackBuffer(); }

    std::recursive_mutex mutex_;
    HWND window_;
    DWORD behaviorFlags_;
    SwapChain* swapChain_ = nullptr;  // owned
    Surface* depth_ = nullptr;        // owned; NULL without an automatic depth buffer
    std::unique_ptr<DepthBuffer> depthBuffer_;  // over depth_
    bool inScene_ = false;

    // Bound objects are not referenced: they unbind themselves when they go.
    Surface* renderTarget_ = nullptr;
    Texture* texture_ = nullptr;
    VertexBuffer* stream_ = nullptr;
    UINT streamOffset_ = 0, streamStride_ = 0;
    DWORD fvf_ = 0;
    D3DVIEWPORT9 viewport_{};
    std::array<DWORD, 256> renderStates_{};
    std::array<DWORD, 8> samplerStates_{};
    std::array<DWORD, 8> stageStates_{};
};

// The stand-in's device behind an interface pointer, or NULL.
Device* AsDevice(IDirect3DDevice9* device);

// --- Drawing (d3d9_draw.cpp) --------------------------------------------------

// Fills part of a 32-bit target or of a D16 depth buffer.
void FillRect(Pixels& target, const RECT& r, D3DCOLOR color);
void FillDepth(Pixels& depth, const RECT& r, uint16_t value);

// The automatic D16 depth buffer. While the buffer is cleared whole and every
// test is passed everywhere (composing back to front), it is kept as its
// clear value and the rectangles written since; its pixels are made only
// when a test needs them.
class DepthBuffer {
public:
    explicit DepthBuffer(Pixels& pixels) : pixels_(pixels) {}
    RECT Extent() const { return RECT{0, 0, LONG(pixels_.width), LONG(pixels_.height)}; }
    void Clear(const RECT& r, uint16_t value);
    // True when z passes the test everywhere in r, as known without pixels.
    bool Passes(DWORD func, uint16_t z, const RECT& r) const;
    // z written everywhere in r.
    void Write(const RECT& r, uint16_t z);
    // The pixels, up to date.
    Pixels& Materialized();

private:
    Pixels& pixels_;
    bool lazy_ = false;
    uint16_t clear_ = 0;
    std::vector<std::pair<RECT, uint16_t>> writes_;
};

// What one rectangle of a draw call needs.
struct Quad {
    float x0, y0, x1, y1;   // screen rectangle (x0 < x1, y0 < y1)
    float u0, v0, u1, v1;   // texture coordinates at (x0, y0) and (x1, y1)
    float z;
    D3DCOLOR diffuse;
};
struct DrawState {
    Texture* texture;       // NULL: the diffuse colour
    bool textureAlpha;      // texel alpha counts
    bool diffuseAlpha;      // diffuse alpha counts
    bool bilinear;
    DWORD addressU, addressV;
    bool blend;             // SRCALPHA / INVSRCALPHA; else the source replaces the target
    bool depthTest, depthWrite;
    DWORD depthFunc;
    RECT viewport;
};
void DrawQuad(Pixels& target, DepthBuffer* depth, const Quad& quad, const DrawState& state);

// Copies between surfaces (scaling, and converting R8G8B8, YUY2 and UYVY into
// 32-bit targets); D3DERR_INVALIDCALL for a pair the stand-in cannot copy.
HRESULT Stretch(Pixels& src, const RECT& sr, Pixels& dst, const RECT& dr, D3DTEXTUREFILTERTYPE filter);

// Point-stretches `sr` of a 32-bit picture onto `dr` of a window's client buffer.
void ShowInWindow(Pixels& picture, const RECT& sr, HWND window, const RECT* dr);

}  // namespace vuv::d3d9
