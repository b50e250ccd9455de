// Media SDK session opening, API-version features, the plug-in table, frame
// rates, free-surface search and bitstream buffers.
#pragma once

#include "mfxplugin.h"
#include "mfxvideo++.h"
#include "win/windows.h"

// Prints the error line of the encoding code to standard output:
// "\nReturn on error: error code %d,\t%s\t%d\n\n".
void PrintMfxError(mfxStatus status, const char* source, int line);

// Opens a session: with the hardware flag a hardware implementation on any
// adapter, else on the default one; without it the software implementation.
// Asks for API version 1.0.
mfxStatus OpenMfxSession(MFXVideoSession& session, bool hardware);

// Library features gated by the API version.
enum MfxApiFeature : mfxU32 {
    MFX_API_FEATURE_BASIC = 0,
    MFX_API_FEATURE_MULTIVIEW_DECODE = 1,
    MFX_API_FEATURE_MULTIVIEW_ENCODE = 2,
    MFX_API_FEATURE_MULTIVIEW_VPP = 3,
    MFX_API_FEATURE_MULTIVIEW_OUTPUT = 4,
    MFX_API_FEATURE_JPEG = 5,
    MFX_API_FEATURE_LOOK_AHEAD = 6,
    MFX_API_FEATURE_PLUGINS = 7,
};
bool CheckApiFeature(const mfxVersion* version, mfxU32 feature);

// Plug-in table: codec plug-ins by type and codec.
enum : mfxU32 {
    MFX_PLUGIN_RECORD_DECODER = 0x101,
    MFX_PLUGIN_RECORD_ENCODER = 0x102,
    MFX_PLUGIN_RECORD_HW_ENCODER = 0x202,
};
struct _MFX_PLUGIN_RECORD {
    mfxU32 type;
    mfxU32 codec;
    mfxPluginUID uid;
    WCHAR path[1024];
    const char* name;
};
extern const _MFX_PLUGIN_RECORD g_MfxPluginTable[10];
// The UID of the first row with this type and codec; NULL when there is none
// or its UID is all zero.
const mfxPluginUID* FindPluginUid(mfxU32 type, mfxU32 codec);

// Frame rate as a Media SDK ratio: 30 -> 30/1, 29.97 -> 30000/1001,
// 12.5 -> 125000/10000.
mfxStatus FrameRateToRatio(mfxF64 rate, mfxU32* numerator, mfxU32* denominator);

// Index of the first surface with a zero Locked count, 0xFFFF when none.
mfxU16 FindFreeSurface(const mfxFrameSurface1* surfaces, mfxU16 count);
// As FindFreeSurface, retrying every 10 ms for at most 250000 ms.
mfxU16 WaitFreeSurface(const mfxFrameSurface1* surfaces, mfxU16 count);
constexpr mfxU16 MFX_NO_FREE_SURFACE = 0xFFFF;
constexpr DWORD MFX_SURFACE_WAIT_STEP_MS = 10;
constexpr DWORD MFX_SURFACE_WAIT_MS = 250000;

// Gives the bitstream a new buffer of `bytes` (offset and length untouched).
mfxStatus AllocBitstream(mfxBitstream* bitstream, mfxU32 bytes);
// Grows the buffer to `bytes`, moving the pending data to its start.
mfxStatus ExtendBitstream(mfxBitstream* bitstream, mfxU32 bytes);
// Frees the buffer of a bitstream made by AllocBitstream.
void ReleaseBitstream(mfxBitstream* bitstream);
