// DXVA2 in software: the Direct3D 9 device manager with its device handles,
// and the video services that make plain surfaces on the managed device.
#include <mutex>
#include <set>

#include "d3d9/d3d9_internal.h"
#include "sim/control.h"

namespace vuv::d3d9 {
namespace {

// Hands a Direct3D 9 device to its users through numbered handles, so that replacing the device
// can invalidate what they hold. The entry point at the end creates a DeviceManager with its own
// token; ResetDevice must be called with that token before OpenDeviceHandle can succeed. An open
// handle leads to the device through LockDevice, or to a VideoService through GetVideoService,
// whose CreateSurface makes surfaces on the device. The manager's mutex_ guards the device and the
// handle set, while surface creation takes the device's own mutex.
class VideoService final : public Object<IDirectXVideoDecoderService, IDirectXVideoProcessorService> {
public:
    VideoService(IDirect3DDevice9* device, DWORD dxvaType) : Object(nullptr), device_(device), dxvaType_(dxvaType) {
        CountLive(Counted::Manager, 1);
    }
    ~VideoService() override { CountLive(Counted::Manager, -1); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Both service interfaces derive separately from the acceleration service, so a cast
        // straight to that base would be ambiguous. Going through the interface that matches
        // dxvaType_ picks one base and gives the same pointer for each such query.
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
        Device* device = AsDevice(device_);
        if (!device || !surfaces || shared || !width || !height || width > kMaxSize || height > kMaxSize ||
            !SurfaceFormat(format) || dxvaType > DXVA2_VideoSoftwareRenderTarget)
            return E_INVALIDARG;
        if (vuv::sim::Fault("dxva2.CreateSurface")) return E_OUTOFMEMORY;
        std::lock_guard<std::recursive_mutex> lock(device->Mutex());
        // The bound is inclusive: backBuffers 0 makes one surface and 2 makes three, so the
        // caller's array needs backBuffers + 1 slots.
        for (UINT i = 0; i <= backBuffers; ++i)
            surfaces[i] = new Surface(device, nullptr, format, width, height, pool, usage, true);
        return S_OK;
    }

private:
    // Holds its own reference, so a service keeps making surfaces on its device even after the
    // manager is reset to another one.
    CComPtr<IDirect3DDevice9> device_;
    DWORD dxvaType_;
};

class DeviceManager final : public Object<IDirect3DDeviceManager9> {
public:
    explicit DeviceManager(UINT token) : Object(nullptr), token_(token) { CountLive(Counted::Manager, 1); }
    ~DeviceManager() override { CountLive(Counted::Manager, -1); }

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
        // An injected failure returns before anything changes, leaving the former device and its
        // handles in use.
        if (HRESULT hr = Injected("ResetDevice", E_FAIL, "dxva2."); FAILED(hr)) return hr;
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
        // The caller receives its own reference and must release it; a ResetDevice in between does
        // not take the device away from it.
        device_.p->AddRef();
        *device = device_;
        return S_OK;
    }
    // A handle dropped by ResetDevice between lock and unlock yields E_HANDLE here, where
    // LockDevice would report DXVA2_E_NEW_VIDEO_DEVICE.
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
        // The identifier must name one of the two concrete services. IUnknown and the acceleration
        // base, which VideoService itself would answer, do not say which type to build.
        DWORD type;
        if (riid == IID_IDirectXVideoDecoderService)
            type = DXVA2_VideoDecoderRenderTarget;
        else if (riid == IID_IDirectXVideoProcessorService)
            type = DXVA2_VideoProcessorRenderTarget;
        else
            return E_NOINTERFACE;
        auto* s = new VideoService(device_, type);
        HRESULT hr = s->QueryInterface(riid, service);
        // The query took the caller's reference, so the one from creation is dropped; had the
        // query failed, this would destroy the service.
        s->Release();
        return hr;
    }

private:
    UINT token_;
    std::mutex mutex_;
    CComPtr<IDirect3DDevice9> device_;
    std::set<HANDLE> handles_;
    // Incremented before use, so the first handle is 1, not null. ResetDevice does not restart it,
    // which keeps a stale handle from matching a newer one.
    uintptr_t lastHandle_ = 0;
};

}  // namespace
}  // namespace vuv::d3d9

extern "C" HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
    if (!resetToken || !manager) return E_POINTER;
    *manager = nullptr;
    if (HRESULT hr = vuv::d3d9::Injected("DXVA2CreateDirect3DDeviceManager9", E_FAIL, "dxva2."); FAILED(hr))
        return hr;
    // Atomic, so managers created at the same time on different threads still get different
    // tokens; the first is 0x5A5A0001.
    static std::atomic<UINT> tokens{0x5A5A0000u};
    *resetToken = ++tokens;
    *manager = new vuv::d3d9::DeviceManager(*resetToken);
    return S_OK;
}
