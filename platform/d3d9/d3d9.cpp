// Direct3D 9Ex and DXVA2 in software. Surfaces are heap memory with padded
// rows; the DXVA2 services make the same surfaces for video formats.
#include "d3d9/dxva2api.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <libyuv.h>

#include "sim/control.h"

namespace {

// Lets the stand-in recognise its own surfaces.
constexpr GUID IID_SoftwareSurface = {0x6f2a1cff, 0x5b0e, 0x4a53, {0x9d, 0x10, 0x3e, 0x21, 0x70, 0x01, 0xd3, 0x09}};

bool KnownFormat(D3DFORMAT f) {
    switch (f) {
    case D3DFMT_R8G8B8:
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10:
    case D3DFMT_P8:
    case D3DFMT_NV12:
    case D3DFMT_YV12:
    case D3DFMT_YUY2: return true;
    default: return false;
    }
}

UINT BytesPerPixel(D3DFORMAT f) {
    switch (f) {
    case D3DFMT_R8G8B8: return 3;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10: return 4;
    case D3DFMT_YUY2: return 2;
    default: return 1;  // the luma plane of NV12 and YV12, and P8
    }
}

class Device;

class Surface final : public ComObject<IDirect3DSurface9> {
public:
    Surface(IDirect3DDevice9* device, UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage)
        : device_(device), width_(width), height_(height), format_(format), pool_(pool), usage_(usage) {
        pitch_ = (width * BytesPerPixel(format) + 63) & ~63u;
        size_t rows = height;
        if (format == D3DFMT_NV12 || format == D3DFMT_YV12) rows += (height + 1) / 2;
        bits_.reset(new uint8_t[size_t(pitch_) * rows]());
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_SoftwareSurface) {
            *object = this;  // not counted: internal use only
            return S_OK;
        }
        if (riid == IID_IUnknown || riid == IID_IDirect3DSurface9) {
            AddRef();
            *object = static_cast<IDirect3DSurface9*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9** device) override {
        if (!device) return D3DERR_INVALIDCALL;
        if (vuv::sim::Fault("d3d9.GetDevice")) {
            *device = nullptr;
            return D3DERR_INVALIDCALL;
        }
        device_.p->AddRef();
        *device = device_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) override {
        if (!desc) return D3DERR_INVALIDCALL;
        *desc = D3DSURFACE_DESC {format_, D3DRTYPE_SURFACE, usage_, pool_, 0, 0, width_, height_};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!locked || locked_ || vuv::sim::Fault("d3d9.LockRect")) return D3DERR_INVALIDCALL;
        size_t offset = 0;
        if (rect) {
            if (rect->left < 0 || rect->top < 0 || rect->right > LONG(width_) || rect->bottom > LONG(height_) ||
                rect->left >= rect->right || rect->top >= rect->bottom)
                return D3DERR_INVALIDCALL;
            offset = size_t(rect->top) * pitch_ + size_t(rect->left) * BytesPerPixel(format_);
        }
        locked_ = true;
        locked->Pitch = INT(pitch_);
        locked->pBits = bits_.get() + offset;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockRect() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!locked_) return D3DERR_INVALIDCALL;
        locked_ = false;
        return S_OK;
    }

    bool Locked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return locked_;
    }
    IDirect3DDevice9* Owner() const { return device_; }
    UINT Width() const { return width_; }
    UINT Height() const { return height_; }
    D3DFORMAT Format() const { return format_; }
    int Pitch() const { return int(pitch_); }
    uint8_t* Plane(int n) {
        uint8_t* p = bits_.get();
        if (n >= 1) p += size_t(pitch_) * height_;                       // NV12 UV, YV12 V
        if (n >= 2) p += size_t(pitch_ / 2) * ((height_ + 1) / 2);       // YV12 U
        return p;
    }

private:
    CComPtr<IDirect3DDevice9> device_;
    UINT width_, height_;
    D3DFORMAT format_;
    D3DPOOL pool_;
    DWORD usage_;
    UINT pitch_;
    std::unique_ptr<uint8_t[]> bits_;
    std::mutex mutex_;
    bool locked_ = false;
};

Surface* AsSoftwareSurface(IDirect3DSurface9* s) {
    void* p = nullptr;
    if (!s || FAILED(s->QueryInterface(IID_SoftwareSurface, &p))) return nullptr;
    return static_cast<Surface*>(p);
}

RECT WholeOr(const RECT* r, Surface* s) {
    return r ? *r : RECT {0, 0, LONG(s->Width()), LONG(s->Height())};
}

bool Inside(const RECT& r, Surface* s) {
    return r.left >= 0 && r.top >= 0 && r.right <= LONG(s->Width()) && r.bottom <= LONG(s->Height()) &&
           r.left < r.right && r.top < r.bottom;
}

HRESULT Stretch(Surface* src, const RECT& sr, Surface* dst, const RECT& dr, D3DTEXTUREFILTERTYPE filter) {
    int sw = sr.right - sr.left, sh = sr.bottom - sr.top, dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    auto mode = filter == D3DTEXF_NONE || filter == D3DTEXF_POINT ? libyuv::kFilterNone : libyuv::kFilterBilinear;
    if (filter == D3DTEXF_NONE && (sw != dw || sh != dh)) mode = libyuv::kFilterBilinear;
    int sp = src->Pitch(), dp = dst->Pitch();
    switch (src->Format()) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A2R10G10B10: {
        if (dst->Format() != D3DFMT_A8R8G8B8 && dst->Format() != D3DFMT_X8R8G8B8 && dst->Format() != src->Format())
            return D3DERR_INVALIDCALL;
        if (src->Format() == D3DFMT_A2R10G10B10 && (sw != dw || sh != dh)) return D3DERR_INVALIDCALL;
        const uint8_t* s = src->Plane(0) + size_t(sr.top) * sp + size_t(sr.left) * 4;
        uint8_t* d = dst->Plane(0) + size_t(dr.top) * dp + size_t(dr.left) * 4;
        return libyuv::ARGBScale(s, sp, sw, sh, d, dp, dw, dh, mode) == 0 ? S_OK : D3DERR_INVALIDCALL;
    }
    case D3DFMT_NV12: {
        if (dst->Format() != D3DFMT_NV12 || (sr.left | sr.top | dr.left | dr.top) & 1) return D3DERR_INVALIDCALL;
        const uint8_t* sy = src->Plane(0) + size_t(sr.top) * sp + sr.left;
        const uint8_t* suv = src->Plane(1) + size_t(sr.top / 2) * sp + sr.left;
        uint8_t* dy = dst->Plane(0) + size_t(dr.top) * dp + dr.left;
        uint8_t* duv = dst->Plane(1) + size_t(dr.top / 2) * dp + dr.left;
        return libyuv::NV12Scale(sy, sp, suv, sp, sw, sh, dy, dp, duv, dp, dw, dh, mode) == 0 ? S_OK
                                                                                               : D3DERR_INVALIDCALL;
    }
    case D3DFMT_YV12: {
        if (dst->Format() != D3DFMT_YV12 || (sr.left | sr.top | dr.left | dr.top) & 1) return D3DERR_INVALIDCALL;
        size_t sc = size_t(sr.top / 2) * (sp / 2) + sr.left / 2, dc = size_t(dr.top / 2) * (dp / 2) + dr.left / 2;
        return libyuv::I420Scale(src->Plane(0) + size_t(sr.top) * sp + sr.left, sp, src->Plane(2) + sc, sp / 2,
                                 src->Plane(1) + sc, sp / 2, sw, sh, dst->Plane(0) + size_t(dr.top) * dp + dr.left,
                                 dp, dst->Plane(2) + dc, dp / 2, dst->Plane(1) + dc, dp / 2, dw, dh, mode) == 0
                   ? S_OK
                   : D3DERR_INVALIDCALL;
    }
    default: {
        // Packed formats without a scaler: same-size copies only.
        if (dst->Format() != src->Format() || sw != dw || sh != dh) return D3DERR_INVALIDCALL;
        UINT bpp = BytesPerPixel(src->Format());
        if (src->Format() == D3DFMT_YUY2 && ((sr.left | dr.left) & 1)) return D3DERR_INVALIDCALL;
        for (int y = 0; y < sh; ++y)
            std::memmove(dst->Plane(0) + size_t(dr.top + y) * dp + size_t(dr.left) * bpp,
                         src->Plane(0) + size_t(sr.top + y) * sp + size_t(sr.left) * bpp, size_t(sw) * bpp);
        return S_OK;
    }
    }
}

class Device final : public ComObject<IDirect3DDevice9Ex> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDirect3DDevice9 || riid == IID_IDirect3DDevice9Ex) {
            AddRef();
            *object = static_cast<IDirect3DDevice9Ex*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                          IDirect3DSurface9** surface, HANDLE* shared) override {
        if (!surface || shared || !width || !height || !KnownFormat(format)) return D3DERR_INVALIDCALL;
        *surface = nullptr;
        if (vuv::sim::Fault("d3d9.CreateOffscreenPlainSurface")) return D3DERR_OUTOFVIDEOMEMORY;
        *surface = new Surface(this, width, height, format, pool, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* dest,
                                          const RECT* destRect, D3DTEXTUREFILTERTYPE filter) override {
        Surface* src = AsSoftwareSurface(source);
        Surface* dst = AsSoftwareSurface(dest);
        if (!src || !dst || src == dst || src->Owner() != this || dst->Owner() != this) return D3DERR_INVALIDCALL;
        if (vuv::sim::Fault("d3d9.StretchRect")) return D3DERR_INVALIDCALL;
        if (src->Locked() || dst->Locked()) return D3DERR_INVALIDCALL;
        RECT sr = WholeOr(sourceRect, src), dr = WholeOr(destRect, dst);
        if (!Inside(sr, src) || !Inside(dr, dst)) return D3DERR_INVALIDCALL;
        return Stretch(src, sr, dst, dr, filter);
    }
};

class Direct3D final : public ComObject<IDirect3D9Ex> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDirect3D9Ex) {
            AddRef();
            *object = static_cast<IDirect3D9Ex*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    UINT STDMETHODCALLTYPE GetAdapterCount() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateDeviceEx(UINT adapter, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS* pp,
                                             D3DDISPLAYMODEEX*, IDirect3DDevice9Ex** device) override {
        if (!device || !pp || adapter != D3DADAPTER_DEFAULT) return D3DERR_INVALIDCALL;
        *device = nullptr;
        if (vuv::sim::Fault("d3d9.CreateDeviceEx")) return D3DERR_NOTAVAILABLE;
        *device = new Device;
        return S_OK;
    }
};

class VideoService final : public ComObject<IDirectXVideoDecoderService, IDirectXVideoProcessorService> {
public:
    VideoService(IDirect3DDevice9* device, DWORD dxvaType) : device_(device), dxvaType_(dxvaType) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDirectXVideoAccelerationService)
            *object = dxvaType_ == DXVA2_VideoDecoderRenderTarget
                          ? static_cast<void*>(static_cast<IDirectXVideoDecoderService*>(this))
                          : static_cast<void*>(static_cast<IDirectXVideoProcessorService*>(this));
        else if (riid == IID_IDirectXVideoDecoderService && dxvaType_ == DXVA2_VideoDecoderRenderTarget)
            *object = static_cast<IDirectXVideoDecoderService*>(this);
        else if (riid == IID_IDirectXVideoProcessorService && dxvaType_ == DXVA2_VideoProcessorRenderTarget)
            *object = static_cast<IDirectXVideoProcessorService*>(this);
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // One implementation serves both service interfaces.
    HRESULT STDMETHODCALLTYPE CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                            DWORD usage, DWORD dxvaType, IDirect3DSurface9** surfaces,
                                            HANDLE* shared) override {
        if (!surfaces || shared || !width || !height || !KnownFormat(format) ||
            dxvaType > DXVA2_VideoSoftwareRenderTarget)
            return E_INVALIDARG;
        if (vuv::sim::Fault("dxva2.CreateSurface")) return E_OUTOFMEMORY;
        for (UINT i = 0; i <= backBuffers; ++i) surfaces[i] = new Surface(device_, width, height, format, pool, usage);
        return S_OK;
    }

private:
    CComPtr<IDirect3DDevice9> device_;
    DWORD dxvaType_;
};

class DeviceManager final : public ComObject<IDirect3DDeviceManager9> {
public:
    explicit DeviceManager(UINT token) : token_(token) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDirect3DDeviceManager9) {
            AddRef();
            *object = static_cast<IDirect3DDeviceManager9*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* device, UINT token) override {
        if (!device || token != token_) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        device_ = device;
        handles_.clear();  // handles opened on the old device are stale
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* handle) override {
        if (!handle) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!device_) return DXVA2_E_NOT_INITIALIZED;
        if (vuv::sim::Fault("dxva2.OpenDeviceHandle")) return E_FAIL;
        *handle = reinterpret_cast<HANDLE>(++lastHandle_);
        handles_.insert(*handle);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE handle) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.erase(handle) ? S_OK : E_HANDLE;
    }
    HRESULT STDMETHODCALLTYPE TestDevice(HANDLE handle) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.count(handle) ? S_OK : DXVA2_E_NEW_VIDEO_DEVICE;
    }
    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE handle, IDirect3DDevice9** device, BOOL) override {
        if (!device) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handles_.count(handle)) return DXVA2_E_NEW_VIDEO_DEVICE;
        device_.p->AddRef();
        *device = device_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE handle, BOOL) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.count(handle) ? S_OK : E_HANDLE;
    }
    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE handle, REFIID riid, void** service) override {
        if (!service) return E_POINTER;
        *service = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handles_.count(handle)) return DXVA2_E_NEW_VIDEO_DEVICE;
        if (vuv::sim::Fault("dxva2.GetVideoService")) return E_FAIL;
        DWORD type;
        if (riid == IID_IDirectXVideoDecoderService)
            type = DXVA2_VideoDecoderRenderTarget;
        else if (riid == IID_IDirectXVideoProcessorService)
            type = DXVA2_VideoProcessorRenderTarget;
        else
            return E_NOINTERFACE;
        auto* s = new VideoService(device_, type);
        HRESULT hr = s->QueryInterface(riid, service);
        s->Release();
        return hr;
    }

private:
    UINT token_;
    std::mutex mutex_;
    CComPtr<IDirect3DDevice9> device_;
    std::set<HANDLE> handles_;
    uintptr_t lastHandle_ = 0;
};

}  // namespace

extern "C" HRESULT WINAPI Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** d3d) {
    if (!d3d) return E_POINTER;
    *d3d = nullptr;
    if (sdkVersion != D3D_SDK_VERSION || vuv::sim::Fault("d3d9.Direct3DCreate9Ex")) return D3DERR_NOTAVAILABLE;
    *d3d = new Direct3D;
    return S_OK;
}

extern "C" HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
    if (!resetToken || !manager) return E_POINTER;
    static std::atomic<UINT> tokens {0x5A5A0000u};
    *resetToken = ++tokens;
    *manager = new DeviceManager(*resetToken);
    return S_OK;
}
