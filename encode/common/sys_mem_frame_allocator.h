// Frames in ordinary heap memory, for the pipeline's own input surfaces.
#pragma once

#include "encode/common/base_frame_allocator.h"

// Heap blocks with a small header; the block address is the identifier.
class SysMemBufferAllocator : public MFXBufferAllocator {
public:
    mfxStatus AllocateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) override;
    mfxStatus MapBuffer(mfxMemId mid, mfxU8** pointer) override;
    mfxStatus UnmapBuffer(mfxMemId mid) override;
    mfxStatus ReleaseBuffer(mfxMemId mid) override;
};

struct SysMemAllocatorParams : mfxAllocatorParams {
    MFXBufferAllocator* bufferAllocator = nullptr;  // not owned
};

class SysMemFrameAllocator : public BaseFrameAllocator {
public:
    ~SysMemFrameAllocator() override;
    mfxStatus Init(mfxAllocatorParams* params) override;
    mfxStatus Close() override;
    mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL* handle) override;

    // Bytes of the planes of one frame (W and H rounded up to 32), 0 for a
    // FOURCC that has no layout here.
    static mfxU32 FrameBytes(const mfxFrameInfo& info);
    // Distance from the frame's tag to its first plane byte.
    static constexpr mfxU32 kPlaneOffset = 96;

protected:
    mfxStatus AcceptsRequest(mfxFrameAllocRequest* request) override;
    mfxStatus DestroyResponse(mfxFrameAllocResponse* response) override;
    mfxStatus CreateResponse(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

private:
    MFXBufferAllocator* buffers_ = nullptr;
    bool ownsBuffers_ = false;
};
