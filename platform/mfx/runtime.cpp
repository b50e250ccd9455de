// Media SDK runtime: sessions, core calls, surface requests and the entry
// points of the encoder and the video-processing stage. All work is done
// synchronously inside the call that asks for it; a sync point only names
// the finished operation.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "mfx/runtime_internal.h"
#include "mfxplugin.h"

namespace vuv::mfx {
namespace {

// Process-wide state shared by the control functions and the C entry points. The mutex guards
// everything except the call counters, which are atomic and can be read without it.
struct Control {
    std::mutex mutex;
    std::array<mfxStatus, size_t(Call::Count)> scripted {};
    // Number of calls still to be overridden. 0 means none, and a negative number lasts until it
    // is replaced or Reset is called.
    std::array<int, size_t(Call::Count)> scriptedTimes {};
    std::array<std::atomic<int>, size_t(Call::Count)> calls {};
    std::set<mfxIMPL> refused;
    // Minor comes before Major in the structure, hence the order of the initialiser.
    mfxVersion version {{MFX_VERSION_MINOR, MFX_VERSION_MAJOR}};
    mfxIMPL reportedImpl = 0;  // 0: the implementation that was asked for
    // A session handle is the Session pointer itself, and it is valid only while it is in this
    // set.
    std::set<Session*> sessions;
    mfxHDL lastDeviceHandle = nullptr;
};

// Created on first use, so it is ready even if another static initialiser calls in first.
Control& control() {
    static Control c;
    return c;
}

mfxStatus Unsupported() { return MFX_ERR_UNSUPPORTED; }

}  // namespace

Session::Session() = default;
Session::~Session() = default;

// Only the pointer value is looked up and nothing is read through it, so null and closed handles
// are answered with null. The lock ends on return, so a session must not be closed while another
// thread is still using it.
Session* FindSession(mfxSession handle) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto* s = reinterpret_cast<Session*>(handle);
    return c.sessions.count(s) ? s : nullptr;
}

// Counts the call and, if a result is scripted for it, takes one use of that result. It locks the
// control mutex, which is not recursive, so callers must not hold it.
bool TakeScripted(Call call, mfxStatus* status) {
    Control& c = control();
    c.calls[size_t(call)]++;
    std::lock_guard<std::mutex> lock(c.mutex);
    int& times = c.scriptedTimes[size_t(call)];
    if (times == 0) return false;
    // With times at 2, two calls receive the status and the third returns false. A negative count
    // is never lowered.
    if (times > 0) --times;
    *status = c.scripted[size_t(call)];
    return true;
}

void ScriptStatus(Call call, mfxStatus status, int times) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Each call has one slot, so a new script replaces whatever was left of the previous one.
    c.scripted[size_t(call)] = status;
    c.scriptedTimes[size_t(call)] = times;
}

void RefuseImplementation(mfxIMPL baseImpl, bool refuse) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Only the base type is stored, because MFXInit strips the acceleration flags before it looks
    // here.
    if (refuse)
        c.refused.insert(MFX_IMPL_BASETYPE(baseImpl));
    else
        c.refused.erase(MFX_IMPL_BASETYPE(baseImpl));
}

void SetReportedVersion(mfxU16 major, mfxU16 minor) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.version.Major = major;
    c.version.Minor = minor;
}

void SetReportedImplementation(mfxIMPL impl) {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.reportedImpl = impl;
}

int CallCount(Call call) { return control().calls[size_t(call)].load(); }

int OpenSessions() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return int(c.sessions.size());
}

mfxHDL LastDeviceHandle() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.lastDeviceHandle;
}

// Open sessions are left alone, since their owners still hold the handles. The scripted statuses
// can stay as well, because a count of zero disables them.
void Reset() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.scriptedTimes.fill(0);
    for (auto& n : c.calls) n = 0;
    c.refused.clear();
    c.version = mfxVersion {{MFX_VERSION_MINOR, MFX_VERSION_MAJOR}};
    c.reportedImpl = 0;
    c.lastDeviceHandle = nullptr;
}

// Returns the first buffer with this id, or null if there is none. Empty entries in the list are
// skipped.
mfxExtBuffer* FindExtBuffer(const mfxVideoParam& par, mfxU32 id) {
    if (!par.ExtParam) return nullptr;
    for (mfxU16 i = 0; i < par.NumExtParam; ++i)
        if (par.ExtParam[i] && par.ExtParam[i]->BufferId == id) return par.ExtParam[i];
    return nullptr;
}

// Makes the pixels of a surface reachable for the lifetime of this object. Callers must test ok()
// first, as it stays false for a null surface, a missing allocator or memory id, and a failed
// Lock.
SurfaceAccess::SurfaceAccess(Session& session, mfxFrameSurface1* surface) {
    if (!surface) return;
    // Works on a copy, so the pointers that Lock fills in do not end up in the caller's surface.
    data_ = surface->Data;
    // A Y or B pointer means the pixels are already in system memory, so no mapping is needed and
    // the destructor has nothing to undo.
    if (data_.Y || data_.B) {
        ok_ = true;
        return;
    }
    // Video memory: the pixels are reached through the frame allocator.
    allocator_ = session.allocator;
    mid_ = surface->Data.MemId;
    if (!allocator_ || !mid_) return;
    if (allocator_->Lock(allocator_->pthis, mid_, &data_) != MFX_ERR_NONE) return;
    // Set before the pointers are tested, so that a successful Lock is always paired with an
    // Unlock, even if it delivered no usable planes.
    mapped_ = true;
    ok_ = data_.Y || data_.B;
}

SurfaceAccess::~SurfaceAccess() {
    if (mapped_) allocator_->Unlock(allocator_->pthis, mid_, &data_);
}

}  // namespace vuv::mfx

using namespace vuv::mfx;

extern "C" {

// --- Session -----------------------------------------------------------------

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    if (!session) return MFX_ERR_NULL_PTR;
    *session = nullptr;
    mfxStatus scripted;
    // This has to run before the lock below, because TakeScripted takes the same mutex. Negative
    // values are errors and end the call before a session exists.
    if (TakeScripted(Call::Init, &scripted) && scripted < 0) return scripted;
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Drops the flags that name the acceleration interface, so hardware via D3D9 is treated as
    // plain hardware.
    mfxIMPL base = MFX_IMPL_BASETYPE(impl);
    if (base > MFX_IMPL_HARDWARE4) return MFX_ERR_UNSUPPORTED;
    if (c.refused.count(base)) return MFX_ERR_UNSUPPORTED;
    // The requested version is a minimum, compared by major and then by minor number. If 1.20 is
    // reported, 1.21 and 2.0 are refused and 1.8 is accepted; a null version accepts anything.
    if (ver && (ver->Major > c.version.Major || (ver->Major == c.version.Major && ver->Minor > c.version.Minor)))
        return MFX_ERR_UNSUPPORTED;
    auto* s = new Session;
    // This runtime is the adapter: automatic and hardware requests get a
    // hardware session, software requests a software one.
    s->impl = base == MFX_IMPL_SOFTWARE ? MFX_IMPL_SOFTWARE : MFX_IMPL_HARDWARE;
    // A scripted implementation replaces the value the session reports, whatever was asked for. It
    // is copied now, so later changes do not affect open sessions.
    if (c.reportedImpl) s->impl = c.reportedImpl;
    c.sessions.insert(s);
    *session = reinterpret_cast<mfxSession>(s);
    return MFX_ERR_NONE;
}

mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
    return MFXInit(par.Implementation, &par.Version, session);
}

mfxStatus MFXClose(mfxSession session) {
    Control& c = control();
    Session* s;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        s = reinterpret_cast<Session*>(session);
        // Removing the handle under the lock decides which caller deletes the session; a second
        // close gets an invalid handle error. The deletion follows outside the lock, so tearing
        // down an encoder does not hold up other calls.
        if (!s || !c.sessions.erase(s)) return MFX_ERR_INVALID_HANDLE;
    }
    delete s;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!impl) return MFX_ERR_NULL_PTR;
    *impl = s->impl;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!version) return MFX_ERR_NULL_PTR;
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    *version = c.version;
    return MFX_ERR_NONE;
}

mfxStatus MFXJoinSession(mfxSession, mfxSession) { return Unsupported(); }
mfxStatus MFXDisjoinSession(mfxSession) { return Unsupported(); }
mfxStatus MFXCloneSession(mfxSession, mfxSession*) { return Unsupported(); }
mfxStatus MFXSetPriority(mfxSession, mfxPriority) { return Unsupported(); }
mfxStatus MFXGetPriority(mfxSession, mfxPriority*) { return Unsupported(); }
mfxStatus MFXDoWork(mfxSession) { return Unsupported(); }

// --- Core --------------------------------------------------------------------

mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession, mfxBufferAllocator*) { return Unsupported(); }

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    // The encoder and the video processor reach video memory through this allocator on every
    // frame, so it cannot be exchanged while either exists.
    if (s->encoder || s->vpp) return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Only the pointer is kept, so the allocator must outlive its use by the session. Null is
    // accepted, but initialisation with video memory then fails.
    s->allocator = allocator;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!hdl) return MFX_ERR_NULL_PTR;
    if (type != MFX_HANDLE_D3D9_DEVICE_MANAGER) return MFX_ERR_UNSUPPORTED;
    // The device manager can be set once per session; a second call fails even with the same
    // handle.
    if (s->deviceManager) return MFX_ERR_UNDEFINED_BEHAVIOR;
    s->deviceManager = hdl;
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lastDeviceHandle = hdl;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!hdl) return MFX_ERR_NULL_PTR;
    if (type != MFX_HANDLE_D3D9_DEVICE_MANAGER || !s->deviceManager) return MFX_ERR_UNDEFINED_BEHAVIOR;
    *hdl = s->deviceManager;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) { return Unsupported(); }

mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 /*wait*/) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!syncp) return MFX_ERR_NULL_PTR;
    auto id = reinterpret_cast<uint64_t>(syncp);
    // A sync point is a number carried in a pointer, and lastSync is the newest one this session
    // has given out. If that is 5, then 5 and below are accepted and 6 is refused.
    if (id > s->lastSync) return MFX_ERR_NULL_PTR;
    mfxStatus scripted;
    if (TakeScripted(Call::Sync, &scripted)) return scripted;
    // The mark is not cleared, so waiting again on the same sync point reports the abort again.
    // Only the latest aborted operation is remembered.
    if (id == s->abortedSync) return MFX_ERR_ABORTED;
    // Every operation finished inside the call that started it.
    return MFX_ERR_NONE;
}

// --- Encoder -----------------------------------------------------------------

// Query answers with the parameters it accepted; the caller's extension
// buffers stay its own.
static void CopyParamsKeepingExtBuffers(const mfxVideoParam& in, mfxVideoParam& out) {
    // Callers may pass one structure as both input and output, and then there is nothing to copy.
    if (&in == &out) return;
    mfxExtBuffer** ext = out.ExtParam;
    mfxU16 n = out.NumExtParam;
    out = in;
    out.ExtParam = ext;
    out.NumExtParam = n;
}

// Returns 0 for video memory, because the matching surface type depends on the caller: a decoder
// target for the encoder, a processor target for video processing.
static mfxU16 MemoryTypeFor(mfxU16 ioPattern, bool input) {
    mfxU16 in = input ? MFX_IOPATTERN_IN_VIDEO_MEMORY : MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    return (ioPattern & in) ? 0 : MFX_MEMTYPE_SYSTEM_MEMORY;
}

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!out) return MFX_ERR_NULL_PTR;
    // Without input parameters the call succeeds and leaves *out as it was.
    if (!in) return MFX_ERR_NONE;
    mfxStatus st = Encoder::Check(*in);
    if (st == MFX_ERR_NONE) CopyParamsKeepingExtBuffers(*in, *out);
    // A query reports every refusal as unsupported, whereas initialisation passes on the precise
    // error from Check. On refusal *out is not written.
    return st == MFX_ERR_NONE ? st : MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!par || !request) return MFX_ERR_NULL_PTR;
    if (!(par->IOPattern & (MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_IN_VIDEO_MEMORY)))
        return MFX_ERR_INVALID_VIDEO_PARAM;
    std::memset(request, 0, sizeof(*request));
    request->Info = par->mfx.FrameInfo;
    // One surface is enough, because the encoder copies the picture before EncodeFrameAsync
    // returns.
    request->NumFrameMin = request->NumFrameSuggested = 1;
    mfxU16 mem = MemoryTypeFor(par->IOPattern, true);
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                    (mem ? mem : mfxU16(MFX_MEMTYPE_DXVA2_DECODER_TARGET));
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!par) return MFX_ERR_NULL_PTR;
    mfxStatus scripted = MFX_ERR_NONE;
    // An error ends the call here. A warning is kept in the variable and returned at the end, once
    // the encoder exists.
    if (TakeScripted(Call::EncodeInit, &scripted) && scripted < 0) return scripted;
    if (s->encoder) return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Surfaces in video memory can be read only through the allocator, so it must be set before
    // this call.
    if ((par->IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY) && !s->allocator) return MFX_ERR_INVALID_VIDEO_PARAM;
    mfxStatus st = MFX_ERR_NONE;
    s->encoder = Encoder::Create(*par, &st);
    if (!s->encoder) return st;
    return scripted;
}

mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!par) return MFX_ERR_NULL_PTR;
    if (!s->encoder) return MFX_ERR_NOT_INITIALIZED;
    mfxStatus st = Encoder::Check(*par);
    if (st != MFX_ERR_NONE) return st;
    // The new encoder is built before the old one is released, so a failed reset leaves the old
    // one working. On success, delayed pictures and an undelivered unit are lost and time stamps
    // start again at zero; callers who need those pictures must drain first.
    auto fresh = Encoder::Create(*par, &st);
    if (!fresh) return st;
    s->encoder = std::move(fresh);
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!s->encoder) return MFX_ERR_NOT_INITIALIZED;
    s->encoder.reset();
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!par) return MFX_ERR_NULL_PTR;
    mfxStatus scripted;
    // The scripted result comes before the test for an encoder, so it is also returned on a
    // session without one.
    if (TakeScripted(Call::GetVideoParam, &scripted)) return scripted;
    if (!s->encoder) return MFX_ERR_NOT_INITIALIZED;
    return s->encoder->GetVideoParam(par);
}

mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession, mfxEncodeStat*) { return Unsupported(); }

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                                          mfxBitstream* bs, mfxSyncPoint* syncp) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!bs || !syncp) return MFX_ERR_NULL_PTR;
    *syncp = nullptr;
    // Calls refused here or above are not counted and use up no scripted result, since
    // TakeScripted comes later.
    if (!s->encoder) return MFX_ERR_NOT_INITIALIZED;
    mfxStatus scripted;
    if (TakeScripted(Call::EncodeFrame, &scripted)) {
        if (scripted == MFX_ERR_ABORTED) {
            // The operation starts, and SyncOperation reports it aborted.
            *syncp = s->NewSyncPoint();
            // NewSyncPoint has just made this the newest id, so only this operation is marked. The
            // picture never reaches the encoder.
            s->abortedSync = s->lastSync;
            return MFX_ERR_NONE;
        }
        return scripted;
    }
    // The session goes along because the encoder needs its allocator to read the surface and its
    // counter to create the sync point.
    return s->encoder->Encode(*s, ctrl, surface, bs, syncp);
}

// --- Video processing -------------------------------------------------------------

mfxStatus MFXVideoVPP_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!out) return MFX_ERR_NULL_PTR;
    if (!in) return MFX_ERR_NONE;
    mfxStatus st = Vpp::Check(*in);
    if (st == MFX_ERR_NONE) CopyParamsKeepingExtBuffers(*in, *out);
    return st == MFX_ERR_NONE ? st : MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest request[2]) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!par || !request) return MFX_ERR_NULL_PTR;
    // An array parameter is really a pointer, so the size of both entries is spelled out. Entry 0
    // describes the input surfaces and entry 1 the output.
    std::memset(request, 0, 2 * sizeof(mfxFrameAllocRequest));
    mfxU16 inMem = MemoryTypeFor(par->IOPattern, true);
    // Input and output are judged separately, so one side may be in system memory and the other in
    // video memory.
    mfxU16 outMem = MemoryTypeFor(par->IOPattern, false);
    request[0].Info = par->vpp.In;
    request[0].NumFrameMin = request[0].NumFrameSuggested = 1;
    request[0].Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPIN |
                      (inMem ? inMem : mfxU16(MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET));
    request[1].Info = par->vpp.Out;
    request[1].NumFrameMin = request[1].NumFrameSuggested = 1;
    request[1].Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPOUT |
                      (outMem ? outMem : mfxU16(MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET));
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!par) return MFX_ERR_NULL_PTR;
    mfxStatus scripted = MFX_ERR_NONE;
    if (TakeScripted(Call::VppInit, &scripted) && scripted < 0) return scripted;
    if (s->vpp) return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Checked here because the Vpp constructor cannot return a status.
    mfxStatus st = Vpp::Check(*par);
    if (st != MFX_ERR_NONE) return st;
    // Video memory on either side is enough to require an allocator.
    if ((par->IOPattern & (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY)) && !s->allocator)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    s->vpp = std::make_unique<Vpp>(*par);
    return scripted;
}

mfxStatus MFXVideoVPP_Reset(mfxSession, mfxVideoParam*) { return Unsupported(); }

mfxStatus MFXVideoVPP_Close(mfxSession session) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!s->vpp) return MFX_ERR_NOT_INITIALIZED;
    s->vpp.reset();
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!par) return MFX_ERR_NULL_PTR;
    if (!s->vpp) return MFX_ERR_NOT_INITIALIZED;
    // The caller's extension list is saved across the assignment, which would otherwise replace it
    // with the list held in the stored parameters.
    mfxExtBuffer** ext = par->ExtParam;
    mfxU16 n = par->NumExtParam;
    *par = s->vpp->Param();
    par->ExtParam = ext;
    par->NumExtParam = n;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoVPP_GetVPPStat(mfxSession, mfxVPPStat*) { return Unsupported(); }

mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1* in, mfxFrameSurface1* out,
                                       mfxExtVppAuxData* /*aux*/, mfxSyncPoint* syncp) {
    Session* s = FindSession(session);
    if (!s) return MFX_ERR_INVALID_HANDLE;
    if (!syncp) return MFX_ERR_NULL_PTR;
    *syncp = nullptr;
    if (!s->vpp) return MFX_ERR_NOT_INITIALIZED;
    mfxStatus scripted;
    // Any scripted result, an abort included, is returned directly and *syncp stays null.
    // EncodeFrameAsync differs in that it reports an abort through the sync point.
    if (TakeScripted(Call::VppRun, &scripted)) return scripted;
    return s->vpp->Run(*s, in, out, syncp);
}

mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession, mfxFrameSurface1*, mfxFrameSurface1*, mfxFrameSurface1**,
                                         mfxSyncPoint*) {
    return Unsupported();
}

}  // extern "C"

// --- Plug-ins: none are available --------------------------------------------------

extern "C" {
// Arguments are checked before the answer, so a bad session or a null id gets its own error and a
// valid request gets "not found".
mfxStatus MFXVideoUSER_Load(mfxSession session, const mfxPluginUID* uid, mfxU32) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!uid) return MFX_ERR_NULL_PTR;
    return MFX_ERR_NOT_FOUND;
}
mfxStatus MFXVideoUSER_UnLoad(mfxSession session, const mfxPluginUID* uid) {
    if (!FindSession(session)) return MFX_ERR_INVALID_HANDLE;
    if (!uid) return MFX_ERR_NULL_PTR;
    // Load never succeeds, so there is no plug-in that could be unloaded.
    return MFX_ERR_NOT_FOUND;
}
}
