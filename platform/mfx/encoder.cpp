// H.264 encoder of the Media SDK runtime, on x264. Every picture is encoded
// inside EncodeFrameAsync, so the encoder adds no delay of its own besides
// the B-frames it was asked for. Units leave with 4-byte start codes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "mfx/runtime_internal.h"
#include "win/windows.h"

namespace vuv::mfx {
namespace {

// Worker threads of one encoder. Fixed, so that a given input always gives
// the same bytes on any machine.
constexpr int kEncoderThreads = 4;

// Target usage runs from 1 (best quality) to 7 (best speed). 0 and values above 7 get the same
// preset as 4.
const char* PresetFor(mfxU16 targetUsage) {
    switch (targetUsage) {
    case 1: return "medium";
    case 2: return "fast";
    case 3: return "faster";
    case 5: return "superfast";
    case 6:
    case 7: return "ultrafast";
    default: return "veryfast";  // 4 and the encoder's default
    }
}

void LogToDebugger(void*, int level, const char* format, va_list args) {
    char line[512];
    // n is the length of the prefix, 16 characters for a warning, and the message is written right
    // behind it. vsnprintf cuts long messages to fit the 512 bytes, including the closing zero.
    int n = std::snprintf(line, sizeof line, "x264 [%s]: ", level == X264_LOG_ERROR ? "error" : "warning");
    std::vsnprintf(line + n, sizeof line - size_t(n), format, args);
    OutputDebugStringA(line);
}

// One operation in flight, or a decoder buffer of a single frame, leaves no room for reordered
// pictures. Open therefore drops B-frames when this holds.
bool IsLowLatency(const mfxVideoParam& par, const mfxExtCodingOption* co) {
    return par.AsyncDepth == 1 || (co && co->MaxDecFrameBuffering == 1);
}

// Copies one parameter record over another, keeping the target's list of
// extension buffers.
void CopyParamKeepExt(mfxVideoParam* to, const mfxVideoParam& from) {
    mfxExtBuffer** ext = to->ExtParam;
    mfxU16 n = to->NumExtParam;
    *to = from;
    to->ExtParam = ext;
    to->NumExtParam = n;
}

// 90 kHz time of a frame count at the stream's frame rate.
mfxI64 To90kHz(int64_t frames, const mfxFrameInfo& fi) {
    // Multiplying before dividing keeps fractional rates exact: 3 frames at 30000/1001 give 3 *
    // 90000 * 1001 / 30000 = 9009. Encoder::Check has refused a zero FrameRateExtN, so the
    // division is defined.
    return frames * 90000 * mfxI64(fi.FrameRateExtD) / mfxI64(fi.FrameRateExtN);
}

// REF marks pictures that others may predict from. A plain B picture is not one of them and falls
// to the default.
mfxU16 FrameTypeOf(int x264Type) {
    switch (x264Type) {
    case X264_TYPE_IDR: return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    case X264_TYPE_I:
    case X264_TYPE_KEYFRAME: return MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
    case X264_TYPE_P: return MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
    case X264_TYPE_BREF: return MFX_FRAMETYPE_B | MFX_FRAMETYPE_REF;
    default: return MFX_FRAMETYPE_B;
    }
}

// Appends NAL units, each behind a 00 00 00 01 start code. x264 writes them
// length-prefixed (4 bytes) and contiguous, so the prefixes are replaced.
void WriteWithStartCodes(uint8_t* dst, const x264_nal_t* nals, int count) {
    for (int i = 0; i < count; ++i) {
        // i_payload counts the 4-byte prefix, and the start code that replaces it is just as long.
        // The output is therefore exactly the sum of all i_payload values, which is how the
        // callers size dst.
        std::memcpy(dst, nals[i].p_payload, size_t(nals[i].i_payload));
        dst[0] = dst[1] = dst[2] = 0;
        dst[3] = 1;
        dst += nals[i].i_payload;
    }
}

// Holds one x264 encoder and at most one finished unit that the caller has not yet received. Open
// must succeed before any other method is used; Encoder::Create destroys the object if it does
// not.
class X264Encoder final : public Encoder {
public:
    ~X264Encoder() override {
        if (h_) x264_encoder_close(h_);
    }

    mfxStatus Open(const mfxVideoParam& par);
    mfxStatus GetVideoParam(mfxVideoParam* par) override;
    mfxStatus Encode(Session& session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                     mfxSyncPoint* syncp) override;

private:
    mfxStatus Deliver(Session& session, mfxBitstream* bs, mfxSyncPoint* syncp);

    x264_t* h_ = nullptr;
    // The caller's parameters, corrected by Open to what x264 really uses.
    mfxVideoParam par_ {};
    // Both sets are stored with their start codes, so their content begins at index 4.
    std::vector<uint8_t> sps_, pps_;
    int64_t nextPts_ = 0;
    // The last unit made, waiting for room in the caller's bitstream.
    std::vector<uint8_t> unit_;
    // True from the moment Encode has made a unit until Deliver has copied it out. While it is
    // set, Encode takes no new picture.
    bool unitPending_ = false;
    mfxU64 unitPts_ = 0;
    // Signed, because with B-frames the first decode times lie before zero.
    mfxI64 unitDts_ = 0;
    mfxU16 unitType_ = 0;
};

mfxStatus X264Encoder::Open(const mfxVideoParam& in) {
    par_ = in;
    // The extension buffers belong to the caller and may be gone after initialisation, so no
    // pointer to them is kept. They are read from the argument instead.
    par_.ExtParam = nullptr;
    par_.NumExtParam = 0;
    mfxInfoMFX& m = par_.mfx;
    const mfxFrameInfo& fi = m.FrameInfo;
    auto* co = reinterpret_cast<const mfxExtCodingOption*>(FindExtBuffer(in, MFX_EXTBUFF_CODING_OPTION));
    bool lowLatency = IsLowLatency(in, co);

    x264_param_t p;
    // This fills the whole structure, so it has to come before the individual settings below,
    // which override the preset.
    if (x264_param_default_preset(&p, PresetFor(m.TargetUsage), lowLatency ? "zerolatency" : nullptr) < 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    p.i_threads = kEncoderThreads;
    // Threads share the slices of one picture instead of working on successive pictures, which
    // would add a delay of several frames. Lookahead and macroblock tree are switched off for the
    // same reason, as they need pictures queued ahead.
    p.b_sliced_threads = 1;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.rc.b_mb_tree = 0;
    p.pf_log = LogToDebugger;
    p.i_log_level = X264_LOG_WARNING;

    // The visible size is coded, not the 16-aligned surface size, as with 1080 lines inside a
    // 1088-line surface.
    p.i_width = CropWidth(fi);
    p.i_height = CropHeight(fi);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = fi.FrameRateExtN;
    p.i_fps_den = fi.FrameRateExtD;
    // The time base is the inverse of the frame rate, so one tick is one picture and nextPts_ can
    // simply count pictures.
    p.i_timebase_num = fi.FrameRateExtD;
    p.i_timebase_den = fi.FrameRateExtN;
    p.b_vfr_input = 0;
    p.b_repeat_headers = 1;
    // With Annex B output x264 gives some units 3-byte start codes. Length prefixes are 4 bytes
    // for every unit, and WriteWithStartCodes depends on that.
    p.b_annexb = 0;
    p.b_aud = co && co->AUDelimiter == MFX_CODINGOPTION_ON;
    p.i_level_idc = -1;

    // GOP: strict GOPs put an IDR frame exactly every GopPicSize pictures.
    p.i_keyint_max = m.GopPicSize ? m.GopPicSize : 250;
    if (m.GopOptFlag & MFX_GOP_STRICT) {
        p.i_scenecut_threshold = 0;
        p.i_keyint_min = p.i_keyint_max;
    }
    p.b_open_gop = 0;
    // Reference distance N > 1 gives N - 1 B-frames between references.
    if (m.GopRefDist > 1 && !lowLatency) {
        // A distance of 4 gives 3 B-frames. The count is limited to 16, x264's maximum, and to one
        // less than the GOP length, so a GOP of 1 has none.
        p.i_bframe = std::min({int(m.GopRefDist) - 1, 16, std::max(p.i_keyint_max - 1, 0)});
        p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
        // A fixed pattern keeps the distance the caller asked for; adaptive placement could use
        // fewer B-frames.
        p.i_bframe_adaptive = X264_B_ADAPT_NONE;
    } else {
        p.i_bframe = 0;
    }
    if (lowLatency) {
        int refs = m.NumRefFrame ? m.NumRefFrame : p.i_frame_reference;
        // The decoder's buffer limits the references: 4 requested with MaxDecFrameBuffering 1
        // gives 1. At least one is kept so that P pictures remain possible.
        if (co && co->MaxDecFrameBuffering) refs = std::min(refs, int(co->MaxDecFrameBuffering));
        p.i_frame_reference = std::max(1, refs);
    } else if (m.NumRefFrame) {
        p.i_frame_reference = m.NumRefFrame;
    }

    // Rate control: both methods are average bit rate under a VBV; CBR caps
    // the peak at the target.
    int mult = std::max<int>(1, m.BRCParamMultiplier);
    p.rc.i_rc_method = X264_RC_ABR;
    // The rate fields are 16 bits wide and the multiplier extends them: 50000 with a multiplier of
    // 2 means 100000 kbit/s. A multiplier of 0 counts as 1.
    p.rc.i_bitrate = int(m.TargetKbps) * mult;
    p.rc.i_vbv_max_bitrate =
        m.RateControlMethod == MFX_RATECONTROL_VBR ? std::max<int>(m.MaxKbps * mult, p.rc.i_bitrate) : p.rc.i_bitrate;
    // Kilobytes become kilobits, so 500 KB gives 4000. Without a size, the buffer holds one second
    // at the peak rate.
    p.rc.i_vbv_buffer_size = m.BufferSizeInKB ? int(m.BufferSizeInKB) * 8 * mult : p.rc.i_vbv_max_bitrate;

    const char* profile = nullptr;
    // The high byte carries constraint flags, so only the low byte selects the profile. A value of
    // 0 leaves the choice to x264.
    switch (m.CodecProfile & 0xFF) {
    case MFX_PROFILE_AVC_BASELINE: profile = "baseline"; break;
    case MFX_PROFILE_AVC_MAIN:
        profile = "main";
        // x264 signals the lowest profile that covers the tools in use, and the ultrafast preset
        // turns CABAC off. Without this line a Main request could be reported as Baseline; the 8x8
        // transform does the same job for High.
        p.b_cabac = 1;
        break;
    case MFX_PROFILE_AVC_HIGH:
        profile = "high";
        p.analyse.b_transform_8x8 = 1;
        break;
    default: break;
    }
    // This comes after all other settings because it removes the tools that the profile does not
    // allow.
    if (profile && x264_param_apply_profile(&p, profile) < 0) return MFX_ERR_INVALID_VIDEO_PARAM;

    h_ = x264_encoder_open(&p);
    if (!h_) return MFX_ERR_INVALID_VIDEO_PARAM;

    x264_nal_t* nals;
    int count;
    if (x264_encoder_headers(h_, &nals, &count) < 0) return MFX_ERR_UNKNOWN;
    for (int i = 0; i < count; ++i) {
        // x264 also returns an SEI unit here, which is not kept.
        std::vector<uint8_t>* set = nals[i].i_type == NAL_SPS ? &sps_ : nals[i].i_type == NAL_PPS ? &pps_ : nullptr;
        if (!set) continue;
        set->resize(size_t(nals[i].i_payload));
        WriteWithStartCodes(set->data(), &nals[i], 1);
    }
    if (sps_.size() < 8 || pps_.empty()) return MFX_ERR_UNKNOWN;

    // Report what the encoder really uses.
    x264_param_t used;
    x264_encoder_parameters(h_, &used);
    // Behind the 4-byte start code come the NAL header at index 4, the profile at 5, the
    // constraint flags at 6 and the level at 7. For example, 00 00 00 01 67 64 00 28 reads as
    // profile 100 (High) and level 40 (4.0).
    m.CodecProfile = sps_[5];
    m.CodecLevel = sps_[7];
    m.GopRefDist = mfxU16(used.i_bframe + 1);
    m.GopPicSize = mfxU16(std::min(used.i_keyint_max, 0xFFFF));
    m.NumRefFrame = mfxU16(used.i_frame_reference);
    if (!m.RateControlMethod) m.RateControlMethod = MFX_RATECONTROL_CBR;
    if (lowLatency) par_.AsyncDepth = 1;
    // Room for the largest unit the encoder may make.
    m.BufferSizeInKB = mfxU16(std::min<uint32_t>(0xFFFF, (uint32_t(fi.Width) * fi.Height * 5 + 999) / 1000 / mult));
    return MFX_ERR_NONE;
}

mfxStatus X264Encoder::GetVideoParam(mfxVideoParam* par) {
    CopyParamKeepExt(par, par_);
    if (unitPending_) {
        // A caller whose bitstream was too small can ask here for the size it needs, rounded up:
        // 250400 bytes become 251.
        mfxU32 kb = mfxU32((unit_.size() + 999) / 1000);
        par->mfx.BufferSizeInKB = mfxU16(std::max<mfxU32>(par->mfx.BufferSizeInKB, std::min<mfxU32>(kb, 0xFFFF)));
    }
    if (auto* sets = reinterpret_cast<mfxExtCodingOptionSPSPPS*>(FindExtBuffer(*par, MFX_EXTBUFF_CODING_OPTION_SPSPPS))) {
        if (!sets->SPSBuffer || !sets->PPSBuffer) return MFX_ERR_NULL_PTR;
        // On input the size fields hold the room in each buffer, and on success they receive the
        // lengths used. Both are checked before either buffer is written, though the general
        // parameters have been copied by then.
        if (sets->SPSBufSize < sps_.size() || sets->PPSBufSize < pps_.size()) return MFX_ERR_NOT_ENOUGH_BUFFER;
        std::memcpy(sets->SPSBuffer, sps_.data(), sps_.size());
        std::memcpy(sets->PPSBuffer, pps_.data(), pps_.size());
        sets->SPSBufSize = mfxU16(sps_.size());
        sets->PPSBufSize = mfxU16(pps_.size());
    }
    return MFX_ERR_NONE;
}

// Appends the pending unit behind the data already in the bitstream. If it does not fit, the
// bitstream is left unchanged and the unit stays pending for the next Encode call.
mfxStatus X264Encoder::Deliver(Session& session, mfxBitstream* bs, mfxSyncPoint* syncp) {
    size_t used = size_t(bs->DataOffset) + bs->DataLength;
    // Testing MaxLength against used first keeps the unsigned subtraction from wrapping round.
    if (!bs->Data || bs->MaxLength < used || bs->MaxLength - used < unit_.size()) return MFX_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(bs->Data + used, unit_.data(), unit_.size());
    bs->DataLength += mfxU32(unit_.size());
    bs->TimeStamp = unitPts_;
    bs->DecodeTimeStamp = unitDts_;
    bs->FrameType = unitType_;
    bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    unitPending_ = false;
    *syncp = session.NewSyncPoint();
    return MFX_ERR_NONE;
}

mfxStatus X264Encoder::Encode(Session& session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                              mfxSyncPoint* syncp) {
    // A unit that did not fit last time goes out first; the caller repeats
    // the same picture, which is not encoded twice.
    if (unitPending_) return Deliver(session, bs, syncp);

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int bytes = 0;
    if (surface) {
        // The surface stays mapped for the length of this block, and the destructor releases it on
        // every way out.
        SurfaceAccess access(session, surface);
        if (!access.ok()) return MFX_ERR_LOCK_MEMORY;
        const mfxFrameData& d = access.data();
        const mfxFrameInfo& fi = surface->Info;
        mfxU32 pitch = SurfacePitch(d);
        const mfxFrameInfo& enc = par_.mfx.FrameInfo;
        if (!d.Y || !d.UV || pitch < CropWidth(enc) || fi.CropX + CropWidth(enc) > std::max(fi.Width, enc.Width))
            return MFX_ERR_UNDEFINED_BEHAVIOR;
        x264_picture_t pic;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_NV12;
        pic.img.i_plane = 2;
        pic.img.plane[0] = d.Y + size_t(fi.CropY) * pitch + fi.CropX;
        // NV12 chroma has half the rows but interleaves U and V, so a row is as many bytes wide as
        // in luma. With CropX 16, CropY 8 and pitch 2048, luma starts at 16400 and chroma at 4 *
        // 2048 + 16 = 8208. Clearing the lowest bit keeps the start on a U byte.
        pic.img.plane[1] = d.UV + size_t(fi.CropY / 2) * pitch + (fi.CropX & ~1);
        pic.img.i_stride[0] = pic.img.i_stride[1] = int(pitch);
        pic.i_pts = nextPts_++;
        if (ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR))
            pic.i_type = X264_TYPE_IDR;
        else if (ctrl && (ctrl->FrameType & MFX_FRAMETYPE_I))
            pic.i_type = X264_TYPE_I;
        // x264 copies the picture, so the surface is free when this returns.
        bytes = x264_encoder_encode(h_, &nals, &count, &pic, &out);
    } else {
        // No surface means draining. A flush call may return no bytes while pictures are still
        // held, so it is repeated until one unit comes out, an error occurs or nothing is left.
        while (bytes == 0 && x264_encoder_delayed_frames(h_) > 0)
            bytes = x264_encoder_encode(h_, &nals, &count, nullptr, &out);
    }
    if (bytes < 0) return MFX_ERR_UNKNOWN;
    // With a surface, this means x264 is holding the picture for reordering; without one, it means
    // the encoder is empty.
    if (bytes == 0) return MFX_ERR_MORE_DATA;

    // The units lie in memory that x264 reuses on its next call, so they are copied to survive a
    // failed delivery.
    unit_.resize(size_t(bytes));
    WriteWithStartCodes(unit_.data(), nals, count);
    unitPending_ = true;
    unitPts_ = mfxU64(To90kHz(out.i_pts, par_.mfx.FrameInfo));
    unitDts_ = To90kHz(out.i_dts, par_.mfx.FrameInfo);
    unitType_ = FrameTypeOf(out.i_type);
    return Deliver(session, bs, syncp);
}

}  // namespace

// Tests parameters without creating anything, so the query, initialisation and reset calls can
// share it.
mfxStatus Encoder::Check(const mfxVideoParam& par) {
    const mfxInfoMFX& m = par.mfx;
    const mfxFrameInfo& fi = m.FrameInfo;
    if (m.CodecId != MFX_CODEC_AVC) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (fi.FourCC != MFX_FOURCC_NV12 || fi.ChromaFormat != MFX_CHROMAFORMAT_YUV420) return MFX_ERR_INVALID_VIDEO_PARAM;
    // Surfaces must consist of whole 16x16 macroblocks, so a Height of 1080 is refused while 1088
    // with 1080 visible lines passes. The visible size needs only to be even, because chroma is
    // halved in both directions.
    if (!fi.Width || !fi.Height || fi.Width % 16 || fi.Height % 16) return MFX_ERR_INVALID_VIDEO_PARAM;
    mfxU16 w = CropWidth(fi), h = CropHeight(fi);
    if (w % 2 || h % 2 || fi.CropX + w > fi.Width || fi.CropY + h > fi.Height) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (!fi.FrameRateExtN || !fi.FrameRateExtD) return MFX_ERR_INVALID_VIDEO_PARAM;
    if (m.RateControlMethod != MFX_RATECONTROL_CBR && m.RateControlMethod != MFX_RATECONTROL_VBR &&
        m.RateControlMethod != 0)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (!m.TargetKbps) return MFX_ERR_INVALID_VIDEO_PARAM;
    switch (m.CodecProfile & 0xFF) {
    case 0:
    case MFX_PROFILE_AVC_BASELINE:
    case MFX_PROFILE_AVC_MAIN:
    case MFX_PROFILE_AVC_HIGH: break;
    default: return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    if (!(par.IOPattern & (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_IN_VIDEO_MEMORY)))
        return MFX_ERR_INVALID_VIDEO_PARAM;
    return MFX_ERR_NONE;
}

// Returns an encoder together with MFX_ERR_NONE, or null with the reason in *status. An encoder
// that fails part-way through Open is destroyed here along with its x264 handle.
std::unique_ptr<Encoder> Encoder::Create(const mfxVideoParam& par, mfxStatus* status) {
    *status = Check(par);
    if (*status != MFX_ERR_NONE) return nullptr;
    auto enc = std::make_unique<X264Encoder>();
    *status = enc->Open(par);
    if (*status != MFX_ERR_NONE) return nullptr;
    return enc;
}

}  // namespace vuv::mfx
