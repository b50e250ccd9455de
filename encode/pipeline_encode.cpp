/*
 * Turns raw pictures into encoded units with the Media SDK. EncodeFrame takes a free task and a
 * free surface, loads the picture, runs it through the VPP stage when its size or format differs
 * from what the encoder takes, and submits it asynchronously. Finished units reach the callback
 * later, when AcquireTask finds every task busy, or when DeliverOldestTask or Flush is called.
 * Init has to succeed first, and Flush has to come before Close if the pending units are wanted.
 */
#include "encode/pipeline_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "encode/common/d3d_frame_allocator.h"
#include "encode/common/sample_utils.h"
#include "encode/common/sys_mem_frame_allocator.h"

namespace {

const char kSource[] = "pipeline_encode";

// A macro rather than a function, so that __LINE__ names the line of the failing call.
#define PIPELINE_ERROR(status) PrintMfxError(status, kSource, __LINE__)

constexpr mfxU32 kParamSetBytes = 128;

mfxU16 Align16(mfxU16 v) { return mfxU16((v + 15) & ~15); }
mfxU16 Align32(mfxU16 v) { return mfxU16((v + 31) & ~31); }
// Media SDK surfaces need a height in multiples of 16 for progressive pictures and of 32
// otherwise, so 720 stays 720 or becomes 736.
mfxU16 AlignHeight(mfxU16 v, mfxU16 picStruct) {
    return picStruct == MFX_PICSTRUCT_PROGRESSIVE ? Align16(v) : Align32(v);
}

mfxU16 CropW(const mfxFrameSurface1* s) { return s->Info.CropW ? s->Info.CropW : s->Info.Width; }
mfxU16 CropH(const mfxFrameSurface1* s) { return s->Info.CropH ? s->Info.CropH : s->Info.Height; }
mfxU32 Pitch(const mfxFrameSurface1* s) { return mfxU32(s->Data.PitchHigh) << 16 | s->Data.PitchLow; }

// Reads just rowBytes of the last row, so the source need not be padded to a full stride at its
// end.
void CopyRows(BYTE* dst, mfxU32 dstPitch, const BYTE* src, mfxU32 srcStride, mfxU32 rowBytes, mfxU32 rows) {
    for (mfxU32 r = 0; r < rows; ++r) std::memcpy(dst + size_t(r) * dstPitch, src + size_t(r) * srcStride, rowBytes);
}

// Copies a 4:2:0 chroma plane of the picture's `columns` x `rows` samples
// (`sampleBytes` each) onto a surface plane that covers every pixel: an odd
// width or height leaves the surface one column or row more, which repeats
// the picture's last one.
void CopyChroma(BYTE* dst, mfxU32 dstPitch, const BYTE* src, mfxU32 srcStride, mfxU32 sampleBytes, mfxU32 width,
                mfxU32 height) {
    // A 5 x 5 NV12 picture has 2 x 2 chroma pairs here and 3 x 3 on the surface: row 2 repeats row
    // 1, and the third pair of each line repeats the second.
    const mfxU32 columns = width / 2, rows = height / 2;
    // A side of 1 has no chroma sample to repeat, so the surface plane stays as it was; without
    // this check rows - 1 would wrap.
    if (columns == 0 || rows == 0) return;
    for (mfxU32 r = 0; r < (height + 1) / 2; ++r) {
        BYTE* line = dst + size_t(r) * dstPitch;
        std::memcpy(line, src + size_t(std::min(r, rows - 1)) * srcStride, size_t(columns) * sampleBytes);
        if (width & 1) std::memcpy(line + size_t(columns) * sampleBytes, line + size_t(columns - 1) * sampleBytes, sampleBytes);
    }
}

void PrintPartialAcceleration() {
    OutputDebugStringA("WARNING: partial acceleration\n");
}

}  // namespace

void DeleteMfxEncoder(CMfxEncoder* encoder) {
    if (!encoder) return;
    if (encoder->pipeline) {
        encoder->pipeline->Close();
        delete encoder->pipeline;
    }
    delete encoder;
}

// Returns null on failure, with everything built so far freed. The caller owns the result and
// releases it with DeleteMfxEncoder; the callback is not owned and has to outlive the pipeline's
// deliveries.
CMfxEncoder* OpenMfxEncoder(const _ENCODING_PIPELINE_PARAM* record, IMfxEncoderCallback* callback) {
    auto* encoder = new (std::nothrow) CMfxEncoder;
    if (!encoder) return nullptr;
    encoder->pipeline = new (std::nothrow) CEncodingPipeline;
    if (!encoder->pipeline || encoder->pipeline->Init(record, callback) != MFX_ERR_NONE) {
        DeleteMfxEncoder(encoder);
        return nullptr;
    }
    return encoder;
}

CEncodingPipeline::CEncodingPipeline() = default;

CEncodingPipeline::~CEncodingPipeline() { Close(); }

// Builds the pipeline in dependency order: session, plug-in, allocator, parameters, components. A
// failure returns at once and leaves the parts made so far to Close, which the destructor also
// calls; initialised_ is set last, and Flush refuses to run without it.
mfxStatus CEncodingPipeline::Init(const _ENCODING_PIPELINE_PARAM* record, IMfxEncoderCallback* callback) {
    if (!record) return MFX_ERR_NULL_PTR;
    encParams_ = mfxVideoParam {};
    vppParams_ = mfxVideoParam {};
    callback_ = callback;
    context_ = record->context;
    multiViewFlags_ = record->multiViewFlags;

    mfxStatus status = OpenMfxSession(session_, record->hardware != 0);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    mfxVersion version {};
    status = session_.QueryVersion(&version);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    // Codec plug-ins: the session's own encoder serves H.264, and the table
    // has no plug-in for it.
    if (version.Major != 0 && CheckApiFeature(&version, MFX_API_FEATURE_PLUGINS)) {
        // A hardware plug-in is looked up first, and the general encoder entry serves when there
        // is none; no entry at all means nothing is loaded.
        const mfxPluginUID* uid = record->hardware ? FindPluginUid(MFX_PLUGIN_RECORD_HW_ENCODER, record->codec) : nullptr;
        if (!uid) uid = FindPluginUid(MFX_PLUGIN_RECORD_ENCODER, record->codec);
        if (uid) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            status = MFXVideoUSER_Load(session_, uid, 1);
#pragma GCC diagnostic pop
            if (status != MFX_ERR_NONE) {
                PIPELINE_ERROR(status);
                return status;
            }
        }
    }

    memoryType_ = record->memoryType;
    deviceManager_ = record->deviceManager;
    status = CreateFrameAllocator();
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    status = FillEncoderParams(record);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    status = FillVppParams(record);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }

    encoder_ = new (std::nothrow) MFXVideoENCODE(session_);
    if (!encoder_) {
        PIPELINE_ERROR(MFX_ERR_MEMORY_ALLOC);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // NV12 input of the output size is loaded straight into an encoder surface. A 1280 x 720 YUY2
    // picture encoded at 1280 x 720 still needs the stage for its format.
    if (record->srcWidth != record->dstWidth || record->srcHeight != record->dstHeight ||
        record->inputFourcc != MFX_FOURCC_NV12) {
        vpp_ = new (std::nothrow) MFXVideoVPP(session_);
        if (!vpp_) {
            PIPELINE_ERROR(MFX_ERR_MEMORY_ALLOC);
            return MFX_ERR_MEMORY_ALLOC;
        }
    }

    asyncDepth_ = kAsyncDepth;
    status = InitComponents(record);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    initialised_ = true;
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::FillEncoderParams(const _ENCODING_PIPELINE_PARAM* record) {
    mfxInfoMFX& m = encParams_.mfx;
    m.CodecId = record->codec;
    m.TargetUsage = record->targetUsage;
    m.TargetKbps = record->bitRate;
    m.RateControlMethod = MFX_RATECONTROL_CBR;
    mfxStatus status = FrameRateToRatio(record->frameRate, &m.FrameInfo.FrameRateExtN, &m.FrameInfo.FrameRateExtD);
    if (status != MFX_ERR_NONE) return status;
    m.EncodedOrder = 0;

    encExtParams_.clear();
    // An async depth of 1 keeps the encoder from queueing several pictures, and a decoder buffer
    // of one frame lets the receiver show pictures without delay. codingOption_ is a member
    // because encParams_ keeps pointing at it after this method returns.
    if (record->lowLatency) {
        encParams_.AsyncDepth = 1;
        m.RateControlMethod = MFX_RATECONTROL_VBR;
        m.NumRefFrame = 5;
        codingOption_ = mfxExtCodingOption {};
        codingOption_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
        codingOption_.Header.BufferSz = sizeof codingOption_;
        codingOption_.MaxDecFrameBuffering = 1;
        codingOption_.RefPicMarkRep = record->refPicMarkRep;
        encExtParams_.push_back(&codingOption_.Header);
        lowLatency_ = true;
    } else {
        lowLatency_ = false;
    }

    encParams_.IOPattern = memoryType_ == 1 ? MFX_IOPATTERN_IN_VIDEO_MEMORY : MFX_IOPATTERN_IN_SYSTEM_MEMORY;

    mfxFrameInfo& fi = m.FrameInfo;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    fi.PicStruct = record->picStruct;
    // Width and height describe the aligned surface, the crop the real picture: a progressive 1920
    // x 1080 is stored as 1920 x 1088 with a crop height of 1080.
    fi.Width = Align16(record->dstWidth);
    fi.Height = AlignHeight(record->dstHeight, record->picStruct);
    fi.CropX = fi.CropY = 0;
    fi.CropW = record->dstWidth;
    fi.CropH = record->dstHeight;

    if (record->profile) m.CodecProfile = mfxU16(record->profile);
    if (record->gopSize || record->gopRefDist) {
        m.GopOptFlag = MFX_GOP_STRICT;
        m.GopPicSize = mfxU16(record->gopSize);
        m.GopRefDist = mfxU16(record->gopRefDist);
    }
    // Taken after the last push_back, since growing the vector may move its data.
    if (!encExtParams_.empty()) {
        encParams_.ExtParam = encExtParams_.data();
        encParams_.NumExtParam = mfxU16(encExtParams_.size());
    }
    return MFX_ERR_NONE;
}

// Describes the conversion from the source to the encoder's NV12 input. It runs after
// FillEncoderParams, whose frame rate ratio it copies, and it runs even when no VPP stage is made,
// because EncodeFrame picks the loader from vpp.In.FourCC.
mfxStatus CEncodingPipeline::FillVppParams(const _ENCODING_PIPELINE_PARAM* record) {
    vppParams_.IOPattern = memoryType_ == 1 ? (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY)
                                            : (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    mfxFrameInfo& in = vppParams_.vpp.In;
    in.FourCC = record->inputFourcc;
    in.ChromaFormat = record->inputFourcc == MFX_FOURCC_YUY2   ? MFX_CHROMAFORMAT_YUV422
                      : record->inputFourcc == MFX_FOURCC_RGB4 ? MFX_CHROMAFORMAT_YUV444
                                                               : MFX_CHROMAFORMAT_YUV420;
    in.PicStruct = record->picStruct;
    in.FrameRateExtN = encParams_.mfx.FrameInfo.FrameRateExtN;
    in.FrameRateExtD = encParams_.mfx.FrameInfo.FrameRateExtD;
    in.Width = Align16(record->srcWidth);
    in.Height = AlignHeight(record->srcHeight, record->picStruct);
    in.CropX = in.CropY = 0;
    in.CropW = record->srcWidth;
    in.CropH = record->srcHeight;

    mfxFrameInfo& out = vppParams_.vpp.Out;
    out = in;
    out.FourCC = MFX_FOURCC_NV12;
    out.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    out.Width = Align16(record->dstWidth);
    out.Height = AlignHeight(record->dstHeight, record->picStruct);
    // The scaled picture fills the output crop.
    out.CropW = record->dstWidth;
    out.CropH = record->dstHeight;

    mfxStatus status = SetVppExclusions();
    if (status != MFX_ERR_NONE) return status;
    vppExtParams_.assign(1, &vppDoNotUse_.Header);
    vppParams_.ExtParam = vppExtParams_.data();
    vppParams_.NumExtParam = 1;
    return MFX_ERR_NONE;
}

// Lists the filters the stage has to leave off, which it might otherwise apply by default. The old
// list is freed first so that a second Init does not leak it.
mfxStatus CEncodingPipeline::SetVppExclusions() {
    FreeVppExclusions();
    vppDoNotUse_.Header.BufferId = MFX_EXTBUFF_VPP_DONOTUSE;
    vppDoNotUse_.Header.BufferSz = sizeof vppDoNotUse_;
    vppDoNotUse_.AlgList = new (std::nothrow) mfxU32[4];
    if (!vppDoNotUse_.AlgList) return MFX_ERR_MEMORY_ALLOC;
    vppDoNotUse_.NumAlg = 4;
    vppDoNotUse_.AlgList[0] = MFX_EXTBUFF_VPP_DENOISE;
    vppDoNotUse_.AlgList[1] = MFX_EXTBUFF_VPP_SCENE_ANALYSIS;
    vppDoNotUse_.AlgList[2] = MFX_EXTBUFF_VPP_DETAIL;
    vppDoNotUse_.AlgList[3] = MFX_EXTBUFF_VPP_PROCAMP;
    return MFX_ERR_NONE;
}

void CEncodingPipeline::FreeVppExclusions() {
    delete[] vppDoNotUse_.AlgList;
    vppDoNotUse_.AlgList = nullptr;
    vppDoNotUse_.NumAlg = 0;
}

// With video memory the session gets the device manager, unless it runs in software, and the
// allocator itself, so surfaces travel as memory ids. With system memory the session is told
// nothing, and AllocSurfaces has to fill in mapped pointers instead; externalAlloc_ records which
// case holds.
mfxStatus CEncodingPipeline::CreateFrameAllocator() {
    if (memoryType_ == 1) {
        mfxIMPL impl = 0;
        mfxStatus status = session_.QueryIMPL(&impl);
        if (status != MFX_ERR_NONE) return status;
        if (MFX_IMPL_BASETYPE(impl) != MFX_IMPL_SOFTWARE) {
            status = session_.SetHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER, deviceManager_);
            if (status != MFX_ERR_NONE) return status;
        }
        auto* params = new (std::nothrow) D3DAllocatorParams;
        auto* allocator = new (std::nothrow) D3DFrameAllocator;
        // Stored before the null check, so that DeleteFrameAllocator frees whichever of the two
        // was made.
        allocatorParams_ = params;
        allocator_ = allocator;
        if (!params || !allocator) return MFX_ERR_MEMORY_ALLOC;
        params->manager = deviceManager_;
        params->surfaceUsage = 0;
        status = session_.SetFrameAllocator(allocator_);
        if (status != MFX_ERR_NONE) return status;
        externalAlloc_ = true;
    } else {
        allocator_ = new (std::nothrow) SysMemFrameAllocator;
        if (!allocator_) return MFX_ERR_MEMORY_ALLOC;
    }
    return allocator_->Init(allocatorParams_);
}

void CEncodingPipeline::DeleteFrameAllocator() {
    if (allocator_) allocator_->Close();
    delete allocator_;
    allocator_ = nullptr;
    delete allocatorParams_;
    allocatorParams_ = nullptr;
    externalAlloc_ = false;
}

mfxStatus CEncodingPipeline::InitComponents(const _ENCODING_PIPELINE_PARAM* record) {
    if (!record) return MFX_ERR_NULL_PTR;
    if (!encoder_) return MFX_ERR_NOT_INITIALIZED;

    mfxStatus status = encoder_->Close();
    if (status != MFX_ERR_NONE && status != MFX_ERR_NOT_INITIALIZED) {
        PIPELINE_ERROR(status);
        return status;
    }
    if (vpp_) {
        status = vpp_->Close();
        if (status != MFX_ERR_NONE && status != MFX_ERR_NOT_INITIALIZED) {
            PIPELINE_ERROR(status);
            return status;
        }
    }
    // Surfaces go after the encoder and the VPP stage have closed, since either might still be
    // using them.
    FreeEncodeSurfaces();
    taskPool_.Close();

    status = AllocSurfaces();
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }

    status = encoder_->Init(&encParams_);
    if (status == MFX_WRN_PARTIAL_ACCELERATION) {
        PrintPartialAcceleration();
        status = MFX_ERR_NONE;
    }
    if (status < MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    if (vpp_) {
        status = vpp_->Init(&vppParams_);
        if (status == MFX_WRN_PARTIAL_ACCELERATION) {
            PrintPartialAcceleration();
            status = MFX_ERR_NONE;
        }
        if (status < MFX_ERR_NONE) {
            PIPELINE_ERROR(status);
            return status;
        }
    }

    // Parameter sets, as the encoder will write them.
    spsPps_ = mfxExtCodingOptionSPSPPS {};
    spsPps_.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
    spsPps_.Header.BufferSz = sizeof spsPps_;
    spsPps_.SPSBuffer = spsBuffer_;
    spsPps_.PPSBuffer = ppsBuffer_;
    spsPps_.SPSBufSize = kParamSetBytes;
    spsPps_.PPSBufSize = kParamSetBytes;
    encExtParamsSpsPps_.assign(1, &spsPps_.Header);
    // Replaces the extension list of FillEncoderParams, which the encoder has already read in
    // Init; this one asks it to write the SPS and PPS out.
    encParams_.ExtParam = encExtParamsSpsPps_.data();
    encParams_.NumExtParam = 1;
    status = encoder_->GetVideoParam(&encParams_);
    if (status != MFX_ERR_NONE) {
        // Otherwise GetExtraData would report 128 bytes of each set as if they had been written.
        spsPps_.SPSBufSize = spsPps_.PPSBufSize = 0;
        PIPELINE_ERROR(status);
        return status;
    }

    const mfxFrameInfo& fi = encParams_.mfx.FrameInfo;
    // The single low latency task makes a new picture wait for the pending unit. Otherwise there
    // are two tasks per step of async depth. A buffer starts at four bytes per pixel of the
    // aligned frame, 8355840 for 1920 x 1088, and EncodeSurface enlarges it if a unit needs more.
    status = taskPool_.Init(&session_, callback_, context_, lowLatency_ ? 1 : 2u * asyncDepth_,
                            mfxU32(fi.Width) * fi.Height * 4);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::AllocSurfaces() {
    if (!allocator_) return MFX_ERR_NOT_INITIALIZED;
    mfxFrameAllocRequest encRequest {};
    mfxFrameAllocRequest vppRequest[2] {};
    mfxStatus status = encoder_->QueryIOSurf(&encParams_, &encRequest);
    if (status != MFX_ERR_NONE) return status;
    if (vpp_) {
        status = vpp_->QueryIOSurf(&vppParams_, vppRequest);
        if (status != MFX_ERR_NONE) return status;
    }

    mfxU16 encCount, vppCount;
    if (lowLatency_) {
        encCount = 1;
        vppCount = 1;
    } else {
        mfxU16 vppOut = vpp_ ? vppRequest[1].NumFrameSuggested : 0;
        // The encoder's input surfaces double as the VPP stage's output, so both needs are added
        // up. With suggestions of 5 and 3 and an async depth of 4 the count is 5 + 3 + 4 - 2 = 10;
        // without the stage it is 5 + 1 + 4 - 2 = 8.
        encCount = mfxU16(encRequest.NumFrameSuggested + std::max<mfxU16>(vppOut, 1) + asyncDepth_ - 2);
        vppCount = mfxU16(vppRequest[0].NumFrameSuggested + asyncDepth_ - 1);
    }

    encRequest.NumFrameMin = encRequest.NumFrameSuggested = encCount;
    encRequest.Info = encParams_.mfx.FrameInfo;
    if (vpp_) encRequest.Type |= MFX_MEMTYPE_FROM_VPPOUT;
    status = allocator_->Alloc(allocator_->pthis, &encRequest, &encResponse_);
    if (status != MFX_ERR_NONE) return status;
    if (vpp_) {
        vppRequest[0].NumFrameMin = vppRequest[0].NumFrameSuggested = vppCount;
        vppRequest[0].Info = vppParams_.vpp.In;
        status = allocator_->Alloc(allocator_->pthis, &vppRequest[0], &vppResponse_);
        if (status != MFX_ERR_NONE) return status;
    }

    // Makes one surface header per frame the allocator really gave. A failure leaves the partly
    // filled array in the member, where FreeEncodeSurfaces finds it.
    auto build = [&](const mfxFrameAllocResponse& response, const mfxFrameInfo& info,
                     mfxFrameSurface1** out) -> mfxStatus {
        *out = new (std::nothrow) mfxFrameSurface1[response.NumFrameActual]();
        if (!*out) return MFX_ERR_MEMORY_ALLOC;
        for (mfxU16 i = 0; i < response.NumFrameActual; ++i) {
            mfxFrameSurface1& s = (*out)[i];
            s.Info = info;
            if (externalAlloc_) {
                s.Data.MemId = response.mids[i];
            } else {
                // System frames stay mapped until they are freed.
                mfxStatus st = allocator_->Lock(allocator_->pthis, response.mids[i], &s.Data);
                if (st != MFX_ERR_NONE) return st;
            }
        }
        return MFX_ERR_NONE;
    };
    status = build(encResponse_, encParams_.mfx.FrameInfo, &encSurfaces_);
    if (status == MFX_ERR_NONE && vpp_) status = build(vppResponse_, vppParams_.vpp.In, &vppSurfaces_);
    return status;
}

// Drops the headers first, as they refer to the frames, then the frames themselves. The responses
// are cleared so that a second call does not free the frames again.
void CEncodingPipeline::FreeEncodeSurfaces() {
    delete[] encSurfaces_;
    encSurfaces_ = nullptr;
    delete[] vppSurfaces_;
    vppSurfaces_ = nullptr;
    if (allocator_) {
        if (encResponse_.mids) allocator_->Free(allocator_->pthis, &encResponse_);
        if (vppResponse_.mids) allocator_->Free(allocator_->pthis, &vppResponse_);
    }
    encResponse_ = mfxFrameAllocResponse {};
    vppResponse_ = mfxFrameAllocResponse {};
}

mfxStatus CEncodingPipeline::GrowBitstream(mfxBitstream* bitstream) {
    mfxVideoParam par {};
    mfxStatus status = encoder_->GetVideoParam(&par);
    if (status != MFX_ERR_NONE) return status;
    // On failure the task keeps its buffer and pending bytes: only this
    // unit is lost.
    return ExtendBitstream(bitstream, mfxU32(par.mfx.BufferSizeInKB) * 1000);
}

// Units are delivered here as a side effect: when no task is free, the oldest one is waited for
// and handed to the callback before its task is reused. A full pool therefore slows the caller
// down to the encoder's pace.
mfxStatus CEncodingPipeline::AcquireTask(_ENCODE_TASK** task) {
    mfxStatus status = taskPool_.AcquireTask(task);
    if (status != MFX_ERR_NOT_FOUND) return status;
    status = taskPool_.DeliverOldestTask();
    if (status == MFX_ERR_ABORTED)
        PIPELINE_ERROR(status);  // that unit is lost; its task is free again
    else if (status < MFX_ERR_NONE)
        return status;
    // After a wait that did not finish the task is still busy: NOT_FOUND.
    return taskPool_.AcquireTask(task);
}

mfxStatus CEncodingPipeline::DeliverOldestTask() { return taskPool_.DeliverOldestTask(); }

mfxStatus CEncodingPipeline::TakeEncoderSurface(mfxFrameSurface1** surface) {
    mfxU16 index = WaitFreeSurface(encSurfaces_, encResponse_.NumFrameActual);
    if (index == MFX_NO_FREE_SURFACE) return MFX_ERR_MEMORY_ALLOC;
    *surface = &encSurfaces_[index];
    return MFX_ERR_NONE;
}

// A key frame request serves one picture; a null control pointer leaves the frame type to the
// encoder again.
void CEncodingPipeline::ClearKeyFrameRequest() {
    encodeCtrl_.FrameType = 0;
    encodeCtrlPtr_ = nullptr;
}

// A warning without a sync point means nothing was started, so the call is repeated, after 1 ms
// when the device is busy. A warning with one counts as success. MORE_DATA and MORE_SURFACE are
// negative codes and go back to the caller. A null input drains the stage.
mfxStatus CEncodingPipeline::RunVpp(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* syncp) {
    for (;;) {
        *syncp = nullptr;
        mfxStatus status = vpp_->RunFrameVPPAsync(in, out, nullptr, syncp);
        if (status > MFX_ERR_NONE && !*syncp) {
            if (status == MFX_WRN_DEVICE_BUSY) Sleep(1);
            continue;
        }
        return status > MFX_ERR_NONE ? MFX_ERR_NONE : status;
    }
}

// Submits one surface, or with a null surface asks for a picture the encoder still holds. On
// success encSyncPoint is set, which makes the task busy until its unit is delivered. MORE_DATA
// without a sync point means there is no unit yet, so the task can be reused for the next picture.
mfxStatus CEncodingPipeline::EncodeSurface(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, _ENCODE_TASK* task) {
    for (;;) {
        mfxStatus status = encoder_->EncodeFrameAsync(ctrl, surface, &task->bitstream, &task->encSyncPoint);
        if (status > MFX_ERR_NONE) {
            if (task->encSyncPoint) return MFX_ERR_NONE;
            if (status == MFX_WRN_DEVICE_BUSY) Sleep(1);
            continue;
        }
        if (status == MFX_ERR_NOT_ENOUGH_BUFFER) {
            mfxStatus grown = GrowBitstream(&task->bitstream);
            if (grown != MFX_ERR_NONE) return grown;
            continue;
        }
        if (!task->encSyncPoint) task->vppSyncPoints.clear();  // the task stays free
        return status;
    }
}

mfxStatus CEncodingPipeline::EncodeFrame(const void* picture) {
    // Stride 0 means packed rows. RGB4 pictures are taken as bottom-up, the usual order of Windows
    // bitmaps; the flag has no effect on the other formats.
    return EncodeFrame(picture, 0, vppParams_.vpp.In.FourCC == MFX_FOURCC_RGB4);
}

mfxStatus CEncodingPipeline::CopyVideoSurface(const void* picture, mfxFrameSurface1* target) {
    // Here the picture is a Direct3D 9 surface, not a block of bytes. GetDevice adds a reference,
    // which Release gives back after the copy.
    auto* source = static_cast<IDirect3DSurface9*>(const_cast<void*>(picture));
    IDirect3DDevice9* device = nullptr;
    if (FAILED(source->GetDevice(&device)) || !device) return MFX_ERR_UNKNOWN;
    HRESULT hr = device->StretchRect(source, nullptr, static_cast<IDirect3DSurface9*>(target->Data.MemId), nullptr,
                                     D3DTEXF_NONE);
    device->Release();
    return FAILED(hr) ? MFX_ERR_UNKNOWN : MFX_ERR_NONE;
}

// A result of MFX_ERR_NONE means the picture was accepted, not that its unit is out. A failure
// before the encoder call leaves the task without a sync point and so still free. A pending key
// frame request survives a failure and applies to the next accepted picture.
mfxStatus CEncodingPipeline::EncodeFrame(const void* picture, mfxU32 stride, bool bottomUp) {
    if (!encoder_) return MFX_ERR_NOT_INITIALIZED;

    _ENCODE_TASK* task = nullptr;
    mfxStatus status = AcquireTask(&task);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    mfxFrameSurface1* encSurface = nullptr;
    status = TakeEncoderSurface(&encSurface);
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }
    mfxFrameSurface1* vppSurface = nullptr;
    if (vpp_) {
        mfxU16 index = WaitFreeSurface(vppSurfaces_, vppResponse_.NumFrameActual);
        if (index == MFX_NO_FREE_SURFACE) {
            PIPELINE_ERROR(MFX_ERR_MEMORY_ALLOC);
            return MFX_ERR_MEMORY_ALLOC;
        }
        vppSurface = &vppSurfaces_[index];
    }
    mfxFrameSurface1* target = vpp_ ? vppSurface : encSurface;

    if (memoryType_ == 1) {
        status = picture ? CopyVideoSurface(picture, target) : MFX_ERR_NOT_INITIALIZED;
    } else {
        auto* bytes = static_cast<const BYTE*>(picture);
        switch (vppParams_.vpp.In.FourCC) {
        case MFX_FOURCC_NV12: status = LoadFrameNV12(target, bytes, stride); break;
        case MFX_FOURCC_YV12: status = LoadFrameI420(target, bytes, stride); break;
        case MFX_FOURCC_YUY2: status = LoadFrameYUY2(target, bytes, stride); break;
        case MFX_FOURCC_RGB4: status = LoadFrameRGB4(target, bytes, stride, bottomUp); break;
        default: status = MFX_ERR_NONE; break;  // submitted as it stands
        }
    }
    if (status != MFX_ERR_NONE) {
        PIPELINE_ERROR(status);
        return status;
    }

    if (vpp_) {
        mfxSyncPoint vppSync = nullptr;
        status = RunVpp(vppSurface, encSurface, &vppSync);
        if (status == MFX_ERR_MORE_DATA) {
            ClearKeyFrameRequest();  // the stage holds the picture
            return MFX_ERR_NONE;
        }
        // MORE_SURFACE comes with a finished output, so that picture goes on to the encoder.
        if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_SURFACE) {
            PIPELINE_ERROR(status);
            return status;
        }
        if (vppSync) task->vppSyncPoints.push_back(vppSync);
    }

    status = EncodeSurface(encodeCtrlPtr_, encSurface, task);
    // MORE_DATA is normal while the encoder gathers pictures for reordering.
    if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_DATA && status != MFX_ERR_MORE_BITSTREAM) {
        PIPELINE_ERROR(status);
        return status;
    }
    ClearKeyFrameRequest();
    return MFX_ERR_NONE;
}

// Drains the stages in the order pictures pass through them: VPP, encoder, task pool. Each step
// feeds the next, so another order would leave pictures behind.
mfxStatus CEncodingPipeline::Flush() {
    if (!encoder_ || !initialised_) return MFX_ERR_NOT_INITIALIZED;
    mfxStatus status = MFX_ERR_NONE;
    _ENCODE_TASK* task = nullptr;

    // Pictures the VPP stage still holds.
    while (vpp_) {
        mfxFrameSurface1* encSurface = nullptr;
        status = TakeEncoderSurface(&encSurface);
        if (status != MFX_ERR_NONE) {
            PIPELINE_ERROR(status);
            return status;
        }
        mfxSyncPoint vppSync = nullptr;
        status = RunVpp(nullptr, encSurface, &vppSync);
        if (status == MFX_ERR_MORE_SURFACE) continue;
        if (status != MFX_ERR_NONE) break;
        status = AcquireTask(&task);
        if (status != MFX_ERR_NONE) {
            PIPELINE_ERROR(status);
            return status;
        }
        if (vppSync) task->vppSyncPoints.push_back(vppSync);
        status = EncodeSurface(nullptr, encSurface, task);
        if (status != MFX_ERR_NONE && status != MFX_ERR_MORE_DATA && status != MFX_ERR_MORE_BITSTREAM) {
            PIPELINE_ERROR(status);
            return status;
        }
    }
    if (vpp_ && status != MFX_ERR_MORE_DATA) {
        PIPELINE_ERROR(status);
        return status;
    }

    // Pictures the encoder still holds.
    do {
        status = AcquireTask(&task);
        if (status != MFX_ERR_NONE) {
            PIPELINE_ERROR(status);
            return status;
        }
        // A success occupies the task, so the next AcquireTask may deliver an older unit to make
        // room.
        status = EncodeSurface(nullptr, nullptr, task);
    } while (status == MFX_ERR_NONE);
    if (status != MFX_ERR_MORE_DATA && status != MFX_ERR_MORE_BITSTREAM) {
        PIPELINE_ERROR(status);
        return status;
    }

    // Everything still pending, oldest first.
    for (;;) {
        status = taskPool_.DeliverOldestTask();
        if (status == MFX_ERR_NONE) continue;
        if (status == MFX_ERR_ABORTED) {
            PIPELINE_ERROR(status);  // that unit is lost; the rest go on
            continue;
        }
        break;
    }
    // NOT_FOUND means no busy task is left, the normal end.
    if (status == MFX_ERR_NOT_FOUND || status > MFX_ERR_NONE) return MFX_ERR_NONE;
    PIPELINE_ERROR(status);
    return status;
}

// The sizes are those the encoder wrote back, capped at the buffer size. An SPS of 30 bytes and a
// PPS of 8 give 38 bytes, the PPS directly behind the SPS. The buffer belongs to the pipeline and
// is rewritten by the next call.
mfxU32 CEncodingPipeline::GetExtraData(BYTE** out) {
    mfxU32 sps = std::min<mfxU32>(spsPps_.SPSBuffer ? spsPps_.SPSBufSize : 0, kParamSetBytes);
    mfxU32 pps = std::min<mfxU32>(spsPps_.PPSBuffer ? spsPps_.PPSBufSize : 0, kParamSetBytes);
    std::memcpy(extraData_, spsBuffer_, sps);
    std::memcpy(extraData_ + sps, ppsBuffer_, pps);
    extraDataLength_ = sps + pps;
    if (out) *out = extraData_;
    return extraDataLength_;
}

mfxStatus CEncodingPipeline::ForceKeyFrame() {
    // This just records the request, so several calls before one picture yield one key frame. IDR
    // also stops later pictures from referring to earlier ones, so a decoder can start there.
    encodeCtrl_.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    encodeCtrlPtr_ = &encodeCtrl_;
    return MFX_ERR_NONE;
}

// The order matters: the encoder and the VPP stage let go of the surfaces, the surfaces are
// returned through the allocator, and the session they were created on closes last. Pointers are
// nulled, so a second call, such as the destructor's, finds nothing to free.
void CEncodingPipeline::Close() {
    initialised_ = false;
    delete encoder_;
    encoder_ = nullptr;
    delete vpp_;
    vpp_ = nullptr;
    FreeVppExclusions();
    FreeEncodeSurfaces();
    DeleteFrameAllocator();
    taskPool_.Close();
    session_.Close();
    spsPps_.SPSBufSize = spsPps_.PPSBufSize = 0;
}

// --- Loaders --------------------------------------------------------------------

mfxStatus CEncodingPipeline::LoadFrameNV12(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride) {
    if (!picture) return MFX_ERR_NOT_INITIALIZED;
    mfxU32 w = CropW(surface), h = CropH(surface), pitch = Pitch(surface);
    mfxU32 s = stride ? stride : w;
    // The stride counts bytes and may exceed the width but not fall below it, or rows would
    // overlap.
    if (s < w || !surface->Data.Y || !surface->Data.UV) return MFX_ERR_UNSUPPORTED;
    const mfxFrameInfo& fi = surface->Info;
    CopyRows(surface->Data.Y + size_t(fi.CropY) * pitch + fi.CropX, pitch, picture, s, w, h);
    // The chroma plane starts right after the luma, at 2073600 for a packed 1920 x 1080 picture. A
    // U and V pair takes 2 bytes for 2 pixels across, so CropX is the byte offset in both planes.
    CopyChroma(surface->Data.UV + size_t(fi.CropY / 2) * pitch + fi.CropX, pitch, picture + size_t(s) * h, s, 2, w, h);
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::LoadFrameI420(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride) {
    if (!picture) return MFX_ERR_NOT_INITIALIZED;
    mfxU32 w = CropW(surface), h = CropH(surface), pitch = Pitch(surface);
    mfxU32 s = stride ? stride : w;
    if (s < w || !surface->Data.Y || !surface->Data.U || !surface->Data.V) return MFX_ERR_UNSUPPORTED;
    const mfxFrameInfo& fi = surface->Info;
    CopyRows(surface->Data.Y + size_t(fi.CropY) * pitch + fi.CropX, pitch, picture, s, w, h);
    // The picture's first chroma plane goes to U, the second to V; the
    // second starts at stride x height x 5 / 4, where the converter puts it
    // (right behind the first for even heights).
    size_t chroma = size_t(fi.CropY / 2) * (pitch / 2) + fi.CropX / 2;
    // For a packed 640 x 480 picture the first chroma plane starts at 307200 and the second at
    // 384000; both use half the luma stride.
    const BYTE* first = picture + size_t(s) * h;
    const BYTE* second = picture + size_t(s) * h * 5 / 4;
    CopyChroma(surface->Data.U + chroma, pitch / 2, first, s / 2, 1, w, h);
    CopyChroma(surface->Data.V + chroma, pitch / 2, second, s / 2, 1, w, h);
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::LoadFrameYUY2(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride) {
    if (!picture) return MFX_ERR_NOT_INITIALIZED;
    mfxU32 w = CropW(surface), h = CropH(surface), pitch = Pitch(surface);
    // YUY2 packs two bytes per pixel into one plane, so a packed row of 640 pixels takes 1280
    // bytes and there is no chroma plane to copy.
    mfxU32 s = stride ? stride : 2 * w;
    if (s < 2 * w || !surface->Data.Y) return MFX_ERR_UNSUPPORTED;
    const mfxFrameInfo& fi = surface->Info;
    CopyRows(surface->Data.Y + size_t(fi.CropY) * pitch + size_t(fi.CropX) * 2, pitch, picture, s, 2 * w, h);
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::LoadFrameRGB4(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride,
                                           bool bottomUp) {
    if (!picture) return MFX_ERR_NOT_INITIALIZED;
    mfxU32 w = CropW(surface), h = CropH(surface), pitch = Pitch(surface);
    mfxU32 s = stride ? stride : 4 * w;
    if (s < 4 * w || !surface->Data.B) return MFX_ERR_UNSUPPORTED;
    const mfxFrameInfo& fi = surface->Info;
    BYTE* base = surface->Data.B + size_t(fi.CropY) * pitch + size_t(fi.CropX) * 4;
    for (mfxU32 r = 0; r < h; ++r) {
        // Bottom-up input has its first row at the foot of the picture: with 720 rows, row 0 lands
        // on 719 and row 719 on 0.
        mfxU32 row = bottomUp ? h - 1 - r : r;
        std::memcpy(base + size_t(row) * pitch, picture + size_t(r) * s, size_t(w) * 4);
    }
    return MFX_ERR_NONE;
}
