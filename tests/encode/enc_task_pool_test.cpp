/*
 * Tests a fixed ring of encode tasks that hands units to a sink in the order the tasks were taken.
 * No encoder runs: Submit takes a free task, writes a one-byte unit by hand and attaches a sync
 * point from a small VPP operation. DeliverOldestTask then waits for that point, passes the unit
 * on and frees the slot for the next Submit. Scripted results of the Sync call produce the aborted
 * and unfinished waits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encode/common/sample_utils.h"
#include "encode/enc_task_pool.h"
#include "tests/encode/h264_test_util.h"

namespace {

using h264test::Collector;

// A session whose VPP stage hands out real sync points.
class TaskPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(OpenMfxSession(session, true), MFX_ERR_NONE);
        mfxVideoParam par {};
        par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
        // Both sides get the same format and size, so one description also serves both surfaces in
        // the loop below.
        for (mfxFrameInfo* fi : {&par.vpp.In, &par.vpp.Out}) {
            fi->FourCC = MFX_FOURCC_NV12;
            fi->ChromaFormat = MFX_CHROMAFORMAT_YUV420;
            fi->Width = fi->Height = fi->CropW = fi->CropH = 16;
        }
        vpp = std::make_unique<MFXVideoVPP>(session);
        ASSERT_EQ(vpp->Init(&par), MFX_ERR_NONE);
        for (mfxFrameSurface1* s : {&in, &out}) {
            s->Info = par.vpp.In;
            // A 16x16 NV12 picture takes 256 bytes of luma and 128 of interleaved chroma, 384 in
            // all, so the two surfaces exactly fill the 768-byte buffer.
            s->Data.Y = pixels.data() + (s == &out ? 384 : 0);
            s->Data.UV = s->Data.Y + 256;
            s->Data.Pitch = 16;
        }
    }
    void TearDown() override { vuv::mfx::Reset(); }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
    mfxSyncPoint Mint() {
        mfxSyncPoint sp = nullptr;
        EXPECT_EQ(vpp->RunFrameVPPAsync(&in, &out, nullptr, &sp), MFX_ERR_NONE);
        return sp;
    }
    // Takes a task and makes it busy with a one-byte unit.
    void Submit(CEncTaskPool& pool, uint8_t byte, mfxU16 frameType) {
        _ENCODE_TASK* task = nullptr;
        ASSERT_EQ(pool.AcquireTask(&task), MFX_ERR_NONE);
        task->bitstream.Data[0] = byte;
        task->bitstream.DataLength = 1;
        // The times derive from the byte, so each unit can be recognised later: byte 2 gives a
        // presentation time of 6000 and a decode time of 3000.
        task->bitstream.TimeStamp = byte * 3000u;
        task->bitstream.DecodeTimeStamp = byte * 3000 - 3000;
        task->bitstream.FrameType = frameType;
        task->encSyncPoint = Mint();
    }

    MFXVideoSession session;
    // Declared after the session, so it is destroyed first, while its session still exists.
    std::unique_ptr<MFXVideoVPP> vpp;
    // The surfaces hold raw pointers into this buffer, so it must not be resized after SetUp.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(768);
    mfxFrameSurface1 in {}, out {};
    Collector sink;
};

TEST_F(TaskPoolTest, InitRefusesEmptyPools) {
    CEncTaskPool pool;
    h264test::CaptureDebug();
    EXPECT_EQ(pool.Init(&session, &sink, 0, 0, 100), MFX_ERR_UNDEFINED_BEHAVIOR);
    EXPECT_EQ(pool.Init(&session, &sink, 0, 4, 0), MFX_ERR_UNDEFINED_BEHAVIOR);
    std::string printed = h264test::CapturedDebug();
    EXPECT_NE(printed.find("\nReturn on error: error code -16,\tpipeline_encode\t"), std::string::npos) << printed;
    EXPECT_EQ(pool.Init(nullptr, &sink, 0, 4, 100), MFX_ERR_NULL_PTR);
    // The refused Init calls must leave the pool uninitialised, not half set up.
    _ENCODE_TASK* task = nullptr;
    EXPECT_EQ(pool.AcquireTask(&task), MFX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(pool.DeliverOldestTask(), MFX_ERR_NOT_INITIALIZED);
}

TEST_F(TaskPoolTest, DeliversOldestFirstAroundTheRing) {
    CEncTaskPool pool;
    ASSERT_EQ(pool.Init(&session, &sink, 5, 3, 64), MFX_ERR_NONE);
    int syncs = vuv::mfx::CallCount(vuv::mfx::Call::Sync);
    EXPECT_EQ(pool.DeliverOldestTask(), MFX_ERR_NOT_FOUND);
    EXPECT_EQ(vuv::mfx::CallCount(vuv::mfx::Call::Sync), syncs);  // nothing pending: no wait

    // The mask 0x81 used below picks the key frames: 0xC1 gives 0x81 and 0x41 gives 0x01, so units
    // 1 and 3 qualify; the others give 0.
    const mfxU16 types[] = {0xC1, 0x42, 0x41, 0x04, 0x44, 0x42};
    Submit(pool, 1, types[0]);
    Submit(pool, 2, types[1]);
    Submit(pool, 3, types[2]);
    _ENCODE_TASK* task = nullptr;
    EXPECT_EQ(pool.AcquireTask(&task), MFX_ERR_NOT_FOUND);
    // An index equal to the pool size means that no slot is free.
    EXPECT_EQ(pool.FindFreeTaskIndex(), 3u);
    // Each round frees one slot and fills it again: with next at 4, unit 1 goes out and unit 4
    // takes its place. Units 4 to 6 are still pending afterwards.
    for (uint8_t next = 4; next <= 6; ++next) {
        ASSERT_EQ(pool.DeliverOldestTask(), MFX_ERR_NONE);
        EXPECT_EQ(sink.units.size(), size_t(next - 3));  // one unit per delivery
        Submit(pool, next, types[next - 1]);           // reuses the freed slot
    }
    // Any status but success ends this loop, so the count after it proves that nothing was left
    // behind.
    while (pool.DeliverOldestTask() == MFX_ERR_NONE) {
    }
    ASSERT_EQ(sink.units.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const h264test::Unit& u = sink.units[i];
        EXPECT_EQ(u.data, h264test::Bytes {uint8_t(i + 1)});
        EXPECT_EQ(u.infoBytes, 32u);
        EXPECT_EQ(u.context, 5u);
        EXPECT_EQ(u.info.pts, LONGLONG(i + 1) * 3000);
        EXPECT_EQ(u.info.dts, LONGLONG(i) * 3000);
        // I without IDR is a key frame too.
        EXPECT_EQ(u.info.keyFrame, (types[i] & 0x81) ? 1u : 0u) << i;
        EXPECT_EQ(u.info.reserved, 0u);
        EXPECT_EQ(u.info.reserved2, 0u);
    }
}

TEST_F(TaskPoolTest, AbortedEncodeLosesOnlyItsUnit) {
    CEncTaskPool pool;
    ASSERT_EQ(pool.Init(&session, &sink, 0, 2, 64), MFX_ERR_NONE);
    Submit(pool, 1, 0xC1);
    Submit(pool, 2, 0x42);
    vuv::mfx::ScriptStatus(vuv::mfx::Call::Sync, MFX_ERR_ABORTED, 1);
    EXPECT_EQ(pool.DeliverOldestTask(), MFX_ERR_ABORTED);
    EXPECT_TRUE(sink.units.empty());
    // The aborted task is free again and the next unit is delivered.
    EXPECT_EQ(pool.FindFreeTaskIndex(), 0u);
    // The abort freed slot 0 without a unit, and the oldest position must still move on to slot 1.
    ASSERT_EQ(pool.DeliverOldestTask(), MFX_ERR_NONE);
    ASSERT_EQ(sink.units.size(), 1u);
    EXPECT_EQ(sink.units[0].data[0], 2);
    EXPECT_EQ(pool.DeliverOldestTask(), MFX_ERR_NOT_FOUND);

    // A wait that does not finish keeps the task busy.
    Submit(pool, 3, 0x42);
    // This status is a positive warning, so a test for negative codes alone would take the unit as
    // finished.
    vuv::mfx::ScriptStatus(vuv::mfx::Call::Sync, MFX_WRN_IN_EXECUTION, 1);
    EXPECT_EQ(pool.DeliverOldestTask(), MFX_WRN_IN_EXECUTION);
    // The second call waits on the same task again and delivers unit 3, which joins unit 2 in the
    // sink.
    EXPECT_EQ(pool.DeliverOldestTask(), MFX_ERR_NONE);
    EXPECT_EQ(sink.units.size(), 2u);
}

}  // namespace
