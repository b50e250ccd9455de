// H.264 encoding pipeline: pictures pushed by a producer become H.264 access
// units on one Media SDK session, with a video-processing stage in front of
// the encoder when the picture must be converted or scaled. Units come back
// through IMfxEncoderCallback on the producer's thread, in submission order.
#pragma once

#include <vector>

#include "VuvEncode.h"
#include "core/call_feed.h"
#include "d3d9/dxva2api.h"
#include "encode/common/base_frame_allocator.h"
#include "encode/enc_task_pool.h"
#include "mfxvideo++.h"

class IMfxEncoderCallback {
public:
    // data points into the pipeline's buffer and is valid during the call;
    // infoBytes is 32; context is the one given in the parameter record.
    virtual void OnEncoded(const BYTE* data, DWORD bytes, const _ENCODED_FRAME_INFO* info, DWORD infoBytes,
                           DWORD context) = 0;
    virtual ~IMfxEncoderCallback() = default;
};

// Filled by the owner; read only by CEncodingPipeline::Init.
struct _ENCODING_PIPELINE_PARAM {
    mfxU16 targetUsage;       // 1 best quality ... 7 best speed, 0 the encoder's default
    mfxU32 codec;             // "AVC "
    mfxU32 inputFourcc;       // "NV12", "YV12" (planes Y, U, V), "YUY2" or "RGB4"; D3D surfaces: "RGB4"
    mfxU16 picStruct;         // 1, progressive
    mfxU16 srcWidth;
    mfxU16 srcHeight;
    mfxF64 frameRate;
    mfxU16 bitRate;           // kbit/s
    mfxU16 multiViewFlags;    // 0
    mfxU16 jpegQuality;       // 0
    mfxU32 viewCount;         // 1
    mfxU16 dstWidth;
    mfxU16 dstHeight;
    mfxU32 memoryType;        // 0: pictures in system memory; 1: Direct3D 9 surfaces
    mfxU8 hardware;           // 1: hardware implementation; 0: software
    mfxU8 lookAhead;          // 0
    mfxU16 lookAheadDepth;    // 0
    IDirect3DDeviceManager9* deviceManager;  // memory type 1
    mfxU32 profile;           // codec profile, 0 the encoder's choice
    mfxU32 gopSize;
    mfxU32 gopRefDist;
    mfxU16 lowLatency;
    mfxU16 refPicMarkRep;
    mfxU32 context;           // handed back with every unit
};

class CEncodingPipeline {
public:
    CEncodingPipeline();
    virtual ~CEncodingPipeline();
    CEncodingPipeline(const CEncodingPipeline&) = delete;
    CEncodingPipeline& operator=(const CEncodingPipeline&) = delete;

    virtual mfxStatus Init(const _ENCODING_PIPELINE_PARAM* record, IMfxEncoderCallback* callback);
    virtual void Close();
    virtual mfxStatus InitComponents(const _ENCODING_PIPELINE_PARAM* record);
    // A tightly packed picture (memory type 0; RGB4 stored bottom line first)
    // or an IDirect3DSurface9* (memory type 1).
    virtual mfxStatus EncodeFrame(const void* picture);
    // A system-memory picture with `stride` bytes from one line to the next
    // (0: packed; the chroma planes of YV12 lines are stride / 2 apart) and
    // its orientation (only RGB4 is ever stored bottom line first).
    virtual mfxStatus EncodeFrame(const void* picture, mfxU32 stride, bool bottomUp);
    // MFX_ERR_NOT_INITIALIZED at once for a pipeline whose Init did not
    // succeed: there is nothing to drain.
    virtual mfxStatus Flush();
    // The SPS followed by the PPS; 0 before the encoder is initialised.
    virtual mfxU32 GetExtraData(BYTE** out);
    // The next picture becomes an IDR frame.
    virtual mfxStatus ForceKeyFrame();

    static constexpr mfxU16 kAsyncDepth = 4;

protected:
    virtual mfxStatus FillEncoderParams(const _ENCODING_PIPELINE_PARAM* record);
    virtual mfxStatus FillVppParams(const _ENCODING_PIPELINE_PARAM* record);
    virtual mfxStatus SetVppExclusions();
    virtual void FreeVppExclusions();
    virtual mfxStatus CreateFrameAllocator();
    virtual void DeleteFrameAllocator();
    virtual mfxStatus AllocSurfaces();
    virtual void FreeEncodeSurfaces();
    virtual mfxStatus GrowBitstream(mfxBitstream* bitstream);
    virtual mfxStatus AcquireTask(_ENCODE_TASK** task);
    virtual mfxStatus DeliverOldestTask();

private:
    mfxStatus LoadFrameNV12(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride);
    mfxStatus LoadFrameI420(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride);
    mfxStatus LoadFrameYUY2(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride);
    mfxStatus LoadFrameRGB4(mfxFrameSurface1* surface, const BYTE* picture, mfxU32 stride, bool bottomUp);
    mfxStatus CopyVideoSurface(const void* picture, mfxFrameSurface1* target);
    // Runs the VPP stage with its retry rules; *syncp is set on success.
    mfxStatus RunVpp(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* syncp);
    // Encodes one surface (NULL drains) into the task with the retry rules.
    mfxStatus EncodeSurface(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, _ENCODE_TASK* task);
    mfxStatus TakeEncoderSurface(mfxFrameSurface1** surface);
    void ClearKeyFrameRequest();

    MFXVideoSession session_;
    MFXVideoENCODE* encoder_ = nullptr;
    MFXVideoVPP* vpp_ = nullptr;
    mfxVideoParam encParams_ {};
    mfxVideoParam vppParams_ {};

    mfxExtVPPDoNotUse vppDoNotUse_ {};
    mfxExtCodingOption codingOption_ {};
    mfxExtCodingOptionSPSPPS spsPps_ {};
    mfxU8 spsBuffer_[128] {};
    mfxU8 ppsBuffer_[128] {};
    std::vector<mfxExtBuffer*> vppExtParams_;
    std::vector<mfxExtBuffer*> encExtParams_;
    std::vector<mfxExtBuffer*> encExtParamsSpsPps_;

    MFXFrameAllocator* allocator_ = nullptr;
    mfxAllocatorParams* allocatorParams_ = nullptr;
    bool externalAlloc_ = false;

    mfxFrameSurface1* encSurfaces_ = nullptr;
    mfxFrameSurface1* vppSurfaces_ = nullptr;
    mfxFrameAllocResponse encResponse_ {};
    mfxFrameAllocResponse vppResponse_ {};

    CEncTaskPool taskPool_;
    mfxU16 asyncDepth_ = 0;
    bool lowLatency_ = false;

    mfxEncodeCtrl encodeCtrl_ {};
    mfxEncodeCtrl* encodeCtrlPtr_ = nullptr;

    IMfxEncoderCallback* callback_ = nullptr;
    mfxU32 context_ = 0;
    mfxU16 multiViewFlags_ = 0;
    mfxU32 memoryType_ = 0;
    IDirect3DDeviceManager9* deviceManager_ = nullptr;

    bool initialised_ = false;  // Init succeeded and Close has not run
    BYTE extraData_[256] {};
    mfxU32 extraDataLength_ = 0;
};

// The owner's holder of one pipeline. Deleting it leaves the pipeline alone:
// owners close and delete the pipeline first.
class CMfxEncoder {
public:
    virtual ~CMfxEncoder() = default;
    CEncodingPipeline* pipeline = nullptr;
    CMfxEncoder* retiredNext = nullptr;  // CMfxEncoderFeed's list of encoders to delete
};

// Closes the holder's pipeline without draining it, deletes both; NULL does
// nothing.
void DeleteMfxEncoder(CMfxEncoder* encoder);
// A holder with a pipeline initialised from the record, or NULL.
CMfxEncoder* OpenMfxEncoder(const _ENCODING_PIPELINE_PARAM* record, IMfxEncoderCallback* callback);

// The calls an owner makes into its encoder's pipeline (a picture, a drain),
// inside which the owner's unit callback runs and may close or replace the
// encoder, or call the pipeline again (see CCallFeed).
class CMfxEncoderFeed : public CCallFeed<CMfxEncoder, DeleteMfxEncoder> {
public:
    // One picture to the encoder (whose pipeline exists).
    void Feed(CMfxEncoder* encoder, const void* picture, mfxU32 stride, bool bottomUp) {
        Call(encoder, [&](CMfxEncoder* e) { e->pipeline->EncodeFrame(picture, stride, bottomUp); });
    }
    // The units the encoder still holds, delivered now.
    void Drain(CMfxEncoder* encoder) {
        Call(encoder, [](CMfxEncoder* e) { e->pipeline->Flush(); });
    }
};
