// Test control of the Media SDK runtime: refused implementations, the
// reported version and implementation, scripted call results and call
// counters.
#pragma once

#include "mfxvideo.h"

namespace vuv::mfx {

enum class Call {
    Init,            // MFXInit
    EncodeInit,      // MFXVideoENCODE_Init
    VppInit,         // MFXVideoVPP_Init
    EncodeFrame,     // MFXVideoENCODE_EncodeFrameAsync
    VppRun,          // MFXVideoVPP_RunFrameVPPAsync
    Sync,            // MFXVideoCORE_SyncOperation
    GetVideoParam,   // MFXVideoENCODE_GetVideoParam
    Count
};

// The next `times` calls return `status`. An error or a warning of
// EncodeFrame, VppRun or Sync replaces the call's work (no output, no sync
// point); a warning of an Init call is returned after a successful Init.
void ScriptStatus(Call call, mfxStatus status, int times = 1);

// MFXInit refuses requests of this base implementation (MFX_IMPL_SOFTWARE,
// MFX_IMPL_HARDWARE, MFX_IMPL_HARDWARE_ANY, ...) while refused.
void RefuseImplementation(mfxIMPL baseImpl, bool refuse = true);

// What MFXQueryVersion and MFXQueryIMPL report (default: the headers' API
// version and MFX_IMPL_HARDWARE for hardware requests).
void SetReportedVersion(mfxU16 major, mfxU16 minor);
void SetReportedImplementation(mfxIMPL impl);

// Calls made since the last Reset.
int CallCount(Call call);
// Sessions open now.
int OpenSessions();
// The handle last given to MFXVideoCORE_SetHandle on any session.
mfxHDL LastDeviceHandle();

// Back to the defaults: nothing refused or scripted, counters zero.
void Reset();

}  // namespace vuv::mfx
