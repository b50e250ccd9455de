// Frames as DXVA2 surfaces on the owner's Direct3D 9 device manager. The
// pipeline registers this allocator with the session, so the Media SDK
// allocates and maps its own frames through it too.
#pragma once

#include "com/com.h"
#include "d3d9/dxva2api.h"
#include "encode/common/base_frame_allocator.h"

struct D3DAllocatorParams : mfxAllocatorParams {
    IDirect3DDeviceManager9* manager = nullptr;
    DWORD surfaceUsage = 0;
};

class D3DFrameAllocator : public BaseFrameAllocator {
public:
    ~D3DFrameAllocator() override;
    mfxStatus Init(mfxAllocatorParams* params) override;
    mfxStatus Close() override;
    mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL* handle) override;
    virtual IDirect3DDeviceManager9* DeviceManager() { return manager_; }

protected:
    mfxStatus AcceptsRequest(mfxFrameAllocRequest* request) override;
    mfxStatus DestroyResponse(mfxFrameAllocResponse* response) override;
    mfxStatus CreateResponse(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

private:
    // Opens a device handle and the video service on first use.
    mfxStatus OpenService(bool decoder);

    CComPtr<IDirect3DDeviceManager9> manager_;
    CComPtr<IDirectXVideoDecoderService> decoderService_;
    HANDLE decoderDevice_ = nullptr;
    CComPtr<IDirectXVideoProcessorService> processorService_;
    HANDLE processorDevice_ = nullptr;
    DWORD surfaceUsage_ = 0;
};
