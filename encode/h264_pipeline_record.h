// The pipeline settings every owner of an H.264 encoder derives from the
// caller's encoder parameters: system memory, hardware preferred, the frame
// rate kept to whole frames per second.
#pragma once

#include "VuvEncode.h"
#include "encode/pipeline_encode.h"

// param->frameDuration must be positive. Output sizes of 0 take the source's.
inline _ENCODING_PIPELINE_PARAM H264PipelineRecord(const _H264_ENCODER_PARAM* param, mfxU32 inputFourcc,
                                                   DWORD width, DWORD height) {
    _ENCODING_PIPELINE_PARAM record{};
    record.targetUsage = mfxU16(param->targetUsage);
    record.codec = MFX_CODEC_AVC;
    record.inputFourcc = inputFourcc;
    record.picStruct = MFX_PICSTRUCT_PROGRESSIVE;
    record.srcWidth = mfxU16(width);
    record.srcHeight = mfxU16(height);
    record.frameRate = double(float(10000000 / param->frameDuration));
    record.bitRate = mfxU16(param->bitRate);
    record.viewCount = 1;
    record.dstWidth = mfxU16(param->outputWidth ? param->outputWidth : width);
    record.dstHeight = mfxU16(param->outputHeight ? param->outputHeight : height);
    record.memoryType = 0;
    record.hardware = 1;
    record.profile = param->profile;
    record.gopSize = param->gopSize;
    record.gopRefDist = param->gopRefDist;
    record.lowLatency = param->lowLatency ? 1 : 0;
    return record;
}
