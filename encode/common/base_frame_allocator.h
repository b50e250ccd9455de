// Frame allocators in the shape of the Media SDK's callback records: the
// callbacks reach virtual operations of the owning object, so the Media SDK
// itself can call them.
#pragma once

#include <list>

#include "mfxvideo.h"

// Parameters of an allocator's Init; each allocator has its own kind.
struct mfxAllocatorParams {
    virtual ~mfxAllocatorParams() = default;
};

class MFXFrameAllocator : public mfxFrameAllocator {
public:
    MFXFrameAllocator();
    virtual ~MFXFrameAllocator() = default;
    MFXFrameAllocator(const MFXFrameAllocator&) = delete;
    MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

    virtual mfxStatus Init(mfxAllocatorParams* params) = 0;
    virtual mfxStatus Close() = 0;
    virtual mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus MapFrame(mfxMemId mid, mfxFrameData* data) = 0;
    virtual mfxStatus UnmapFrame(mfxMemId mid, mfxFrameData* data) = 0;
    virtual mfxStatus GetFrameHandle(mfxMemId mid, mfxHDL* handle) = 0;
    virtual mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) = 0;

private:
    static mfxStatus AllocThunk(mfxHDL owner, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
    static mfxStatus LockThunk(mfxHDL owner, mfxMemId mid, mfxFrameData* data);
    static mfxStatus UnlockThunk(mfxHDL owner, mfxMemId mid, mfxFrameData* data);
    static mfxStatus GetHDLThunk(mfxHDL owner, mfxMemId mid, mfxHDL* handle);
    static mfxStatus FreeThunk(mfxHDL owner, mfxFrameAllocResponse* response);
};

// Keeps the responses handed out, so that each is released exactly once.
class BaseFrameAllocator : public MFXFrameAllocator {
public:
    ~BaseFrameAllocator() override = default;
    mfxStatus Init(mfxAllocatorParams* params) override = 0;
    mfxStatus Close() override;
    mfxStatus AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) override;

protected:
    virtual mfxStatus AcceptsRequest(mfxFrameAllocRequest* request) = 0;
    virtual mfxStatus DestroyResponse(mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus CreateResponse(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

private:
    struct Entry {
        mfxFrameAllocResponse response;
        bool shared;       // frames of a decoder, handed to every equal request
        mfxU16 cropW, cropH;
        int users;
    };
    std::list<Entry> responses_;
};

class MFXBufferAllocator : public mfxBufferAllocator {
public:
    MFXBufferAllocator();
    virtual ~MFXBufferAllocator() = default;
    MFXBufferAllocator(const MFXBufferAllocator&) = delete;
    MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

    virtual mfxStatus AllocateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) = 0;
    virtual mfxStatus MapBuffer(mfxMemId mid, mfxU8** pointer) = 0;
    virtual mfxStatus UnmapBuffer(mfxMemId mid) = 0;
    virtual mfxStatus ReleaseBuffer(mfxMemId mid) = 0;

private:
    static mfxStatus AllocThunk(mfxHDL owner, mfxU32 size, mfxU16 type, mfxMemId* mid);
    static mfxStatus LockThunk(mfxHDL owner, mfxMemId mid, mfxU8** pointer);
    static mfxStatus UnlockThunk(mfxHDL owner, mfxMemId mid);
    static mfxStatus FreeThunk(mfxHDL owner, mfxMemId mid);
};
