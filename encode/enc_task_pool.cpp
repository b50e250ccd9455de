/*
 * Runs a fixed ring of encode tasks, each with its own output buffer, and delivers finished units
 * in the order they were started. A task counts as in flight while its encSyncPoint is set, and
 * start_ marks the oldest one. The caller acquires a free task, starts an encode that fills in its
 * sync point, and later calls DeliverOldestTask, which waits, passes the data to the callback and
 * frees the task. Init must succeed before any of this.
 */
#include "encode/enc_task_pool.h"

#include <cstring>
#include <new>

#include "VuvEncode.h"
#include "encode/common/sample_utils.h"
#include "encode/pipeline_encode.h"

namespace {
const char kSource[] = "pipeline_encode";
}

CEncTaskPool::~CEncTaskPool() { Close(); }

mfxStatus CEncTaskPool::Init(MFXVideoSession* session, IMfxEncoderCallback* callback, mfxU32 context,
                             mfxU32 taskCount, mfxU32 bitstreamBytes) {
    if (!session) return MFX_ERR_NULL_PTR;
    if (taskCount == 0 || bitstreamBytes == 0) {
        PrintMfxError(MFX_ERR_UNDEFINED_BEHAVIOR, kSource, __LINE__);
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    // Arguments are checked before this point, so a rejected call leaves an existing pool
    // untouched.
    Close();
    callback_ = callback;
    context_ = context;
    session_ = session;
    tasks_ = new (std::nothrow) _ENCODE_TASK[taskCount]();
    if (!tasks_) return MFX_ERR_MEMORY_ALLOC;
    // The count is set as soon as the array exists, so Close can free the buffers already made if
    // a later one fails.
    count_ = taskCount;
    start_ = 0;
    for (mfxU32 i = 0; i < count_; ++i) {
        _ENCODE_TASK& task = tasks_[i];
        ReleaseBitstream(&task.bitstream);
        task.encSyncPoint = nullptr;
        task.vppSyncPoints.clear();
        task.callback = callback;
        task.context = context;
        task.bitstream.DataOffset = 0;
        task.bitstream.DataLength = 0;
        mfxStatus status = AllocBitstream(&task.bitstream, bitstreamBytes);
        if (status != MFX_ERR_NONE) {
            ReleaseBitstream(&task.bitstream);
            PrintMfxError(status, kSource, __LINE__);
            return status;
        }
    }
    return MFX_ERR_NONE;
}

mfxU32 CEncTaskPool::FindFreeTaskIndex() {
    if (!tasks_) return count_;
    for (mfxU32 i = 0; i < count_; ++i) {
        // Searching from the oldest task keeps the ring in order. With 4 tasks, start_ at 2 and
        // tasks 2 and 3 in flight, the result is 0.
        mfxU32 index = (start_ + i) % count_;
        if (!tasks_[index].encSyncPoint) return index;
    }
    return count_;
}

// Reserves nothing: until the caller sets the sync point, the next call returns the same task.
mfxStatus CEncTaskPool::AcquireTask(_ENCODE_TASK** out) {
    if (!out) return MFX_ERR_NULL_PTR;
    if (!tasks_) return MFX_ERR_NOT_INITIALIZED;
    mfxU32 index = FindFreeTaskIndex();
    if (index == count_) return MFX_ERR_NOT_FOUND;
    *out = &tasks_[index];
    return MFX_ERR_NONE;
}

void CEncTaskPool::ResetTask(_ENCODE_TASK& task) {
    task.encSyncPoint = nullptr;
    task.bitstream.DataOffset = 0;
    task.bitstream.DataLength = 0;
    task.vppSyncPoints.clear();
}

void CEncTaskPool::AdvanceStart() {
    mfxU32 from = start_;
    // The delivered task has just been reset, so the search begins after it. If nothing is in
    // flight, start_ stays put, and the next acquired task is that same slot.
    for (mfxU32 i = 1; i <= count_; ++i) {
        mfxU32 index = (from + i) % count_;
        if (tasks_[index].encSyncPoint) {
            start_ = index;
            return;
        }
    }
    start_ = from;
}

mfxStatus CEncTaskPool::DeliverOldestTask() {
    if (!tasks_ || !session_) return MFX_ERR_NOT_INITIALIZED;
    _ENCODE_TASK& task = tasks_[start_];
    if (!task.encSyncPoint) return MFX_ERR_NOT_FOUND;

    mfxStatus status = session_->SyncOperation(task.encSyncPoint, kSyncWaitMs);
    if (status == MFX_ERR_NONE) {
        _ENCODED_FRAME_INFO info;
        std::memset(&info, 0, sizeof info);
        info.keyFrame = (task.bitstream.FrameType & (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR)) ? 1 : 0;
        info.pts = LONGLONG(task.bitstream.TimeStamp);
        info.dts = task.bitstream.DecodeTimeStamp;
        // The callback gets a pointer into the task's own buffer, which is free for reuse after
        // the reset below, so data needed later must be copied during the call. Without a callback
        // the unit is dropped.
        if (task.callback)
            task.callback->OnEncoded(task.bitstream.Data + task.bitstream.DataOffset, task.bitstream.DataLength, &info,
                                     sizeof info, task.context);
        ResetTask(task);
        AdvanceStart();
        return MFX_ERR_NONE;
    }
    if (status == MFX_ERR_ABORTED) {
        // The encode was aborted, perhaps because a VPP run before it failed.
        // Each VPP run the task waited on is waited for once, whatever it
        // reports (a run that failed has nothing more to give): then the unit
        // is lost and the task freed, so that later pictures go on and a
        // drain ends.
        for (mfxSyncPoint point : task.vppSyncPoints) session_->SyncOperation(point, kSyncWaitMs);
        ResetTask(task);
        AdvanceStart();
        return MFX_ERR_ABORTED;
    }
    // With any other status, such as a wait that ran out, the task keeps its sync point and its
    // place, so a later call tries the same unit again.
    return status;
}

// Units still in flight are dropped without a wait or a callback; a caller that wants them drains
// the pool first. The session is only forgotten, not closed.
void CEncTaskPool::Close() {
    if (tasks_) {
        for (mfxU32 i = 0; i < count_; ++i) {
            ReleaseBitstream(&tasks_[i].bitstream);
            tasks_[i].encSyncPoint = nullptr;
            tasks_[i].vppSyncPoints.clear();
        }
        delete[] tasks_;
    }
    tasks_ = nullptr;
    session_ = nullptr;
    count_ = 0;
    start_ = 0;
}
