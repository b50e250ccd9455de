/*
 * Gathers the helpers that the encoding code uses around a Media SDK session: opening it, testing
 * its API version, looking up plug-ins, converting frame rates, finding free surfaces and managing
 * bitstream buffers. They keep no state between calls; the plug-in table is constant. The
 * bitstream functions work as a set: the buffer comes from new[] in AllocBitstream or
 * ExtendBitstream and goes back through delete[] in ReleaseBitstream, so a buffer from elsewhere
 * must not be passed to them.
 */
#include "encode/common/sample_utils.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char kSource[] = "common\\sample_utils";

constexpr mfxPluginUID kZeroUid = {{0}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const mfxPluginUID kHevcDecoderUid = MFX_PLUGINID_HEVCD_HW;
const mfxPluginUID kHevcEncoderUid = MFX_PLUGINID_HEVCE_HW;
#pragma GCC diagnostic pop

}  // namespace

void PrintMfxError(mfxStatus status, const char* source, int line) {
    // The pipeline's messages go to the debugger output, as every message of the library does.
    char text[256];
    std::snprintf(text, sizeof text, "\nReturn on error: error code %d,\t%s\t%d\n\n", int(status), source, line);
    OutputDebugStringA(text);
}

mfxStatus OpenMfxSession(MFXVideoSession& session, bool hardware) {
    mfxVersion version {{0, 1}};
    if (!hardware) return session.Init(MFX_IMPL_SOFTWARE, &version);
    mfxStatus status = session.Init(MFX_IMPL_HARDWARE_ANY, &version);
    // Any failure of the first attempt leads to the second, and only the second status reaches the
    // caller.
    if (status != MFX_ERR_NONE) status = session.Init(MFX_IMPL_HARDWARE, &version);
    return status;
}

bool CheckApiFeature(const mfxVersion* version, mfxU32 feature) {
    // A major version of 2 or more fails every query, even the basic one. Version 1.6, for
    // example, passes for JPEG but not for look-ahead, which needs 1.7.
    if (!version || version->Major >= 2) return false;
    bool v1 = version->Major == 1;
    switch (feature) {
    case MFX_API_FEATURE_BASIC: return true;
    case MFX_API_FEATURE_MULTIVIEW_DECODE:
    case MFX_API_FEATURE_MULTIVIEW_ENCODE:
    case MFX_API_FEATURE_MULTIVIEW_VPP: return v1 && version->Minor >= 3;
    case MFX_API_FEATURE_MULTIVIEW_OUTPUT: return v1 && version->Minor >= 4;
    case MFX_API_FEATURE_JPEG: return v1 && version->Minor >= 6;
    case MFX_API_FEATURE_LOOK_AHEAD: return v1 && version->Minor >= 7;
    case MFX_API_FEATURE_PLUGINS: return v1 && version->Minor >= 8;
    default: return false;
    }
}

// Row order matters, because FindPluginUid stops at the first row matching type and codec. The
// HEVC rows with a real UID must stay ahead of the user-defined HEVC rows, or the lookup would
// return null for them.
const _MFX_PLUGIN_RECORD g_MfxPluginTable[10] = {
    {MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_HEVC, kHevcDecoderUid, {}, "Intel (R) Media SDK plugin for HEVC DECODE"},
    {MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_HEVC, kZeroUid, {}, "User defined HEVC Plug-in"},
    {MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_AVC, kZeroUid, {}, "User defined AVC Plug-in"},
    {MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_MPEG2, kZeroUid, {}, "User defined MPEG2 Plug-in"},
    {MFX_PLUGIN_RECORD_DECODER, MFX_CODEC_VC1, kZeroUid, {}, "User defined VC1 Plug-in"},
    {MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_HEVC, kHevcEncoderUid, {}, "Intel (R) Media SDK plugin for HEVC ENCODE"},
    {MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_HEVC, kZeroUid, {}, "User defined HEVC Plug-in"},
    {MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_AVC, kZeroUid, {}, "User defined AVC Plug-in"},
    {MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_MPEG2, kZeroUid, {}, "User defined MPEG2 Plug-in"},
    {MFX_PLUGIN_RECORD_ENCODER, MFX_CODEC_VC1, kZeroUid, {}, "User defined VC1 Plug-in"},
};

const mfxPluginUID* FindPluginUid(mfxU32 type, mfxU32 codec) {
    for (const _MFX_PLUGIN_RECORD& row : g_MfxPluginTable) {
        if (row.type != type || row.codec != codec) continue;
        if (std::memcmp(&row.uid, &kZeroUid, sizeof kZeroUid) == 0) return nullptr;
        return &row.uid;
    }
    return nullptr;
}

mfxStatus FrameRateToRatio(mfxF64 rate, mfxU32* numerator, mfxU32* denominator) {
    if (!numerator || !denominator) return MFX_ERR_NULL_PTR;
    // Rates within 0.0001 of a whole number are taken as whole, so 25.00005 becomes 25/1.
    mfxU32 whole = mfxU32(rate + 0.5);
    if (std::fabs(mfxF64(whole) - rate) < 0.0001) {
        *numerator = whole;
        *denominator = 1;
        return MFX_ERR_NONE;
    }
    // Tries the nearest multiple of 1000 over 1001. For 29.97 this gives 30000, and 29.97 * 1001
    // is 29999.97, well inside the tolerance of 10. That tolerance is about 0.01 frames per
    // second: 29.96 gives 29989.96, misses by 10.04 and falls through to 299600/10000.
    mfxU32 ntsc = mfxU32(rate * 1.001 + 0.5) * 1000;
    if (std::fabs(mfxF64(ntsc) - rate * 1001) < 10) {
        *numerator = ntsc;
        *denominator = 1001;
        return MFX_ERR_NONE;
    }
    *numerator = mfxU32(rate * 10000 + 0.5);
    *denominator = 10000;
    return MFX_ERR_NONE;
}

// Only reads the lock counts and reserves nothing, so a second call returns the same index until
// something locks that surface.
mfxU16 FindFreeSurface(const mfxFrameSurface1* surfaces, mfxU16 count) {
    if (!surfaces) return MFX_NO_FREE_SURFACE;
    for (mfxU16 i = 0; i < count; ++i)
        if (surfaces[i].Data.Locked == 0) return i;
    return MFX_NO_FREE_SURFACE;
}

mfxU16 WaitFreeSurface(const mfxFrameSurface1* surfaces, mfxU16 count) {
    if (!surfaces || count == 0) return MFX_NO_FREE_SURFACE;  // none will ever come free
    mfxU16 index = FindFreeSurface(surfaces, count);
    // Counts nominal steps, not measured time: at most 25000 sleeps of 10 ms, so the real wait can
    // be longer than the limit.
    for (DWORD waited = 0; index == MFX_NO_FREE_SURFACE && waited < MFX_SURFACE_WAIT_MS;
         waited += MFX_SURFACE_WAIT_STEP_MS) {
        Sleep(MFX_SURFACE_WAIT_STEP_MS);
        index = FindFreeSurface(surfaces, count);
    }
    return index;
}

mfxStatus AllocBitstream(mfxBitstream* bitstream, mfxU32 bytes) {
    if (!bitstream) return MFX_ERR_NULL_PTR;
    if (bytes == 0) {
        PrintMfxError(MFX_ERR_NOT_INITIALIZED, kSource, __LINE__);
        return MFX_ERR_NOT_INITIALIZED;
    }
    // The old buffer goes first, so a failed allocation leaves the bitstream with no buffer and a
    // MaxLength of 0. A size of zero is refused earlier and leaves the old buffer alone.
    ReleaseBitstream(bitstream);
    bitstream->Data = new (std::nothrow) mfxU8[bytes];
    if (!bitstream->Data) return MFX_ERR_MEMORY_ALLOC;
    bitstream->MaxLength = bytes;
    return MFX_ERR_NONE;
}

mfxStatus ExtendBitstream(mfxBitstream* bitstream, mfxU32 bytes) {
    if (!bitstream) return MFX_ERR_NULL_PTR;
    if (bytes <= bitstream->MaxLength) {
        PrintMfxError(MFX_ERR_UNSUPPORTED, kSource, __LINE__);
        return MFX_ERR_UNSUPPORTED;
    }
    // The new buffer is made before the old one is freed, so running out of memory leaves the
    // bitstream as it was.
    auto* data = new (std::nothrow) mfxU8[bytes];
    if (!data) return MFX_ERR_MEMORY_ALLOC;
    // Only unread bytes are carried over. With offset 600 and length 300, those 300 bytes land at
    // the start of the new buffer, the offset becomes 0 and the length stays 300.
    if (bitstream->Data && bitstream->DataLength)
        std::memmove(data, bitstream->Data + bitstream->DataOffset, bitstream->DataLength);
    delete[] bitstream->Data;
    bitstream->Data = data;
    bitstream->DataOffset = 0;
    bitstream->MaxLength = bytes;
    return MFX_ERR_NONE;
}

void ReleaseBitstream(mfxBitstream* bitstream) {
    if (!bitstream) return;
    delete[] bitstream->Data;
    // Clearing the pointer makes a second release harmless. Offset and length are kept, so a
    // caller that reuses the bitstream resets them itself.
    bitstream->Data = nullptr;
    bitstream->MaxLength = 0;
}
