/*
 * Checks the contract of two frame allocators, one backed by system memory and one by Direct3D 9
 * surfaces, through the callback interface an encoder would use. A test builds a request, passes
 * it to Alloc together with the allocator's own pthis, then feeds the returned mids to Lock,
 * Unlock and GetHDL before Free takes the response back. The system memory tests also replace the
 * buffer layer underneath to cut an allocation short. The Direct3D tests share a fixture that
 * builds device, manager and allocator in that order, and they observe or break the calls below
 * through debug captures and armed faults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "encode/common/d3d_frame_allocator.h"
#include "encode/common/sys_mem_frame_allocator.h"
#include "sim/control.h"

namespace {

// With min left at 0 the minimum equals count, so the request is all or nothing. A smaller min, as
// in count 5 and min 2, permits a partial result. The crop covers the whole frame.
mfxFrameAllocRequest Request(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU16 type, mfxU16 count = 2, mfxU16 min = 0) {
    mfxFrameAllocRequest r {};
    r.Info.FourCC = fourcc;
    r.Info.Width = w;
    r.Info.Height = h;
    r.Info.CropW = w;
    r.Info.CropH = h;
    r.Type = type;
    r.NumFrameSuggested = count;
    r.NumFrameMin = min ? min : count;
    return r;
}

// The encode bit matters as much as the memory bit: a request with the system memory bit alone is
// refused, as RefusesWhatItCannotServe checks.
constexpr mfxU16 kSysEncode = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY;

// The pitch is split over two 16-bit fields. The high half is widened before the shift, so a pitch
// of 65536 or more is put together correctly.
mfxU32 PitchOf(const mfxFrameData& d) { return mfxU32(d.PitchHigh) << 16 | d.PitchLow; }

// Frames whose planes do not fit the allocator's 32-bit buffer sizes are
// refused, not given a wrapped, too small buffer.
TEST(SysMemFrameAllocator, FramesBeyondThirtyTwoBitSizesAreRefused) {
    // 40000 x 40000 RGB4 needs 6,400,000,000 bytes, which modulo 2^32 would become a plausible
    // 2,105,032,704. A width of 65535 is a second trap, because rounding it up to a multiple of 32
    // gives 65536, one more than 16 bits hold.
    SysMemFrameAllocator a;
    ASSERT_EQ(a.Init(nullptr), MFX_ERR_NONE);
    struct Case {
        mfxU32 fourcc;
        mfxU16 w, h;
    } cases[] = {{MFX_FOURCC_RGB4, 40000, 40000}, {MFX_FOURCC_RGB4, 65535, 65535},
                 {MFX_FOURCC_YUY2, 65535, 40000}, {MFX_FOURCC_NV12, 65535, 65535}};
    for (const Case& c : cases) {
        mfxFrameInfo info {};
        info.FourCC = c.fourcc;
        info.Width = c.w;
        info.Height = c.h;
        // A size of 0 is how FrameBytes reports a refusal. Alloc is checked separately below,
        // since it has to turn that into an error status.
        EXPECT_EQ(SysMemFrameAllocator::FrameBytes(info), 0u) << c.w << " x " << c.h;
        mfxFrameAllocRequest req = Request(c.fourcc, c.w, c.h, kSysEncode);
        mfxFrameAllocResponse resp {};
        EXPECT_NE(a.Alloc(a.pthis, &req, &resp), MFX_ERR_NONE);
    }
}

TEST(SysMemFrameAllocator, PlaneLayouts) {
    SysMemFrameAllocator a;
    ASSERT_EQ(a.Init(nullptr), MFX_ERR_NONE);
    // The expected values follow from rounding width and height up to multiples of 32. NV12 at
    // 1280 x 720 becomes 1280 x 736, and 1280 * 736 * 3 / 2 is 1413120. RGB4 at width 720 becomes
    // 736 pixels of 4 bytes, a pitch of 2944. YUY2 at 100 x 50 becomes 128 x 64 with 2 bytes a
    // pixel.
    struct Case {
        mfxU32 fourcc;
        mfxU16 w, h;
        mfxU32 bytes, pitch;
    } cases[] = {
        {MFX_FOURCC_NV12, 1280, 720, 1413120, 1280},
        {MFX_FOURCC_RGB4, 720, 480, 736 * 480 * 4, 2944},
        {MFX_FOURCC_YV12, 640, 480, 640 * 480 * 3 / 2, 640},
        {MFX_FOURCC_YUY2, 100, 50, 128 * 64 * 2, 256},
    };
    for (const Case& c : cases) {
        mfxFrameInfo info {};
        info.FourCC = c.fourcc;
        info.Width = c.w;
        info.Height = c.h;
        EXPECT_EQ(SysMemFrameAllocator::FrameBytes(info), c.bytes);
        mfxFrameAllocRequest req = Request(c.fourcc, c.w, c.h, kSysEncode);
        mfxFrameAllocResponse resp {};
        ASSERT_EQ(a.Alloc(a.pthis, &req, &resp), MFX_ERR_NONE);
        ASSERT_EQ(resp.NumFrameActual, 2);
        mfxFrameData d {};
        ASSERT_EQ(a.Lock(a.pthis, resp.mids[0], &d), MFX_ERR_NONE);
        EXPECT_EQ(PitchOf(d), c.pitch);
        // The same rounding as the allocator's, repeated here to place the YV12 planes. 640 x 480
        // is already aligned, so V starts at 307200 and U follows 320 * 240 = 76800 bytes later.
        mfxU32 w2 = (c.w + 31) & ~31u, h2 = (c.h + 31) & ~31u;
        switch (c.fourcc) {
        case MFX_FOURCC_NV12:
            // Chroma starts after the 736 aligned rows, not after the 720 visible ones. U and V
            // are interleaved, so V is one byte past U.
            EXPECT_EQ(d.UV - d.Y, ptrdiff_t(1280 * 736));
            EXPECT_EQ(d.V, d.UV + 1);
            break;
        case MFX_FOURCC_RGB4:
            EXPECT_EQ(d.G, d.B + 1);
            EXPECT_EQ(d.R, d.B + 2);
            EXPECT_EQ(d.A, d.B + 3);
            break;
        case MFX_FOURCC_YV12:
            // V comes before U.
            EXPECT_EQ(d.V - d.Y, ptrdiff_t(w2 * h2));
            EXPECT_EQ(d.U - d.V, ptrdiff_t(w2 / 2 * (h2 / 2)));
            break;
        default:
            // YUY2 packs two pixels as Y U Y V, which puts U at offset 1 and V at offset 3 from
            // the first luma byte.
            EXPECT_EQ(d.U, d.Y + 1);
            EXPECT_EQ(d.V, d.Y + 3);
        }
        // The planes are writable to their end.
        std::memset(d.Y ? d.Y : d.B, 0x5A, c.bytes);
        EXPECT_EQ(a.Unlock(a.pthis, resp.mids[0], &d), MFX_ERR_NONE);
        // Unlock also clears the caller's pointers and pitch, so a stale pointer can't be used
        // after the frame is unlocked.
        EXPECT_EQ(d.Y, nullptr);
        EXPECT_EQ(PitchOf(d), 0u);
        EXPECT_EQ(a.Free(a.pthis, &resp), MFX_ERR_NONE);
    }
    mfxFrameAllocRequest p8 = Request(MFX_FOURCC_P8, 64, 64, kSysEncode);
    mfxFrameAllocResponse resp {};
    EXPECT_EQ(a.Alloc(a.pthis, &p8, &resp), MFX_ERR_UNSUPPORTED);
}

// Each refusal has its own status: an unsuitable memory type is unsupported, while an empty or
// null request is an allocation error.
TEST(SysMemFrameAllocator, RefusesWhatItCannotServe) {
    SysMemFrameAllocator a;
    ASSERT_EQ(a.Init(nullptr), MFX_ERR_NONE);
    mfxFrameAllocResponse resp {};
    mfxFrameAllocRequest video = Request(MFX_FOURCC_NV12, 64, 64, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET);
    EXPECT_EQ(a.Alloc(a.pthis, &video, &resp), MFX_ERR_UNSUPPORTED);
    mfxFrameAllocRequest noFrom = Request(MFX_FOURCC_NV12, 64, 64, MFX_MEMTYPE_SYSTEM_MEMORY);
    EXPECT_EQ(a.Alloc(a.pthis, &noFrom, &resp), MFX_ERR_UNSUPPORTED);
    // With count 0 and no min, both the suggested and the minimum number of frames are 0.
    mfxFrameAllocRequest none = Request(MFX_FOURCC_NV12, 64, 64, kSysEncode, 0);
    EXPECT_EQ(a.Alloc(a.pthis, &none, &resp), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(a.Alloc(a.pthis, nullptr, &resp), MFX_ERR_MEMORY_ALLOC);

    // A response the allocator never made.
    mfxMemId mids[1] = {nullptr};
    // The response looks well formed, with one entry in its list, so the refusal has to come from
    // the allocator not recognising it.
    mfxFrameAllocResponse foreign {};
    foreign.mids = mids;
    foreign.NumFrameActual = 1;
    EXPECT_EQ(a.Free(a.pthis, &foreign), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(a.Free(a.pthis, nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(a.GetHDL(a.pthis, nullptr, nullptr), MFX_ERR_UNSUPPORTED);

    // Callbacks without an owner.
    EXPECT_EQ(a.Alloc(nullptr, &none, &resp), MFX_ERR_MEMORY_ALLOC);
    // The callbacks receive their object as the first argument, so a null there must be caught
    // before any member is touched.
    mfxFrameData d {};
    EXPECT_EQ(a.Lock(nullptr, nullptr, &d), MFX_ERR_MEMORY_ALLOC);
}

TEST(SysMemBufferAllocator, RefusesBlocksWithoutItsTag) {
    SysMemBufferAllocator b;
    mfxMemId mid = nullptr;
    EXPECT_EQ(b.AllocateBuffer(100, MFX_MEMTYPE_DXVA2_DECODER_TARGET, &mid), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(b.AllocateBuffer(100, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr), MFX_ERR_NULL_PTR);
    ASSERT_EQ(b.AllocateBuffer(100, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
    mfxU8* p = nullptr;
    ASSERT_EQ(b.MapBuffer(mid, &p), MFX_ERR_NONE);
    // Callers get a pointer aligned to 32 bytes that lies at least 32 bytes into the block. The
    // space before it belongs to the allocator's own header, which the memset of all 100 requested
    // bytes must not reach.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    EXPECT_GE(p, static_cast<mfxU8*>(mid) + 32);
    std::memset(p, 1, 100);
    EXPECT_EQ(b.ReleaseBuffer(mid), MFX_ERR_NONE);

    // A block of someone else: refused and left alone (ASan would see a free).
    void* other = std::calloc(64, 1);
    EXPECT_EQ(b.ReleaseBuffer(other), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(b.MapBuffer(other, &p), MFX_ERR_INVALID_HANDLE);
    std::free(other);
}

// Makes a given number of buffers, then fails.
class LimitedBuffers : public SysMemBufferAllocator {
public:
    explicit LimitedBuffers(int n) : left_(n) {}
    mfxStatus AllocateBuffer(mfxU32 size, mfxU16 type, mfxMemId* mid) override {
        // The budget is tested before the base class is called, so once it is used up no further
        // buffer is made. A call that the base class refuses still uses up one.
        if (left_ == 0) return MFX_ERR_MEMORY_ALLOC;
        --left_;
        return SysMemBufferAllocator::AllocateBuffer(size, type, mid);
    }

private:
    int left_;
};

TEST(SysMemFrameAllocator, PartialAllocationThatReachesTheMinimum) {
    // Declared before the allocator that uses it, so it is destroyed after it.
    LimitedBuffers buffers(3);
    SysMemAllocatorParams params;
    params.bufferAllocator = &buffers;
    SysMemFrameAllocator a;
    ASSERT_EQ(a.Init(&params), MFX_ERR_NONE);
    mfxFrameAllocRequest tooMany = Request(MFX_FOURCC_NV12, 64, 64, kSysEncode, 5, 4);
    mfxFrameAllocResponse resp {};
    EXPECT_EQ(a.Alloc(a.pthis, &tooMany, &resp), MFX_ERR_MEMORY_ALLOC);  // 3 < 4: given back

    // The first limiter has spent its three buffers, so the second half needs a new one. Again
    // three of five buffers are made, but with a minimum of 2 the allocation succeeds and reports
    // 3 frames.
    LimitedBuffers more(3);
    params.bufferAllocator = &more;
    SysMemFrameAllocator b;
    ASSERT_EQ(b.Init(&params), MFX_ERR_NONE);
    mfxFrameAllocRequest enough = Request(MFX_FOURCC_NV12, 64, 64, kSysEncode, 5, 2);
    ASSERT_EQ(b.Alloc(b.pthis, &enough, &resp), MFX_ERR_NONE);
    EXPECT_EQ(resp.NumFrameActual, 3);
    EXPECT_EQ(b.Free(b.pthis, &resp), MFX_ERR_NONE);

    // The pointer is valid but refers to the base type, so Init has to check the actual type of
    // the parameters rather than just test for null.
    mfxAllocatorParams wrongKind;
    SysMemFrameAllocator c;
    EXPECT_EQ(c.Init(&wrongKind), MFX_ERR_NOT_INITIALIZED);
}

class D3DFrameAllocatorTest : public ::testing::Test {
protected:
    // The order is fixed: the manager needs the device and the token from its own creation before
    // it can hand the device out, and the allocator is initialised with a manager that is already
    // set up.
    void SetUp() override {
        CComPtr<IDirect3D9Ex> d3d;
        ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d), S_OK);
        D3DPRESENT_PARAMETERS pp {};
        pp.Windowed = TRUE;
        ASSERT_EQ(d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, 0, &pp, nullptr, &device), S_OK);
        UINT token = 0;
        ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, &manager), S_OK);
        ASSERT_EQ(manager->ResetDevice(device, token), S_OK);
        params.manager = manager;
        ASSERT_EQ(allocator.Init(&params), MFX_ERR_NONE);
    }
    // An armed fault that no call has used up would otherwise carry over into the next test.
    void TearDown() override { vuv::sim::ClearFaults(); }

    CComPtr<IDirect3DDevice9Ex> device;
    CComPtr<IDirect3DDeviceManager9> manager;
    D3DAllocatorParams params;
    // Declared last so that it is destroyed first, while the device and manager are still held by
    // the fixture.
    D3DFrameAllocator allocator;
};

TEST_F(D3DFrameAllocatorTest, ServiceChosenByRequestAndSurfacesMapped) {
    vuv::sim::DebugCapture debug;
    mfxFrameAllocRequest dec = Request(MFX_FOURCC_NV12, 1280, 720,
                                       MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET, 3);
    mfxFrameAllocResponse decResp {};
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &dec, &decResp), MFX_ERR_NONE);
    EXPECT_EQ(decResp.NumFrameActual, 3);
    EXPECT_TRUE(debug.Contains("m_decoderService->CreateSurface --- threadid = "));
    // This has to be checked before the processor request below, which writes that very text to
    // the same capture.
    EXPECT_FALSE(debug.Contains("m_processorService"));

    mfxFrameAllocRequest proc = Request(MFX_FOURCC_RGB4, 640, 480,
                                        MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET, 2);
    mfxFrameAllocResponse procResp {};
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &proc, &procResp), MFX_ERR_NONE);
    EXPECT_TRUE(debug.Contains("m_processorService->CreateSurface --- threadid = "));

    mfxFrameData d {};
    ASSERT_EQ(allocator.Lock(allocator.pthis, decResp.mids[1], &d), MFX_ERR_NONE);
    // The surface's pitch is only known once it is locked and may exceed the width, so offsets and
    // sizes below use it instead of 1280.
    mfxU32 pitch = PitchOf(d);
    EXPECT_GE(pitch, 1280u);
    // Chroma follows the 720 real rows directly, unlike the system memory allocator, which pads
    // the height to 736.
    EXPECT_EQ(d.UV, d.Y + size_t(pitch) * 720);
    std::memset(d.Y, 0x10, size_t(pitch) * 720 * 3 / 2);
    EXPECT_EQ(allocator.Unlock(allocator.pthis, decResp.mids[1], &d), MFX_ERR_NONE);
    EXPECT_EQ(d.Y, nullptr);

    ASSERT_EQ(allocator.Lock(allocator.pthis, procResp.mids[0], &d), MFX_ERR_NONE);
    EXPECT_EQ(d.R, d.B + 2);
    allocator.Unlock(allocator.pthis, procResp.mids[0], &d);

    mfxHDL handle = nullptr;
    EXPECT_EQ(allocator.GetHDL(allocator.pthis, decResp.mids[0], &handle), MFX_ERR_NONE);
    // For these surfaces the mid is itself the native handle, so GetHDL returns it unchanged.
    EXPECT_EQ(handle, decResp.mids[0]);
    EXPECT_EQ(allocator.GetHDL(allocator.pthis, decResp.mids[0], nullptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.Lock(allocator.pthis, nullptr, &d), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.Lock(allocator.pthis, decResp.mids[0], nullptr), MFX_ERR_LOCK_MEMORY);

    EXPECT_EQ(allocator.Free(allocator.pthis, &decResp), MFX_ERR_NONE);
    // procResp is released by Close.
}

TEST_F(D3DFrameAllocatorTest, Failures) {
    mfxFrameAllocResponse resp {};
    mfxFrameAllocRequest sys = Request(MFX_FOURCC_NV12, 64, 64, kSysEncode);
    EXPECT_EQ(allocator.Alloc(allocator.pthis, &sys, &resp), MFX_ERR_UNSUPPORTED);
    mfxFrameAllocRequest p010 = Request(MFX_FOURCC_P010, 64, 64, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET);
    EXPECT_EQ(allocator.Alloc(allocator.pthis, &p010, &resp), MFX_ERR_UNSUPPORTED);

    vuv::sim::DebugCapture debug;
    vuv::sim::ArmFault("dxva2.CreateSurface");
    mfxFrameAllocRequest req = Request(MFX_FOURCC_NV12, 64, 64, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET);
    // The fault is used up by this call: the same request succeeds further down without the faults
    // being cleared.
    EXPECT_EQ(allocator.Alloc(allocator.pthis, &req, &resp), MFX_ERR_MEMORY_ALLOC);
    // The trace is written before and after, whatever the outcome.
    std::string text = debug.Text();
    // The first and last occurrence differ only if the text appears at least twice. With no
    // occurrence both searches return npos and the check fails as well.
    EXPECT_NE(text.find("m_decoderService"), text.rfind("m_decoderService"));

    vuv::sim::ArmFault("dxva2.GetVideoService");
    // No processor request has been made in this test yet, so the allocator still has to obtain
    // that service and runs into the fault. The decoder service was already obtained above.
    mfxFrameAllocRequest proc = Request(MFX_FOURCC_NV12, 64, 64, MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET);
    EXPECT_EQ(allocator.Alloc(allocator.pthis, &proc, &resp), MFX_ERR_MEMORY_ALLOC);

    ASSERT_EQ(allocator.Alloc(allocator.pthis, &req, &resp), MFX_ERR_NONE);
    vuv::sim::ArmFault("d3d9.LockRect");
    mfxFrameData d {};
    EXPECT_EQ(allocator.Lock(allocator.pthis, resp.mids[0], &d), MFX_ERR_LOCK_MEMORY);

    D3DFrameAllocator other;
    // Parameters meant for the other allocator share the base class, but must be refused.
    SysMemAllocatorParams wrongKind;
    EXPECT_EQ(other.Init(&wrongKind), MFX_ERR_NOT_INITIALIZED);
}

}  // namespace
