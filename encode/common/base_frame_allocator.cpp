/*
 * Routes the Media SDK's C callbacks to virtual methods and counts the users of each frame
 * response. The constructors fill the callback records with static thunks and set pthis to the
 * object, which the SDK passes back as the owner. AllocateFrames records every response it
 * creates, or hands a recorded one out again to a matching decoder request. ReleaseFrames destroys
 * a response when its last user lets go; Close destroys the rest whatever their counts.
 */
#include "encode/common/base_frame_allocator.h"

#include <cstring>

namespace {
constexpr mfxU16 kDecoderFrames = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;
}

MFXFrameAllocator::MFXFrameAllocator() {
    std::memset(reserved, 0, sizeof reserved);
    // Stored with the very type the thunks cast back to; the virtual methods mean the object and
    // its SDK record may have different addresses.
    pthis = this;
    Alloc = AllocThunk;
    Lock = LockThunk;
    Unlock = UnlockThunk;
    GetHDL = GetHDLThunk;
    Free = FreeThunk;
}

mfxStatus MFXFrameAllocator::AllocThunk(mfxHDL owner, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(owner)->AllocateFrames(request, response);
}

mfxStatus MFXFrameAllocator::LockThunk(mfxHDL owner, mfxMemId mid, mfxFrameData* data) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(owner)->MapFrame(mid, data);
}

mfxStatus MFXFrameAllocator::UnlockThunk(mfxHDL owner, mfxMemId mid, mfxFrameData* data) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(owner)->UnmapFrame(mid, data);
}

mfxStatus MFXFrameAllocator::GetHDLThunk(mfxHDL owner, mfxMemId mid, mfxHDL* handle) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(owner)->GetFrameHandle(mid, handle);
}

mfxStatus MFXFrameAllocator::FreeThunk(mfxHDL owner, mfxFrameAllocResponse* response) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXFrameAllocator*>(owner)->ReleaseFrames(response);
}

mfxStatus BaseFrameAllocator::AllocateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    if (!request || !response || request->NumFrameSuggested == 0) return MFX_ERR_MEMORY_ALLOC;
    if (AcceptsRequest(request) != MFX_ERR_NONE) return MFX_ERR_UNSUPPORTED;

    bool shared = (request->Type & kDecoderFrames) == kDecoderFrames;
    if (shared) {
        for (Entry& e : responses_) {
            if (e.shared && e.cropW == request->Info.CropW && e.cropH == request->Info.CropH) {
                // With two decoder requests for a 1920 x 1080 crop, the second gets the first's
                // response and users becomes 2, so two releases are needed.
                ++e.users;
                *response = e.response;
                return MFX_ERR_NONE;
            }
        }
    }
    std::memset(response, 0, sizeof *response);
    mfxStatus status = CreateResponse(request, response);
    if (status != MFX_ERR_NONE) return status;
    // Recorded only after success, so a failed request leaves nothing for ReleaseFrames to find.
    responses_.push_back(Entry {*response, shared, request->Info.CropW, request->Info.CropH, 1});
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::ReleaseFrames(mfxFrameAllocResponse* response) {
    if (!response) return MFX_ERR_INVALID_HANDLE;
    for (auto it = responses_.begin(); it != responses_.end(); ++it) {
        // The caller passes its own copy of the response, so it is matched by mids pointer and
        // frame count.
        if (it->response.mids != response->mids || it->response.NumFrameActual != response->NumFrameActual) continue;
        if (--it->users > 0) return MFX_ERR_NONE;
        mfxStatus status = DestroyResponse(&it->response);
        // The entry goes even when DestroyResponse fails, so the same response is not destroyed
        // twice.
        responses_.erase(it);
        return status;
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::Close() {
    // DestroyResponse belongs to the derived class, so this must run before that part is
    // destroyed; the base destructor does not call it.
    for (Entry& e : responses_) DestroyResponse(&e.response);
    responses_.clear();
    return MFX_ERR_NONE;
}

MFXBufferAllocator::MFXBufferAllocator() {
    std::memset(reserved, 0, sizeof reserved);
    // The same scheme as for frames, but this record has no handle callback.
    pthis = this;
    Alloc = AllocThunk;
    Lock = LockThunk;
    Unlock = UnlockThunk;
    Free = FreeThunk;
}

mfxStatus MFXBufferAllocator::AllocThunk(mfxHDL owner, mfxU32 size, mfxU16 type, mfxMemId* mid) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(owner)->AllocateBuffer(size, type, mid);
}

mfxStatus MFXBufferAllocator::LockThunk(mfxHDL owner, mfxMemId mid, mfxU8** pointer) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(owner)->MapBuffer(mid, pointer);
}

mfxStatus MFXBufferAllocator::UnlockThunk(mfxHDL owner, mfxMemId mid) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(owner)->UnmapBuffer(mid);
}

mfxStatus MFXBufferAllocator::FreeThunk(mfxHDL owner, mfxMemId mid) {
    if (!owner) return MFX_ERR_MEMORY_ALLOC;
    return static_cast<MFXBufferAllocator*>(owner)->ReleaseBuffer(mid);
}
