// Video processing of the Media SDK runtime: converts NV12, YV12, YUY2 and
// RGB4 (BT.601 studio range) to NV12 and scales bilinearly from the input
// surface's crop to the output surface's crop, inside the call.
#include <cstring>

#include <libyuv.h>

#include "mfx/runtime_internal.h"

namespace vuv::mfx {
namespace {


// Check admits just these formats, and Run has a conversion case for each, so a format added here
// needs a case there too.
bool KnownInput(mfxU32 fourcc) {
    return fourcc == MFX_FOURCC_NV12 || fourcc == MFX_FOURCC_YV12 || fourcc == MFX_FOURCC_YUY2 ||
           fourcc == MFX_FOURCC_RGB4;
}

struct Nv12View {
    uint8_t* y;
    int yStride;
    uint8_t* uv;
    int uvStride;
};

}  // namespace

mfxStatus Vpp::Check(const mfxVideoParam& par) {
    const mfxFrameInfo& in = par.vpp.In;
    const mfxFrameInfo& out = par.vpp.Out;
    if (!KnownInput(in.FourCC) || out.FourCC != MFX_FOURCC_NV12) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (!in.Width || !in.Height || !out.Width || !out.Height) return MFX_ERR_INVALID_VIDEO_PARAM;
    // A crop size of 0 means the full side, so it passes only with offset 0: Width 1920, CropW 0
    // and CropX 8 give 1928 and are refused. The sums are made as int, so they cannot wrap at 16
    // bits.
    if (CropWidth(in) + in.CropX > in.Width || CropHeight(in) + in.CropY > in.Height) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (CropWidth(out) + out.CropX > out.Width || CropHeight(out) + out.CropY > out.Height)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    mfxU16 io = par.IOPattern;
    // At least one input bit and one output bit must be set; system and video memory are equally
    // accepted.
    if (!(io & (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_IN_VIDEO_MEMORY)) ||
        !(io & (MFX_IOPATTERN_OUT_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY)))
        return MFX_ERR_INVALID_VIDEO_PARAM;
    return MFX_ERR_NONE;
}

// NV12 of another size is scaled straight from input to output, other formats of another size are
// converted into scratch memory first, and equal sizes are written directly to the output. A sync
// point is made only on success, so a failed call leaves *syncp untouched.
mfxStatus Vpp::Run(Session& session, mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* syncp) {
    if (!in) return MFX_ERR_MORE_DATA;  // nothing is held back
    if (!out) return MFX_ERR_NULL_PTR;
    SurfaceAccess src(session, in);
    SurfaceAccess dst(session, out);
    if (!src.ok() || !dst.ok()) return MFX_ERR_LOCK_MEMORY;
    const mfxFrameData& s = src.data();
    const mfxFrameData& d = dst.data();
    const mfxFrameInfo& si = in->Info;
    const mfxFrameInfo& di = out->Info;
    int sw = CropWidth(si), sh = CropHeight(si), dw = CropWidth(di), dh = CropHeight(di);
    if (!d.Y || !d.UV || sw < 2 || sh < 2 || dw < 2 || dh < 2) return MFX_ERR_UNDEFINED_BEHAVIOR;
    int sp = int(SurfacePitch(s)), dp = int(SurfacePitch(d));
    // NV12 has half as many chroma rows, each with interleaved U and V bytes. With CropX 7, CropY
    // 10 and pitch 64, luma starts at 10 * 64 + 7 = 647 and chroma at 5 * 64 + 6 = 326; clearing
    // the low bit keeps the pointer on a U byte.
    Nv12View target {d.Y + size_t(di.CropY) * dp + di.CropX, dp, d.UV + size_t(di.CropY / 2) * dp + (di.CropX & ~1), dp};

    // The format comes from the parameters the stage was built with, while crops and pitches come
    // from the surfaces of this call.
    mfxU32 fourcc = par_.vpp.In.FourCC;
    bool scale = sw != dw || sh != dh;
    if (fourcc == MFX_FOURCC_NV12 && scale) {
        if (!s.Y || !s.UV) return MFX_ERR_UNDEFINED_BEHAVIOR;
        libyuv::NV12Scale(s.Y + size_t(si.CropY) * sp + si.CropX, sp, s.UV + size_t(si.CropY / 2) * sp + (si.CropX & ~1),
                          sp, sw, sh, target.y, target.yStride, target.uv, target.uvStride, dw, dh,
                          libyuv::kFilterBilinear);
        *syncp = session.NewSyncPoint();
        return MFX_ERR_NONE;
    }

    // Converted picture: straight into the output, or into scratch memory
    // that is then scaled into the output.
    Nv12View conv = target;
    if (scale) {
        // The stride is rounded up to even so that a chroma row holds whole UV pairs. A 5x3 crop
        // gives stride 6, 18 luma bytes and 2 chroma rows of 6, so 30 bytes.
        int stride = (sw + 1) & ~1;
        size_t need = size_t(stride) * sh + size_t(stride) * ((sh + 1) / 2);
        // The buffer is kept between calls and only grows; its old content can go because each
        // conversion rewrites it.
        if (need > scratchBytes_) {
            scratch_.reset(new uint8_t[need]);
            scratchBytes_ = need;
        }
        conv = {scratch_.get(), stride, scratch_.get() + size_t(stride) * sh, stride};
    }
    int rc = -1;
    switch (fourcc) {
    // Reached only when the sizes match, since scaled NV12 has returned above.
    case MFX_FOURCC_NV12:
        if (!s.Y || !s.UV) return MFX_ERR_UNDEFINED_BEHAVIOR;
        libyuv::NV12Copy(s.Y + size_t(si.CropY) * sp + si.CropX, sp, s.UV + size_t(si.CropY / 2) * sp + (si.CropX & ~1),
                         sp, conv.y, conv.yStride, conv.uv, conv.uvStride, sw, sh);
        rc = 0;
        break;
    case MFX_FOURCC_YV12: {
        if (!s.Y || !s.U || !s.V) return MFX_ERR_UNDEFINED_BEHAVIOR;
        // The U and V planes have half the luma pitch, and one offset serves both because they are
        // laid out alike.
        int cp = sp / 2;
        size_t coff = size_t(si.CropY / 2) * cp + si.CropX / 2;
        rc = libyuv::I420ToNV12(s.Y + size_t(si.CropY) * sp + si.CropX, sp, s.U + coff, cp, s.V + coff, cp, conv.y,
                                conv.yStride, conv.uv, conv.uvStride, sw, sh);
        break;
    }
    case MFX_FOURCC_YUY2:
        if (!s.Y) return MFX_ERR_UNDEFINED_BEHAVIOR;
        rc = libyuv::YUY2ToNV12(s.Y + size_t(si.CropY) * sp + size_t(si.CropX) * 2, sp, conv.y, conv.yStride, conv.uv,
                                conv.uvStride, sw, sh);
        break;
    case MFX_FOURCC_RGB4:
        if (!s.B) return MFX_ERR_UNDEFINED_BEHAVIOR;
        // The libyuv name ARGB means B, G, R, A in memory order, so the B pointer is the start of
        // a 4-byte pixel.
        rc = libyuv::ARGBToNV12(s.B + size_t(si.CropY) * sp + size_t(si.CropX) * 4, sp, conv.y, conv.yStride, conv.uv,
                                conv.uvStride, sw, sh);
        break;
    default: return MFX_ERR_UNSUPPORTED;
    }
    if (rc != 0) return MFX_ERR_UNKNOWN;
    if (scale)
        libyuv::NV12Scale(conv.y, conv.yStride, conv.uv, conv.uvStride, sw, sh, target.y, target.yStride, target.uv,
                          target.uvStride, dw, dh, libyuv::kFilterBilinear);
    *syncp = session.NewSyncPoint();
    return MFX_ERR_NONE;
}

}  // namespace vuv::mfx
