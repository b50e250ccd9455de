// What the MP4 library reads of an H.264 stream: the sequence parameter set's fields that the avcC box
// and the frame timing need, and the start of a slice header, which orders the pictures of a stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vuv::mp4 {

struct SpsInfo {
    uint8_t profile = 0;
    uint32_t chromaFormat = 1;  // 4:2:0
    uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
    bool separateColourPlanes = false;
    uint32_t log2MaxFrameNum = 4;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsb = 4;
    bool frameMbsOnly = true;
    // A fixed frame rate of the VUI: a frame lasts frameDuration / timeScale seconds; 0 when not given.
    uint32_t timeScale = 0, frameDuration = 0;
};

// Reads an SPS NAL unit (its header byte included, emulation prevention bytes in place). False when it
// is too short or malformed before the frame-size fields; the timing stays 0 when it cannot be read.
bool ParseSps(const uint8_t* sps, size_t size, SpsInfo& info);

// The avcC box carries chroma format, bit depths and SPS extensions for every profile but Baseline,
// Main and Extended.
inline bool AvcConfigHasHighProfileFields(uint8_t profile) { return profile != 66 && profile != 77 && profile != 88; }

struct SliceInfo {
    bool idr = false;
    bool reference = false;  // nal_ref_idc is not 0
    bool field = false;
    uint32_t pocLsb = 0;     // pic_order_cnt_lsb, for picture order count type 0
};

// Reads the start of a coded slice NAL unit (types 1 and 5, header byte included). False for any other
// NAL unit or a header cut short.
bool ParseSliceHeader(const uint8_t* nal, size_t size, const SpsInfo& sps, SliceInfo& slice);

}  // namespace vuv::mp4
