/*
 * Allocates video frames as Direct3D 9 surfaces through the DXVA2 decoder or processor service and
 * locks them for CPU access. Init stores the device manager and usage flags that OpenService and
 * CreateResponse read later, so it has to come first. A service is opened when the first request
 * needs it and then kept. The memory identifier of a frame is the surface pointer itself, so
 * mapping, unmapping and releasing need no lookup table. Every created surface carries one
 * reference, which DestroyResponse gives back.
 */
#include "encode/common/d3d_frame_allocator.h"

#include <cstdio>
#include <new>

namespace {

constexpr mfxU16 kFromAny =
    MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_FROM_VPPOUT;

// D3DFMT_UNKNOWN doubles as the mark for a FOURCC with no surface format, which CreateResponse
// reports as unsupported. A format added here also needs a case in MapFrame, or its surfaces could
// be created but not locked.
D3DFORMAT D3DFormatOf(mfxU32 fourcc) {
    switch (fourcc) {
    case MFX_FOURCC_NV12: return D3DFMT_NV12;
    case MFX_FOURCC_YV12: return D3DFMT_YV12;
    case MFX_FOURCC_YUY2: return D3DFMT_YUY2;
    case MFX_FOURCC_RGB3: return D3DFMT_R8G8B8;
    case MFX_FOURCC_RGB4: return D3DFMT_A8R8G8B8;
    case MFX_FOURCC_P8: return D3DFMT_P8;
    case MFX_FOURCC_A2RGB10: return D3DFMT_A2R10G10B10;
    default: return D3DFMT_UNKNOWN;
    }
}

// CreateResponse calls this right before and right after CreateSurface, so the difference of the
// two tick counts is the time the call took in milliseconds.
void Trace(const char* service) {
    char line[128];
    std::snprintf(line, sizeof line, "%s->CreateSurface --- threadid = %d, dwTickCount = %d\n", service,
                  int(GetCurrentThreadId()), int(GetTickCount()));
    OutputDebugStringA(line);
}

// In mfxFrameData the R, G, B and UV pointers share storage with Y, U and V, so clearing these
// four covers the RGB and interleaved layouts too.
void ClearPlanes(mfxFrameData* data) {
    data->PitchHigh = 0;
    data->PitchLow = 0;
    data->Y = nullptr;
    data->U = nullptr;
    data->V = nullptr;
    data->A = nullptr;
}

}  // namespace

D3DFrameAllocator::~D3DFrameAllocator() {
    // Close runs here because virtual calls still reach this class's overrides; in the base
    // destructor they no longer would.
    Close();
    decoderService_.Release();
    processorService_.Release();
}

mfxStatus D3DFrameAllocator::Init(mfxAllocatorParams* params) {
    // The cast gives null both for null params and for params of another type, and either one is
    // refused.
    auto* d3d = dynamic_cast<D3DAllocatorParams*>(params);
    if (!d3d) return MFX_ERR_NOT_INITIALIZED;
    manager_ = d3d->manager;
    surfaceUsage_ = d3d->surfaceUsage;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::Close() {
    if (manager_) {
        // The device handles belong to the manager, so they are closed before the reference to it
        // is dropped.
        if (decoderDevice_) manager_->CloseDeviceHandle(decoderDevice_);
        if (processorDevice_) manager_->CloseDeviceHandle(processorDevice_);
    }
    decoderDevice_ = processorDevice_ = nullptr;
    manager_.Release();
    return BaseFrameAllocator::Close();
}

mfxStatus D3DFrameAllocator::AcceptsRequest(mfxFrameAllocRequest* request) {
    // Two conditions must both hold: the request names at least one of encode, decode, VPP input
    // or VPP output, and it asks for a decoder or processor render target.
    if (!(request->Type & kFromAny) ||
        !(request->Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET)))
        return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::OpenService(bool decoder) {
    HANDLE& device = decoder ? decoderDevice_ : processorDevice_;
    if (decoder ? bool(decoderService_) : bool(processorService_)) return MFX_ERR_NONE;
    if (!manager_) return MFX_ERR_MEMORY_ALLOC;
    if (FAILED(manager_->OpenDeviceHandle(&device))) {
        device = nullptr;
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The early return above means the service pointer is still null here, ready to receive the
    // new interface.
    HRESULT hr = decoder ? manager_->GetVideoService(device, IID_PPV_ARGS(&decoderService_))
                         : manager_->GetVideoService(device, IID_PPV_ARGS(&processorService_));
    if (FAILED(hr)) {
        // The handle is closed and cleared on failure, so the next request starts again from
        // OpenDeviceHandle without leaking this one.
        manager_->CloseDeviceHandle(device);
        device = nullptr;
        return MFX_ERR_MEMORY_ALLOC;
    }
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::CreateResponse(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    D3DFORMAT format = D3DFormatOf(request->Info.FourCC);
    if (format == D3DFMT_UNKNOWN) return MFX_ERR_UNSUPPORTED;
    mfxU16 count = request->NumFrameSuggested;
    auto* mids = new (std::nothrow) mfxMemId[count]();
    if (!mids) return MFX_ERR_MEMORY_ALLOC;

    // The decoder target wins when a request carries both target bits.
    bool decoder = (request->Type & MFX_MEMTYPE_DXVA2_DECODER_TARGET) != 0;
    mfxStatus status = OpenService(decoder);
    if (status != MFX_ERR_NONE) {
        delete[] mids;
        return status;
    }
    const char* name = decoder ? "m_decoderService" : "m_processorService";
    IDirectXVideoAccelerationService* service =
        decoder ? static_cast<IDirectXVideoAccelerationService*>(decoderService_)
                : static_cast<IDirectXVideoAccelerationService*>(processorService_);
    Trace(name);
    // The third argument counts the surfaces beyond the first: for 4 frames it is 3, and the
    // service creates 4. They are written straight into the mids array, which is what makes each
    // identifier a surface pointer.
    HRESULT hr = service->CreateSurface(request->Info.Width, request->Info.Height, count - 1u, format, D3DPOOL_DEFAULT,
                                        surfaceUsage_,
                                        decoder ? DXVA2_VideoDecoderRenderTarget : DXVA2_VideoProcessorRenderTarget,
                                        reinterpret_cast<IDirect3DSurface9**>(mids), nullptr);
    Trace(name);
    if (FAILED(hr)) {
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::DestroyResponse(mfxFrameAllocResponse* response) {
    if (response->mids) {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
            mfxHDL handle = nullptr;
            // GetFrameHandle succeeds for a null identifier too, hence the second test before the
            // reference is released.
            if (GetFrameHandle(response->mids[i], &handle) == MFX_ERR_NONE && handle)
                static_cast<IDirect3DSurface9*>(handle)->Release();
        }
    }
    delete[] response->mids;
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::MapFrame(mfxMemId mid, mfxFrameData* data) {
    if (!mid) return MFX_ERR_INVALID_HANDLE;
    if (!data) return MFX_ERR_LOCK_MEMORY;
    auto* surface = static_cast<IDirect3DSurface9*>(mid);
    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc))) return MFX_ERR_LOCK_MEMORY;
    // The format is checked before LockRect, so a surface that cannot be described is never left
    // locked.
    switch (desc.Format) {
    case D3DFMT_NV12:
    case D3DFMT_YV12:
    case D3DFMT_YUY2:
    case D3DFMT_R8G8B8:
    case D3DFMT_A8R8G8B8:
    case D3DFMT_P8:
    case D3DFMT_A2R10G10B10: break;
    default: return MFX_ERR_LOCK_MEMORY;
    }
    D3DLOCKED_RECT locked;
    if (FAILED(surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK))) return MFX_ERR_LOCK_MEMORY;
    auto* bits = static_cast<mfxU8*>(locked.pBits);
    size_t pitch = size_t(locked.Pitch), h = desc.Height;
    // The pitch is split over two 16-bit fields: 1920 gives high 0 and low 1920, while 70000 gives
    // high 1 and low 4464.
    data->PitchHigh = mfxU16(pitch >> 16);
    data->PitchLow = mfxU16(pitch & 0xFFFF);
    switch (desc.Format) {
    case D3DFMT_NV12:
        data->Y = bits;
        // Chroma follows height rows of luma, measured with the driver's pitch and not the picture
        // width. U and V bytes alternate, so V starts one byte after U.
        data->UV = bits + pitch * h;
        data->V = data->UV + 1;
        break;
    case D3DFMT_YV12:
        data->Y = bits;
        // YV12 stores V before U. With pitch 1920 and height 1088, V starts at byte 2088960 and U
        // 522240 bytes after it.
        data->V = bits + pitch * h;
        data->U = data->V + pitch * h / 4;
        break;
    case D3DFMT_YUY2:
        data->Y = bits;
        data->U = bits + 1;
        data->V = bits + 3;
        break;
    case D3DFMT_R8G8B8:
        data->B = bits;
        data->G = bits + 1;
        data->R = bits + 2;
        break;
    case D3DFMT_P8:
        data->Y = bits;
        data->U = nullptr;
        data->V = nullptr;
        break;
    default:  // A8R8G8B8, A2R10G10B10
        data->B = bits;
        data->G = bits + 1;
        data->R = bits + 2;
        data->A = bits + 3;
        break;
    }
    return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::UnmapFrame(mfxMemId mid, mfxFrameData* data) {
    if (!mid) return MFX_ERR_INVALID_HANDLE;
    static_cast<IDirect3DSurface9*>(mid)->UnlockRect();
    if (data) ClearPlanes(data);
    return MFX_ERR_NONE;
}

// Hands out the surface without adding a reference, so the handle is good only as long as the
// allocation that owns it.
mfxStatus D3DFrameAllocator::GetFrameHandle(mfxMemId mid, mfxHDL* handle) {
    if (!handle) return MFX_ERR_INVALID_HANDLE;
    *handle = mid;
    return MFX_ERR_NONE;
}
