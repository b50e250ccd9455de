/*
 * Keeps video frames in heap memory, in two layers. The buffer allocator hands out tagged blocks
 * and finds an aligned start inside them; the frame allocator stores a frame tag, the frame
 * description and then the planes from that start on. MapFrame reads the stored description back
 * to work out the plane pointers, so it needs nothing but the identifier. FrameBytes and MapFrame
 * must agree on the layout of each FOURCC, since one sizes the memory that the other points into.
 */
#include "encode/common/sys_mem_frame_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr mfxU32 kBufferTag = MFX_MAKEFOURCC('B', 'U', 'F', 'F');
constexpr mfxU32 kFrameTag = MFX_MAKEFOURCC('F', 'R', 'M', 'E');
constexpr mfxU32 kBlockExtra = 64;

// Sits at the very start of the heap block, ahead of the aligned area, so the block address serves
// both as identifier and as the pointer to free.
struct BufferHeader {
    mfxU32 tag;
    mfxU32 size;
    mfxU16 type;
};

mfxU32 Align32(mfxU32 v) { return (v + 31) & ~31u; }

// Rounds to a multiple of 32 that lies 32 to 63 bytes past the block. A block at 0x1010 gives
// 0x1040, a gap of 48. The gap leaves room for the header and stays below kBlockExtra, so the
// requested size still fits behind it.
mfxU8* UsableStart(void* block) {
    return reinterpret_cast<mfxU8*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(31));
}

// Reads the tag through the pointer, so a non-null identifier must point to readable memory.
bool Tagged(mfxMemId mid) {
    return mid && static_cast<const BufferHeader*>(mid)->tag == kBufferTag;
}

constexpr mfxU16 kFromAny =
    MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_FROM_VPPOUT;

void SetPitch(mfxFrameData* data, mfxU32 pitch) {
    data->PitchHigh = mfxU16(pitch >> 16);
    data->PitchLow = mfxU16(pitch & 0xFFFF);
}

}  // namespace

mfxStatus SysMemBufferAllocator::AllocateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) {
    if (!mid) return MFX_ERR_NULL_PTR;
    if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
    // The sum is done in size_t so the extra bytes do not wrap a 32-bit size, and calloc makes new
    // planes start out zeroed.
    void* block = std::calloc(size_t(size) + kBlockExtra, 1);
    if (!block) return MFX_ERR_MEMORY_ALLOC;
    auto* header = static_cast<BufferHeader*>(block);
    header->tag = kBufferTag;
    header->size = size;
    header->type = type;
    *mid = block;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::MapBuffer(mfxMemId mid, mfxU8** pointer) {
    if (!pointer) return MFX_ERR_NULL_PTR;
    if (!Tagged(mid)) return MFX_ERR_INVALID_HANDLE;
    *pointer = UsableStart(mid);
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::UnmapBuffer(mfxMemId mid) {
    return Tagged(mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::ReleaseBuffer(mfxMemId mid) {
    if (!Tagged(mid)) return MFX_ERR_INVALID_HANDLE;
    std::free(mid);
    return MFX_ERR_NONE;
}

SysMemFrameAllocator::~SysMemFrameAllocator() { Close(); }

mfxStatus SysMemFrameAllocator::Init(mfxAllocatorParams* params) {
    // Given params must be of this allocator's own type and name a buffer allocator, which stays
    // the caller's. Null params select a private one that Close deletes.
    if (params) {
        auto* sys = dynamic_cast<SysMemAllocatorParams*>(params);
        if (!sys || !sys->bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
        buffers_ = sys->bufferAllocator;
        ownsBuffers_ = false;
        return MFX_ERR_NONE;
    }
    buffers_ = new (std::nothrow) SysMemBufferAllocator;
    if (!buffers_) return MFX_ERR_MEMORY_ALLOC;
    ownsBuffers_ = true;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close() {
    // The base closes first, while buffers_ is still set: DestroyResponse can release frames only
    // through it and skips them once it is null.
    mfxStatus status = BaseFrameAllocator::Close();
    if (ownsBuffers_) delete buffers_;
    buffers_ = nullptr;
    ownsBuffers_ = false;
    return status;
}

// For 1920x1080 NV12 the height rounds up to 1088, giving 2088960 bytes of luma plus 1044480 of
// chroma, 3133440 in total. A zero width or height also yields 0, which CreateResponse refuses.
mfxU32 SysMemFrameAllocator::FrameBytes(const mfxFrameInfo& info) {
    // In 64 bits: a frame whose planes (with the header before them) do not
    // fit a 32-bit buffer size is refused rather than wrapped.
    const uint64_t w2 = Align32(info.Width), h2 = Align32(info.Height);
    uint64_t bytes;
    switch (info.FourCC) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12: bytes = w2 * h2 + 2 * (w2 / 2) * (h2 / 2); break;
    case MFX_FOURCC_YUY2: bytes = w2 * h2 * 2; break;
    case MFX_FOURCC_RGB3: bytes = w2 * h2 * 3; break;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10: bytes = w2 * h2 * 4; break;
    case MFX_FOURCC_P010: bytes = 2 * (w2 * h2 + 2 * (w2 / 2) * (h2 / 2)); break;
    default: return 0;
    }
    // Counting the plane offset here is what lets CreateResponse add it to the result without
    // overflow.
    return bytes + kPlaneOffset > 0xFFFFFFFFu ? 0 : mfxU32(bytes);
}

mfxStatus SysMemFrameAllocator::AcceptsRequest(mfxFrameAllocRequest* request) {
    if (!(request->Type & kFromAny) || !(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::CreateResponse(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    if (!buffers_) return MFX_ERR_NOT_INITIALIZED;
    mfxU32 bytes = FrameBytes(request->Info);
    if (!bytes) return MFX_ERR_UNSUPPORTED;
    auto* mids = new (std::nothrow) mfxMemId[request->NumFrameSuggested]();
    if (!mids) return MFX_ERR_MEMORY_ALLOC;
    mfxU16 made = 0;
    // A failure ends the loop but is not yet an error, because fewer frames than suggested may do.
    for (; made < request->NumFrameSuggested; ++made) {
        mfxMemId mid = nullptr;
        if (buffers_->AllocateBuffer(bytes + kPlaneOffset, request->Type, &mid) != MFX_ERR_NONE) break;
        mfxU8* start = nullptr;
        if (buffers_->MapBuffer(mid, &start) != MFX_ERR_NONE) {
            buffers_->ReleaseBuffer(mid);
            break;
        }
        // The tag and the description must together fit in kPlaneOffset bytes, where the planes
        // begin. Copying bytes avoids any alignment demand on the description, which starts right
        // after the 4-byte tag.
        std::memcpy(start, &kFrameTag, sizeof kFrameTag);
        std::memcpy(start + sizeof kFrameTag, &request->Info, sizeof request->Info);
        buffers_->UnmapBuffer(mid);
        mids[made] = mid;
    }
    // With 10 frames suggested and a minimum of 4, stopping after 6 still succeeds and reports 6.
    // Below the minimum, or with none at all, everything made so far is released.
    if (made < request->NumFrameMin || made == 0) {
        for (mfxU16 i = 0; i < made; ++i) buffers_->ReleaseBuffer(mids[i]);
        delete[] mids;
        return MFX_ERR_MEMORY_ALLOC;
    }
    response->mids = mids;
    response->NumFrameActual = made;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::DestroyResponse(mfxFrameAllocResponse* response) {
    mfxStatus first = MFX_ERR_NONE;
    if (buffers_ && response->mids) {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
            if (!response->mids[i]) continue;
            // One failed release does not stop the others; the first error is remembered and
            // returned at the end.
            mfxStatus status = buffers_->ReleaseBuffer(response->mids[i]);
            if (status != MFX_ERR_NONE && first == MFX_ERR_NONE) first = status;
        }
    }
    delete[] response->mids;
    response->mids = nullptr;
    response->NumFrameActual = 0;
    return first;
}

mfxStatus SysMemFrameAllocator::MapFrame(mfxMemId mid, mfxFrameData* data) {
    if (!buffers_) return MFX_ERR_NOT_INITIALIZED;
    if (!data) return MFX_ERR_LOCK_MEMORY;
    mfxU8* start = nullptr;
    mfxStatus status = buffers_->MapBuffer(mid, &start);
    if (status != MFX_ERR_NONE) return status;
    mfxU32 tag;
    std::memcpy(&tag, start, sizeof tag);
    // The buffer tag alone does not prove that a block holds a frame, so the frame tag is checked
    // before the description is used.
    if (tag != kFrameTag) {
        buffers_->UnmapBuffer(mid);
        return MFX_ERR_INVALID_HANDLE;
    }
    mfxFrameInfo info;
    std::memcpy(&info, start + sizeof tag, sizeof info);
    // Must round exactly as FrameBytes does, or the chroma pointers would miss their planes.
    mfxU32 w2 = Align32(info.Width), h2 = Align32(info.Height);
    mfxU8* p = start + kPlaneOffset;
    switch (info.FourCC) {
    case MFX_FOURCC_NV12:
        data->Y = p;
        data->UV = p + w2 * h2;
        data->V = data->UV + 1;
        SetPitch(data, w2);
        break;
    case MFX_FOURCC_YV12:
        data->Y = p;
        data->V = p + w2 * h2;
        // Each chroma plane has half the width and half the height of luma, with V first. At
        // 1920x1088 that puts U 522240 bytes after V.
        data->U = data->V + (w2 / 2) * (h2 / 2);
        SetPitch(data, w2);
        break;
    case MFX_FOURCC_YUY2:
        // Packed pixels repeat as Y, U, Y, V, so U and V start at bytes 1 and 3 and a row takes
        // two bytes per pixel.
        data->Y = p;
        data->U = p + 1;
        data->V = p + 3;
        SetPitch(data, 2 * w2);
        break;
    case MFX_FOURCC_RGB3:
        data->B = p;
        data->G = p + 1;
        data->R = p + 2;
        SetPitch(data, 3 * w2);
        break;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10:
        data->B = p;
        data->G = p + 1;
        data->R = p + 2;
        data->A = p + 3;
        SetPitch(data, 4 * w2);
        break;
    case MFX_FOURCC_P010:
        data->Y = p;
        // Samples take two bytes here, which doubles the luma size and the pitch and puts V two
        // bytes after U.
        data->UV = p + 2 * w2 * h2;
        data->V = data->UV + 2;
        SetPitch(data, 2 * w2);
        break;
    default:
        buffers_->UnmapBuffer(mid);
        return MFX_ERR_LOCK_MEMORY;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnmapFrame(mfxMemId mid, mfxFrameData* data) {
    if (!buffers_) return MFX_ERR_NOT_INITIALIZED;
    // The identifier is checked first; when it is refused, the caller's plane pointers stay as
    // they were.
    mfxStatus status = buffers_->UnmapBuffer(mid);
    if (status != MFX_ERR_NONE) return status;
    if (data) {
        SetPitch(data, 0);
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
        data->A = nullptr;
    }
    return MFX_ERR_NONE;
}

// Heap frames have no native surface to hand out; their planes are reached through MapFrame.
mfxStatus SysMemFrameAllocator::GetFrameHandle(mfxMemId, mfxHDL*) { return MFX_ERR_UNSUPPORTED; }
