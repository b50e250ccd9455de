// Shared pieces of the Media SDK runtime: the session record, the scripted
// results and access to the pixels of a surface.
#pragma once

#include <cstdint>
#include <memory>

#include "mfx/control.h"
#include "mfxvideo.h"

namespace vuv::mfx {

struct Session;

// The H.264 encoder of a session (encoder.cpp).
class Encoder {
public:
    virtual ~Encoder() = default;
    // MFX_ERR_INVALID_VIDEO_PARAM for parameters the encoder cannot use.
    static mfxStatus Check(const mfxVideoParam& par);
    static std::unique_ptr<Encoder> Create(const mfxVideoParam& par, mfxStatus* status);
    virtual mfxStatus GetVideoParam(mfxVideoParam* par) = 0;
    virtual mfxStatus Encode(Session& session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                             mfxSyncPoint* syncp) = 0;
};

// The video-processing stage of a session (vpp.cpp): conversion to NV12 and
// bilinear scaling from the input crop to the output crop.
class Vpp {
public:
    static mfxStatus Check(const mfxVideoParam& par);
    explicit Vpp(const mfxVideoParam& par) : par_(par) {}
    mfxStatus Run(Session& session, mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* syncp);
    const mfxVideoParam& Param() const { return par_; }

private:
    mfxVideoParam par_;
    std::unique_ptr<uint8_t[]> scratch_;
    size_t scratchBytes_ = 0;
};

struct Session {
    mfxIMPL impl = MFX_IMPL_SOFTWARE;
    mfxHDL deviceManager = nullptr;
    mfxFrameAllocator* allocator = nullptr;
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<Vpp> vpp;
    uint64_t lastSync = 0;      // sync points are numbered 1, 2, ...
    uint64_t abortedSync = 0;   // a sync point whose operation was aborted

    Session();
    ~Session();
    mfxSyncPoint NewSyncPoint() { return reinterpret_cast<mfxSyncPoint>(++lastSync); }
};

// The session behind a handle, or NULL when the handle is not an open session.
Session* FindSession(mfxSession handle);

// Counts the call; true when a scripted status replaces its result.
bool TakeScripted(Call call, mfxStatus* status);

// Plane pointers of a surface for the duration of one call: the surface's
// own data, or the frame allocator's mapping for video memory.
class SurfaceAccess {
public:
    SurfaceAccess(Session& session, mfxFrameSurface1* surface);
    ~SurfaceAccess();
    SurfaceAccess(const SurfaceAccess&) = delete;
    SurfaceAccess& operator=(const SurfaceAccess&) = delete;
    bool ok() const { return ok_; }
    const mfxFrameData& data() const { return data_; }

private:
    mfxFrameAllocator* allocator_ = nullptr;
    mfxMemId mid_ = nullptr;
    mfxFrameData data_ {};
    bool mapped_ = false;
    bool ok_ = false;
};

// The crop rectangle of a frame info (Width/Height when a crop size is 0).
inline mfxU16 CropWidth(const mfxFrameInfo& fi) { return fi.CropW ? fi.CropW : fi.Width; }
inline mfxU16 CropHeight(const mfxFrameInfo& fi) { return fi.CropH ? fi.CropH : fi.Height; }

// Row pitch of a surface's planes.
inline mfxU32 SurfacePitch(const mfxFrameData& d) { return mfxU32(d.PitchHigh) << 16 | d.PitchLow; }

// Finds an extension buffer by id in a parameter record.
mfxExtBuffer* FindExtBuffer(const mfxVideoParam& par, mfxU32 id);

}  // namespace vuv::mfx
