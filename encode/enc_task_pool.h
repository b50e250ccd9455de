// The ring of encode tasks of an encoding pipeline: each task owns the
// bitstream buffer of one access unit until the unit is delivered to the
// pipeline's callback, oldest first.
#pragma once

#include <list>

#include "mfxvideo++.h"

class IMfxEncoderCallback;

struct _ENCODE_TASK {
    mfxBitstream bitstream;                  // owns its buffer
    mfxSyncPoint encSyncPoint;               // set while the task is busy
    std::list<mfxSyncPoint> vppSyncPoints;   // the VPP runs the encode depends on
    IMfxEncoderCallback* callback;
    mfxU32 context;
};

class CEncTaskPool {
public:
    CEncTaskPool() = default;
    virtual ~CEncTaskPool();
    CEncTaskPool(const CEncTaskPool&) = delete;
    CEncTaskPool& operator=(const CEncTaskPool&) = delete;

    virtual mfxStatus Init(MFXVideoSession* session, IMfxEncoderCallback* callback, mfxU32 context,
                           mfxU32 taskCount, mfxU32 bitstreamBytes);
    // A free task, or MFX_ERR_NOT_FOUND when every task is busy.
    virtual mfxStatus AcquireTask(_ENCODE_TASK** out);
    // Waits for the oldest busy task and hands its unit to the callback.
    virtual mfxStatus DeliverOldestTask();
    virtual void Close();
    // The first free task at or after the oldest one; the count when none.
    virtual mfxU32 FindFreeTaskIndex();

    // Longest wait for one unit.
    static constexpr mfxU32 kSyncWaitMs = 250000;

private:
    void ResetTask(_ENCODE_TASK& task);
    void AdvanceStart();

    _ENCODE_TASK* tasks_ = nullptr;
    mfxU32 count_ = 0;
    mfxU32 start_ = 0;
    MFXVideoSession* session_ = nullptr;
    IMfxEncoderCallback* callback_ = nullptr;
    mfxU32 context_ = 0;
};
